#pragma once
// Screen capture, window and monitor lists, window activation and input
// injection on the X11 desktop. Every operation opens its own connection to
// the X server named by DISPLAY, blocks while it works and answers generic
// JSON (keys sorted) or the error text. Window ids are X window ids in
// decimal text; coordinates are pixels of the root window, which spans every
// monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "os/monitors.hpp"

namespace korvanel::capture {

using os::MonitorRecord;
using os::ScreenRect;

// {"left", "top", "right", "bottom", "width", "height"}; a width or height
// that would be negative is 0.
json::Json rect_json(const ScreenRect& rect);

// ---- Monitors -------------------------------------------------------------

// {"monitors": [{"id", "deviceName", "isPrimary", "bounds", "workArea"}...]}.
Result<json::Json> list_ui_monitors();
json::Json monitor_json(const MonitorRecord& monitor);

// The monitor whose id equals the trimmed `monitor_id`; with a blank or
// absent id the primary monitor, else the first; none when nothing matches.
std::optional<MonitorRecord> pick_monitor(const std::vector<MonitorRecord>& monitors,
                                          const std::optional<std::string>& monitor_id);
Result<std::optional<MonitorRecord>> find_monitor(const std::optional<std::string>& monitor_id);

// ---- Windows --------------------------------------------------------------

// One top-level window that is shown: it has a title and a size.
struct WindowEntry {
  std::uint64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> class_name;
  std::uint32_t process_id = 0;  // _NET_WM_PID, 0 when the window names none
  ScreenRect rect;
};

struct WindowList {
  std::vector<WindowEntry> windows;  // top of the stacking order first
  std::optional<std::uint64_t> foreground;
};

// The window manager's client list (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST); without a window manager the mapped children of the
// root window. The foreground window is _NET_ACTIVE_WINDOW, else the
// top-level window holding the input focus.
Result<WindowList> enum_visible_windows();

// {"inputDesktop": null, "sessionLocked": null, "windows": [UiWindowInfo...]}.
Result<json::Json> list_ui_windows();
// {"inputDesktop", "sessionLocked", "foregroundWindowId", "foregroundTitle"};
// nulls when there is no foreground window (or no display).
json::Json get_ui_state();

// The selector rule: a non-blank windowId picks that window only; else a
// non-blank titleQuery picks the first window whose title contains it
// (letter case ignored); else the foreground window when it is listed, else
// the first window. None when nothing matches.
std::optional<WindowEntry> pick_window(const WindowList& list, const std::optional<std::string>& window_id,
                                       const std::optional<std::string>& title_query);
Result<std::optional<WindowEntry>> resolve_window_selector(const std::optional<std::string>& window_id,
                                                           const std::optional<std::string>& title_query);

// Raises and focuses the window: {"ok": whether it became the active window,
// "windowId", "processId"}; "Window not found" when nothing matches.
Result<json::Json> activate_window(const std::optional<std::string>& window_id,
                                   const std::optional<std::string>& title_query);

// ---- Captures (JPEG CaptureResult objects) ---------------------------------
// Made one at a time on one thread of their own, whichever thread asks: the
// copy keeps its connection and its shared-memory image between captures.

inline constexpr int kCaptureQuality = 85;

// The whole desktop at its own size.
Result<json::Json> capture_screen();
// The whole desktop scaled down to at most `max_width` pixels (default
// 1600, at least 320) at `quality` (default 70, held within 30..90).
Result<json::Json> capture_screen_preview(std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality);
// One monitor; an unknown id or a monitor without area answers the desktop.
Result<json::Json> capture_monitor(const std::optional<std::string>& monitor_id);
// One window (the screen area it covers); a window that is not found or has
// no area on the screen answers the desktop.
Result<json::Json> capture_window(const std::optional<std::string>& window_id,
                                  const std::optional<std::string>& title_query);

// ---- UI element trees ------------------------------------------------------

// From the accessibility bus when one runs and knows the window ("uia":
// true; children and ancestors empty), else from the X11 window tree (the
// window, its focus, up to 12 shown child windows, the ancestor; no "uia"
// key). "Window not found" when the selector, the point and the foreground
// name no window.
Result<json::Json> read_window_ui(const std::optional<std::string>& window_id,
                                  const std::optional<std::string>& title_query);
// Around the foreground window; with no display every element is null.
Result<json::Json> read_focused_ui();
Result<json::Json> read_ui_at_point(std::int32_t x, std::int32_t y, const std::optional<std::string>& window_id,
                                    const std::optional<std::string>& title_query);

}  // namespace korvanel::capture
