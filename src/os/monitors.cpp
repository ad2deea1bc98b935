#include "os/monitors.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "os/x11.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers trip on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace korvanel::os {
namespace {

constexpr const char* kEnumFailed = "EnumDisplayMonitors failed";

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};

ScreenRect rect_of(long x, long y, long width, long height) {
  return ScreenRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                    static_cast<std::int32_t>(x + width), static_cast<std::int32_t>(y + height)};
}

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  ScreenRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// The area the window manager leaves to windows on the current desktop
// (_NET_WORKAREA holds one rectangle per desktop); none without one.
std::optional<ScreenRect> desktop_work_area(x11::Connection& x) {
  const std::uint64_t desktop = x11::one_cardinal(x, x.root(), "_NET_CURRENT_DESKTOP").value_or(0);
  const auto areas = x11::cardinals(x, x.root(), "_NET_WORKAREA");
  if (!areas || desktop > 1024 || areas->size() < (desktop + 1) * 4) return std::nullopt;
  const auto* area = areas->data() + desktop * 4;
  const auto at = [&](int i) { return static_cast<long>(area[i]); };
  return rect_of(at(0), at(1), at(2), at(3));
}

std::optional<std::string> atom_text(Display* d, Atom atom) {
  if (atom == None) return std::nullopt;
  std::unique_ptr<char, XFreeDeleter<char>> name(XGetAtomName(d, atom));
  if (!name) return std::nullopt;
  std::string text(trim_utf8(utf8_lossy(name.get())));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<std::vector<MonitorRecord>> enum_monitors() {
  // Each call opens its own connection, on whichever thread asks.
  auto x = x11::Connection::open();
  if (!x) return fail(kEnumFailed);
  return enum_monitors(*x);
}

std::vector<MonitorRecord> enum_monitors(x11::Connection& x) {
  Display* d = x.get();
  const Window root = x.root();
  const std::optional<ScreenRect> work_area = desktop_work_area(x);

  std::vector<MonitorRecord> monitors;
  auto add = [&](std::optional<std::string> name, ScreenRect bounds, bool primary) {
    MonitorRecord m;
    m.id = std::to_string(monitors.size() + 1);
    m.device_name = std::move(name);
    m.bounds = bounds;
    m.work_area = work_area ? intersect(bounds, *work_area) : bounds;
    m.is_primary = primary;
    monitors.push_back(std::move(m));
  };

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool has_monitors = XRRQueryExtension(d, &event_base, &error_base) &&
                            XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
  if (has_monitors) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(XRRGetMonitors(d, root, True, &count),
                                                                     &XRRFreeMonitors);
    for (int i = 0; list && i < count; ++i) {
      const XRRMonitorInfo& info = list.get()[i];
      if (info.width <= 0 || info.height <= 0) continue;
      add(atom_text(d, info.name), rect_of(info.x, info.y, info.width, info.height), info.primary != 0);
    }
  }
  if (monitors.empty()) {
    // A server without RandR 1.5 still has its screen: one monitor covering it.
    const int screen = DefaultScreen(d);
    add(std::nullopt, rect_of(0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)), true);
  }
  // X may leave the primary output unset; like desktop toolkits, count the
  // first monitor as primary then, so there is always exactly one.
  const bool any_primary = std::any_of(monitors.begin(), monitors.end(), [](auto& m) { return m.is_primary; });
  if (!any_primary) monitors.front().is_primary = true;
  return monitors;
}

}  // namespace korvanel::os
