// Window operations of the pages beyond the title bar's: the placement and
// size of extra windows (the remote-desktop viewer), fullscreen and the
// minimised state. Sizes and positions are in the window system's logical
// pixels, as GTK reports them.
#include <algorithm>

#include "base/json.hpp"
#include "shell/shell_internal.hpp"

namespace korvanel::shell {

namespace {

// A finite whole number from the message, clamped to what a screen can hold.
std::optional<int> int_member(const json::Json& message, const char* key, int low, int high) {
  // Example: an x of 20000.7 clamps to 16384, and -3.9 becomes -3 because the cast cuts toward
  // zero; a missing or non-number member gives nullopt.
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Only NaN compares unequal to itself, so it is refused rather than clamped.
  if (!(v == v)) return std::nullopt;
  return static_cast<int>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
}

constexpr int kMaxExtent = 16384;

GdkRectangle work_area_of(GtkWindow* window) {
  // Used as is when no monitor is found at all.
  GdkRectangle area{0, 0, 1920, 1080};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // The window's own monitor once it has a GdkWindow, else the primary one, else the first.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

}  // namespace

// Returns nullopt for an operation not handled here, a failure for bad arguments, a value for
// queries and null for commands that give nothing back.
std::optional<Result<nlohmann::json>> window_geometry_operation(GtkWindow* window, const std::string& operation,
                                                                const nlohmann::json& message) {
  using json::Json;
  if (operation == "unminimize") {
    gtk_window_deiconify(window);
  } else if (operation == "set_position") {
    auto x = int_member(message, "x", -kMaxExtent, kMaxExtent);
    auto y = int_member(message, "y", -kMaxExtent, kMaxExtent);
    if (!x || !y) return fail("A position needs numbers x and y");
    gtk_window_move(window, *x, *y);
  } else if (operation == "set_size") {
    // A size needs at least one pixel, while a minimum size may be zero.
    auto w = int_member(message, "width", 1, kMaxExtent);
    auto h = int_member(message, "height", 1, kMaxExtent);
    if (!w || !h) return fail("A size needs numbers width and height");
    gtk_window_resize(window, *w, *h);
  } else if (operation == "set_min_size") {
    auto w = int_member(message, "width", 0, kMaxExtent);
    auto h = int_member(message, "height", 0, kMaxExtent);
    if (!w || !h) return fail("A size needs numbers width and height");
    GdkGeometry hints{};
    hints.min_width = *w;
    hints.min_height = *h;
    // Only the minimum size hint is set; no other kind of geometry hint is given.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else if (operation == "inner_size") {
    int w = 0;
    int h = 0;
    gtk_window_get_size(window, &w, &h);
    return Json{{"width", w}, {"height", h}};
  } else if (operation == "outer_position" || operation == "inner_position") {
    int x = 0;
    int y = 0;
    // Both position queries give the same GTK position.
    gtk_window_get_position(window, &x, &y);
    return Json{{"x", x}, {"y", y}};
  } else if (operation == "center") {
    const GdkRectangle area = work_area_of(window);
    int w = 0;
    int h = 0;
    gtk_window_get_size(window, &w, &h);
    // Example: a work area at 0,0 of 1920x1080 and a window of 800x600 moves it to 560,240; a
    // window wider or taller than the area is aligned to the area's edge on that axis.
    gtk_window_move(window, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
  } else if (operation == "set_fullscreen") {
    auto it = message.find("fullscreen");
    // A missing or non-boolean fullscreen member leaves fullscreen.
    const bool on = it != message.end() && it->is_boolean() && it->get<bool>();
    if (on) gtk_window_fullscreen(window);
    else gtk_window_unfullscreen(window);
  } else if (operation == "is_fullscreen") {
    return Json(is_fullscreen(window));
  } else if (operation == "is_minimized") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return Json(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (operation == "is_visible") {
    return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
  } else if (operation == "available_monitors" || operation == "current_monitor") {
    // Both answers describe the one work area found for this window, so the list never holds more
    // than one monitor.
    const GdkRectangle area = work_area_of(window);
    Json monitor{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
    return operation == "current_monitor" ? monitor : Json::array({monitor});
  } else {
    return std::nullopt;
  }
  return Json(nullptr);
}

}  // namespace korvanel::shell
