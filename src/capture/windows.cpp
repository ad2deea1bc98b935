// The window and monitor lists, the window selector and window activation.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/utf8.hpp"
#include "capture/internal.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace korvanel::capture {
namespace {

constexpr const char* kWindowNotFound = "Window not found";
// A window manager grants activation asynchronously; this long is waited
// for it to report the window active before the answer says it did not.
constexpr auto kActivationWait = std::chrono::milliseconds(500);
// Activation is checked every 10 ms, so about fifty checks fit in the 500 ms wait.
constexpr auto kActivationPoll = std::chrono::milliseconds(10);

// The child of the root window that holds `window`: the top-level window
// the focus belongs to.
std::optional<Window> top_level_of(x11::Connection& x, Window window) {
  // Climbs parents until the one XQueryTree names as root; no value when a query fails, when
  // `window` is the root, or after 64 levels.
  Window current = window;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x.get(), current, &root, &parent, &children, &count) == 0) return std::nullopt;
    if (children) XFree(children);
    if (parent == None) return std::nullopt;  // `current` is the root itself
    if (parent == root) return current;
    current = parent;
  }
  return std::nullopt;
}

std::optional<Window> foreground_window(x11::Connection& x, bool managed) {
  // With a window manager, the window its _NET_ACTIVE_WINDOW names is taken as is; otherwise the
  // input focus is climbed to its top-level window.
  if (managed) return x11::one_window(x, x.root(), "_NET_ACTIVE_WINDOW");
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x.get(), &focus, &revert);
  // Focus on the root itself also ends with no value, as top_level_of finds no parent for it.
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return top_level_of(x, focus);
}

// The candidates in stacking order, top first, and whether a window manager
// listed them.
std::pair<std::vector<Window>, bool> candidate_windows(x11::Connection& x) {
  // _NET_CLIENT_LIST_STACKING lists the bottom of the stack first, hence the reverse;
  // _NET_CLIENT_LIST is used in its own order.
  if (auto stacking = x11::windows_property(x, x.root(), "_NET_CLIENT_LIST_STACKING")) {
    std::reverse(stacking->begin(), stacking->end());
    return {std::move(*stacking), true};
  }
  // Either property being present counts as managed, which lets minimised clients stay listed.
  if (auto clients = x11::windows_property(x, x.root(), "_NET_CLIENT_LIST")) return {std::move(*clients), true};
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(x.get(), x.root(), &root, &parent, &children, &count) != 0 && children != nullptr) {
    // XQueryTree lists the bottom of the stack first.
    out.assign(children, children + count);
    std::reverse(out.begin(), out.end());
  }
  if (children) XFree(children);
  return {std::move(out), false};
}

