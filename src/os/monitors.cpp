#include "os/monitors.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utf8.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers trip on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace korvanel::os {
namespace {

constexpr const char* kEnumFailed = "EnumDisplayMonitors failed";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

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

// `count` 32-bit CARDINAL values of a root window property from `offset` on;
// none when the property is missing or shorter.
std::optional<std::vector<long>> cardinals(Display* d, Window root, const char* name, long offset, long count) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long got = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, atom, offset, count, False, XA_CARDINAL, &type, &format, &got, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> owned(data);
  if (type != XA_CARDINAL || format != 32 || got < static_cast<unsigned long>(count)) return std::nullopt;
  // Xlib hands 32-bit properties over as longs.
  const long* values = reinterpret_cast<const long*>(data);
  return std::vector<long>(values, values + count);
}

// The area the window manager leaves to windows on the current desktop
// (_NET_WORKAREA holds one rectangle per desktop); none without one.
std::optional<ScreenRect> desktop_work_area(Display* d, Window root) {
  const auto current = cardinals(d, root, "_NET_CURRENT_DESKTOP", 0, 1);
  const long desktop = current ? current->front() : 0;
  if (desktop < 0 || desktop > 1024) return std::nullopt;
  const auto area = cardinals(d, root, "_NET_WORKAREA", desktop * 4, 4);
  if (!area) return std::nullopt;
  return rect_of((*area)[0], (*area)[1], (*area)[2], (*area)[3]);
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
  // Each call opens its own connection; Xlib needs to know that several
  // threads may do so at once.
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });

  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return fail(kEnumFailed);
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const std::optional<ScreenRect> work_area = desktop_work_area(d, root);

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