json::Json window_json(const WindowEntry& w, const std::optional<std::uint64_t>& foreground) {
  json::Json out = json::Json::object();
  out["id"] = detail::window_id_string(w.id);
  out["title"] = w.title ? json::Json(*w.title) : json::Json(nullptr);
  out["processId"] = w.process_id;
  out["processName"] = nullptr;
  out["className"] = w.class_name ? json::Json(*w.class_name) : json::Json(nullptr);
  // False whenever the list has no foreground window.
  out["isForeground"] = foreground && *foreground == w.id;
  out["bounds"] = rect_json(w.rect);
  return out;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A text that is empty after trimming counts as absent, so a blank selector falls through to the
  // next rule.
  std::string out(trim_utf8(*text));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

json::Json rect_json(const ScreenRect& rect) {
  // Differences are taken in 64 bits so extreme int32 edges cannot overflow, and a negative size
  // clamps to 0: left 100 and right 50 give width 0.
  const std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
  const std::int64_t height = static_cast<std::int64_t>(rect.bottom) - rect.top;
  return json::Json{{"left", rect.left},
                    {"top", rect.top},
                    {"right", rect.right},
                    {"bottom", rect.bottom},
                    {"width", width > 0 ? width : 0},
                    {"height", height > 0 ? height : 0}};
}

json::Json monitor_json(const MonitorRecord& m) {
  return json::Json{{"id", m.id},
                    {"deviceName", m.device_name ? json::Json(*m.device_name) : json::Json(nullptr)},
                    {"isPrimary", m.is_primary},
                    {"bounds", rect_json(m.bounds)},
                    {"workArea", rect_json(m.work_area)}};
}

Result<json::Json> list_ui_monitors() {
  auto monitors = os::enum_monitors();
  if (!monitors) return fail(monitors.error());
  json::Json list = json::Json::array();
  for (const auto& m : *monitors) list.push_back(monitor_json(m));
  return json::Json{{"monitors", std::move(list)}};
}

std::optional<MonitorRecord> pick_monitor(const std::vector<MonitorRecord>& monitors,
                                          const std::optional<std::string>& monitor_id) {
  // A given id must match exactly; an unknown id answers none rather than falling back to the
  // primary monitor.
  if (const auto id = trimmed(monitor_id)) {
    for (const auto& m : monitors) {
      if (m.id == *id) return m;
    }
    return std::nullopt;
  }
  // Without an id: the primary monitor, else the first listed, else none for an empty list.
  for (const auto& m : monitors) {
    if (m.is_primary) return m;
  }
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

Result<std::optional<MonitorRecord>> find_monitor(const std::optional<std::string>& monitor_id) {
  auto monitors = os::enum_monitors();
  if (!monitors) return fail(monitors.error());
  return pick_monitor(*monitors, monitor_id);
}

namespace detail {

// Ids are decimal text and selectors are compared with this text, so an id matches only in this
// form.
std::string window_id_string(std::uint64_t id) { return std::to_string(id); }

namespace {

// The listed entry of candidate `w` owned by `pid`; none when it is not
// shown. Without a window manager only the mapped windows are shown; a
// managed client is listed even while minimised, as it still exists for the
// user.
std::optional<WindowEntry> listed_entry(x11::Connection& x, Window w, bool managed, std::uint32_t pid) {
  const auto geometry = x11::window_geometry(x, w);
  // A window whose geometry cannot be read, or that has no area, is never listed.
  if (!geometry || geometry->width <= 0 || geometry->height <= 0) return std::nullopt;
  if (!managed && !geometry->viewable) return std::nullopt;
  auto title = x11::window_title(x, w);
  // Untitled windows are left out in both modes.
  if (!title) return std::nullopt;
  WindowEntry entry;
  entry.id = w;
  entry.title = std::move(title);
  entry.class_name = x11::window_class_name(x, w);
  entry.process_id = pid;
  entry.rect = ScreenRect{geometry->left, geometry->top, geometry->left + geometry->width,
                          geometry->top + geometry->height};
  return entry;
}

std::uint32_t window_pid(x11::Connection& x, Window w) {
  // Windows without _NET_WM_PID answer 0.
  return static_cast<std::uint32_t>(x11::one_cardinal(x, w, "_NET_WM_PID").value_or(0));
}

}  // namespace

Result<WindowList> list_windows(x11::Connection& x) {
  auto [candidates, managed] = candidate_windows(x);
  WindowList list;
  for (const Window w : candidates) {
    if (auto entry = listed_entry(x, w, managed, window_pid(x, w))) list.windows.push_back(std::move(*entry));
  }
  // The foreground window is recorded even when it was not listed itself.
  if (auto fg = foreground_window(x, managed)) list.foreground = *fg;
  // Windows that vanished while being read simply drop out of the list.
  x.sync_error();
  return list;
}

std::vector<WindowEntry> process_windows(x11::Connection& x, std::uint32_t pid) {
  auto [candidates, managed] = candidate_windows(x);
  std::vector<WindowEntry> windows;
  for (const Window w : candidates) {
    const std::uint32_t owner = window_pid(x, w);
    // The owner is read first, so windows of other processes skip the geometry and title reads.
    if (owner != pid) continue;
    if (auto entry = listed_entry(x, w, managed, owner)) windows.push_back(std::move(*entry));
  }
  x.sync_error();
  return windows;
}

std::optional<WindowEntry> foreground_entry(x11::Connection& x) {
  // Only _NET_CLIENT_LIST decides managed here, unlike the candidate list, which also accepts the
  // stacking list.
  const bool managed = x11::windows_property(x, x.root(), "_NET_CLIENT_LIST").has_value();
  const auto fg = foreground_window(x, managed);
  if (!fg) return std::nullopt;
  const auto geometry = x11::window_geometry(x, *fg);
  x.sync_error();
  if (!geometry) return std::nullopt;
  // The entry carries the id, process id and rect only; title and class stay empty.
  WindowEntry entry;
  entry.id = *fg;
  entry.process_id = static_cast<std::uint32_t>(x11::one_cardinal(x, *fg, "_NET_WM_PID").value_or(0));
  entry.rect = ScreenRect{geometry->left, geometry->top, geometry->left + geometry->width,
                          geometry->top + geometry->height};
  return entry;
}

}  // namespace detail

Result<WindowList> enum_visible_windows() {
  // Every call opens its own display connection.
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  return detail::list_windows(*x);
}

Result<json::Json> list_ui_windows() {
  auto list = enum_visible_windows();
  if (!list) return fail(list.error());
  json::Json windows = json::Json::array();
  for (const auto& w : list->windows) windows.push_back(window_json(w, list->foreground));
  return json::Json{{"inputDesktop", nullptr}, {"sessionLocked", nullptr}, {"windows", std::move(windows)}};
}

// Never fails: without a display every value stays null, and a foreground window without a title
// keeps foregroundTitle null.
json::Json get_ui_state() {
  json::Json out{{"inputDesktop", nullptr},
                 {"sessionLocked", nullptr},
                 {"foregroundWindowId", nullptr},
                 {"foregroundTitle", nullptr}};
  auto x = x11::Connection::open();
  if (!x) return out;
  const bool managed = x11::windows_property(*x, x->root(), "_NET_CLIENT_LIST").has_value();
  if (const auto fg = foreground_window(*x, managed)) {
    out["foregroundWindowId"] = detail::window_id_string(*fg);
    if (auto title = x11::window_title(*x, *fg)) out["foregroundTitle"] = *title;
  }
  x->sync_error();
  return out;
}

std::optional<WindowEntry> pick_window(const WindowList& list, const std::optional<std::string>& window_id,
                                       const std::optional<std::string>& title_query) {
  // Selectors are tried in order: an exact id, then a title query, then the foreground entry, then
  // the first listed window. An id or title that matches nothing answers none with no fallback.
  if (const auto id = trimmed(window_id)) {
    for (const auto& w : list.windows) {
      if (detail::window_id_string(w.id) == *id) return w;
    }
    return std::nullopt;
  }
  if (const auto query = trimmed(title_query)) {
    // Case-insensitive ASCII substring: the query "term" matches a title "My Terminal", and the
    // first match in list order wins.
    const std::string needle = lower_ascii(*query);
    for (const auto& w : list.windows) {
      if (w.title && lower_ascii(*w.title).find(needle) != std::string::npos) return w;
    }
    return std::nullopt;
  }
  if (list.foreground) {
    for (const auto& w : list.windows) {
      if (w.id == *list.foreground) return w;
    }
  }
  if (!list.windows.empty()) return list.windows.front();
  return std::nullopt;
}

Result<std::optional<WindowEntry>> resolve_window_selector(const std::optional<std::string>& window_id,
                                                           const std::optional<std::string>& title_query) {
  auto list = enum_visible_windows();
  if (!list) return fail(list.error());
  return pick_window(*list, window_id, title_query);
}

Result<json::Json> activate_window(const std::optional<std::string>& window_id,
                                   const std::optional<std::string>& title_query) {
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  auto list = detail::list_windows(*x);
  if (!list) return fail(list.error());
  // The target is chosen from the list read on this connection, so only a titled, listed window
  // can be activated.
  const auto target = pick_window(*list, window_id, title_query);
  if (!target) return fail(kWindowNotFound);
  const Window w = static_cast<Window>(target->id);
  Display* d = x->get();
  const bool managed = x11::windows_property(*x, x->root(), "_NET_CLIENT_LIST").has_value();
  if (managed) {
    // The window manager restores a minimised window and raises it; source
    // 2 says a tool acting for the user asks, which managers honour.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = x->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    // The message names the target window but is sent to the root with the redirect and notify
    // masks, so the window manager selecting these on the root receives it.
    XSendEvent(d, x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // Without a window manager the window is mapped, raised and given the focus directly.
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  x->sync_error();
  bool active = false;
  const auto deadline = std::chrono::steady_clock::now() + kActivationWait;
  // Checked before any sleep, so an activation already visible answers at once; on timeout ok is
  // false, but the request is not withdrawn.
  for (;;) {
    const auto fg = foreground_window(*x, managed);
    active = fg && *fg == w;
    if (active || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kActivationPoll);
  }
  // windowId and processId describe the target whether or not it became active.
  return json::Json{{"ok", active}, {"windowId", detail::window_id_string(target->id)},
                    {"processId", target->process_id}};
}

}  // namespace korvanel::capture
