// The three element-tree queries: the window around the focus, the
// focused window, the element at a point. The accessibility bus answers
// when one runs and knows the window; otherwise the answer is made of the
// X11 window tree itself (a window and its child windows, which is all a
// plain X11 program shows), marked by the missing "uia" key.
#include <optional>

#include "capture/internal.hpp"
#include "capture/ui_tree_internal.hpp"

namespace korvanel::capture {
namespace {

constexpr const char* kWindowNotFound = "Window not found";
// windowChildren never holds more than this many elements.
constexpr std::size_t kMaxChildren = 12;
// Every walk up or down the window tree stops after this many levels, so a deep or broken tree
// cannot loop forever.
constexpr int kMaxTreeDepth = 64;

// Absent text becomes JSON null, so each key is present in every element.
json::Json nullable(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(nullptr); }

// The parent of `w`; none for the root or a window that is gone.
std::optional<Window> parent_of(x11::Connection& x, Window w) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree answers 0 when the query fails, such as for a window that is gone; only the parent
  // is wanted, so the child list is freed at once.
  if (XQueryTree(x.get(), w, &root, &parent, &children, &count) == 0) return std::nullopt;
  if (children) XFree(children);
  if (parent == None) return std::nullopt;
  return parent;
}

// The child of the root that holds `w` (`w` itself when it is one).
Window top_level(x11::Connection& x, Window w) {
  // Climbs one parent at a time until the parent is the root: w inside frame F, with F a child of
  // the root, answers F. None when a step fails, when w is the root itself, or after 64 levels.
  Window current = w;
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    const auto parent = parent_of(x, current);
    if (!parent) return None;
    if (*parent == x.root()) return current;
    current = *parent;
  }
  return None;
}

// Whether `w` lies inside `ancestor` (not counting `ancestor` itself).
bool is_child(x11::Connection& x, Window ancestor, Window w) {
  // The climb stops at the root, so a window outside `ancestor` answers false once it reaches the
  // top.
  if (ancestor == None || w == None || ancestor == w) return false;
  Window current = w;
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    const auto parent = parent_of(x, current);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    if (*parent == x.root()) return false;
    current = *parent;
  }
  return false;
}

struct Focus {
  Window focus = None;   // the window holding the input focus
  Window active = None;  // the active top-level window
};

// The X11 counterpart of the foreground thread's focus and active window.
std::optional<Focus> gui_thread_info(x11::Connection& x) {
  Focus out;
  int revert = 0;
  Window focus = None;
  XGetInputFocus(x.get(), &focus, &revert);
  // None, PointerRoot and the root mean no window holds the focus, so out.focus stays None.
  if (focus != None && focus != PointerRoot && focus != x.root()) out.focus = focus;
  // The window manager's _NET_ACTIVE_WINDOW wins; only without it is the focus climbed to its
  // top-level window.
  if (const auto active = x11::one_window(x, x.root(), "_NET_ACTIVE_WINDOW")) {
    out.active = *active;
  } else if (out.focus != None) {
    out.active = top_level(x, out.focus);
  }
  // Empty only when neither a focus nor an active window was found.
  if (out.focus == None && out.active == None) return std::nullopt;
  return out;
}

// The deepest window at a point of the screen.
Window window_from_point(x11::Connection& x, std::int32_t px, std::int32_t py) {
  Window current = x.root();
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    Window child = None;
    int nx = 0, ny = 0;
    // The source is always the root, so px and py stay root coordinates and each call yields the
    // child of `current` under the point; a failed call ends the descent.
    if (!XTranslateCoordinates(x.get(), x.root(), current, px, py, &nx, &ny, &child)) break;
    if (child == None) break;
    current = child;
  }
  return current == x.root() ? None : current;
}

std::string control_type(Window handle, Window window, Window focus) {
  // The window test comes first, so a focused top-level window is still reported as a Window.
  if (handle == window) return "ControlType.Window";
  if (handle == focus) return "ControlType.Document";
  return "ControlType.Pane";
}

}  // namespace

namespace detail {

// One window of the X11 tree as an element; null for no window.
json::Json win32_element_info(x11::Connection& x, Window handle, Window window, Window focus) {
  if (handle == None) return nullptr;
  const auto geometry = x11::window_geometry(x, handle);
  json::Json rect = nullptr;
  // A window whose geometry cannot be read gets a null boundingRect; right and bottom are left
  // plus width and top plus height.
  if (geometry) {
    rect = rect_json(ScreenRect{geometry->left, geometry->top, geometry->left + geometry->width,
                                geometry->top + geometry->height});
  }
  return json::Json{
      {"name", nullable(x11::window_title(x, handle))},
      {"className", nullable(x11::window_class_name(x, handle))},
      {"controlType", control_type(handle, window, focus)},
      {"frameworkId", "X11"},
      {"processId", x11::one_cardinal(x, handle, "_NET_WM_PID").value_or(0)},
      {"processName", nullptr},
      {"nativeWindowHandle", window_id_string(handle)},
      {"hasKeyboardFocus", handle == focus},
      {"isKeyboardFocusable", true},
      {"isEnabled", true},
      {"value", nullptr},
      {"boundingRect", rect},
  };
}

// The shown descendants of `parent`, depth first, at most twelve.
json::Json enum_child_windows_limited(x11::Connection& x, Window parent, Window window, Window focus) {
  json::Json out = json::Json::array();
  if (parent == None) return out;
  const auto visit = [&](auto& self, Window w, int depth) -> void {
    // The generic lambda receives itself as `self` to recurse; once the twelve-element cap is
    // reached every branch returns.
    if (out.size() >= kMaxChildren || depth > kMaxTreeDepth) return;
    Window root = None, up = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x.get(), w, &root, &up, &children, &count) == 0) return;
    // The list is copied before XFree so the recursion below works on its own storage.
    const std::vector<Window> list(children, children + count);
    if (children) XFree(children);
    for (const Window c : list) {
      if (out.size() >= kMaxChildren) return;
      const auto geometry = x11::window_geometry(x, c);
      const bool shown = geometry && geometry->viewable;
      // Hidden or zero-sized windows are left out but their descendants are still visited;
      // `parent` itself is never added.
      if (shown && geometry->width > 0 && geometry->height > 0) out.push_back(win32_element_info(x, c, window, focus));
      self(self, c, depth + 1);
    }
  };
  visit(visit, parent, 0);
  return out;
}

json::Json win32_ancestors(x11::Connection& x, Window handle, Window window, Window focus) {
  json::Json out = json::Json::array();
  if (handle == None) return out;
  const Window root = top_level(x, handle);
  // At most one element: the top-level window of `handle` when that is neither `window` nor
  // `handle`, else `window` itself unless it is the focus.
  if (root != None && root != window && root != handle) {
    out.push_back(win32_element_info(x, root, window, focus));
  } else if (window != None && window != focus) {
    out.push_back(win32_element_info(x, window, window, focus));
  }
  return out;
}

}  // namespace detail

namespace {

json::Json reserved() { return json::Json{{"inputDesktop", nullptr}, {"sessionLocked", nullptr}}; }

detail::UiaTarget target_of(x11::Connection& x, Window w) {
  detail::UiaTarget t;
  t.window_id = w;
  // Without _NET_WM_PID the process id is 0; without geometry the rect keeps its default.
  t.process_id = static_cast<std::uint32_t>(x11::one_cardinal(x, w, "_NET_WM_PID").value_or(0));
  t.title = x11::window_title(x, w);
  if (const auto g = x11::window_geometry(x, w)) {
    t.rect = ScreenRect{g->left, g->top, g->left + g->width, g->top + g->height};
  }
  return t;
}

// The bus form carries no child or ancestor lists and is marked by the "uia" key, which the X11
// form never sets.
void add_tree(json::Json& out, const json::Json& uia) {
  out["focusedElement"] = uia["focusedElement"];
  out["windowElement"] = uia["windowElement"];
  out["windowChildren"] = json::Json::array();
  out["ancestors"] = json::Json::array();
  out["uia"] = true;
}

void add_x11_tree(x11::Connection& x, json::Json& out, Window window, Window focus) {
  out["focusedElement"] = detail::win32_element_info(x, focus, window, focus);
  out["windowElement"] = detail::win32_element_info(x, window, window, focus);
  out["windowChildren"] = detail::enum_child_windows_limited(x, window, window, focus);
  out["ancestors"] = detail::win32_ancestors(x, focus, window, focus);
}

Window foreground(x11::Connection& x) {
  const auto fg = detail::foreground_entry(x);
  return fg ? static_cast<Window>(fg->id) : None;
}

}  // namespace

Result<json::Json> read_window_ui(const std::optional<std::string>& window_id,
                                  const std::optional<std::string>& title_query) {
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  auto list = detail::list_windows(*x);
  if (!list) return fail(list.error());
  const auto picked = pick_window(*list, window_id, title_query);
  // pick_window without id or title already answers the foreground or first listed window, so
  // foreground() is reached only when a given id or title matched nothing or the list is empty.
  const Window window = picked ? static_cast<Window>(picked->id) : foreground(*x);
  if (window == None) return fail(kWindowNotFound);
  json::Json out = reserved();
  if (const auto uia = detail::uia_window_tree(target_of(*x, window))) {
    add_tree(out, *uia);
    return out;
  }
  Window focus = window;
  if (const auto info = gui_thread_info(*x); info && info->focus != None) {
    // A focus outside the chosen window is ignored, and the window stands as its own focus.
    focus = is_child(*x, window, info->focus) ? info->focus : window;
  }
  add_x11_tree(*x, out, window, focus);
  x->sync_error();
  return out;
}

// Never fails: without a display connection it answers null elements and empty lists.
Result<json::Json> read_focused_ui() {
  json::Json out = reserved();
  out["foregroundWindowId"] = nullptr;
  out["foregroundTitle"] = nullptr;
  auto x = x11::Connection::open();
  if (!x) {
    out["focusedElement"] = nullptr;
    out["windowElement"] = nullptr;
    out["windowChildren"] = json::Json::array();
    out["ancestors"] = json::Json::array();
    return out;
  }
  const Window fg = foreground(*x);
  if (fg != None) {
    out["foregroundWindowId"] = detail::window_id_string(fg);
    out["foregroundTitle"] = nullable(x11::window_title(*x, fg));
  }
  if (fg != None) {
    if (const auto uia = detail::uia_window_tree(target_of(*x, fg))) {
      add_tree(out, *uia);
      return out;
    }
  }
  const auto info = gui_thread_info(*x);
  // Falls back step by step: the active window, else the foreground one; the focus, else that
  // window. With no focus info both are the foreground window, and None there yields null elements
  // and empty lists.
  const Window window = info && info->active != None ? info->active : fg;
  const Window focus = info ? (info->focus != None ? info->focus : window) : fg;
  add_x11_tree(*x, out, window, focus);
  x->sync_error();
  return out;
}

Result<json::Json> read_ui_at_point(std::int32_t px, std::int32_t py, const std::optional<std::string>& window_id,
                                    const std::optional<std::string>& title_query) {
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  const Window point_window = window_from_point(*x, px, py);
  auto list = detail::list_windows(*x);
  if (!list) return fail(list.error());
  const auto picked = pick_window(*list, window_id, title_query);
  Window window = None;
  // Since pick_window falls back to the foreground or first window, the point branch runs only
  // when a given id or title matched nothing or no window is listed.
  if (picked) {
    window = static_cast<Window>(picked->id);
  } else if (point_window != None) {
    window = top_level(*x, point_window);
    // top_level fails when the point window is gone or too deep; the point window itself is then
    // used.
    if (window == None) window = point_window;
  } else {
    window = foreground(*x);
  }
  if (window == None) return fail(kWindowNotFound);
  // This answer has x and y but none of the inputDesktop and sessionLocked keys the other two
  // queries carry.
  json::Json out{{"x", px}, {"y", py}};
  if (const auto uia = detail::uia_point(target_of(*x, window), px, py)) {
    out["element"] = (*uia)["element"];
    out["windowElement"] = (*uia)["windowElement"];
    out["windowChildren"] = json::Json::array();
    out["ancestors"] = json::Json::array();
    out["uia"] = true;
    return out;
  }
  // The point's window is the element only when it lies inside the chosen window; it also stands
  // in as the focus, so hasKeyboardFocus marks it.
  const Window element = point_window != None && is_child(*x, window, point_window) ? point_window : window;
  out["element"] = detail::win32_element_info(*x, element, window, element);
  out["windowElement"] = detail::win32_element_info(*x, window, window, element);
  out["windowChildren"] = detail::enum_child_windows_limited(*x, window, window, element);
  out["ancestors"] = detail::win32_ancestors(*x, element, window, element);
  x->sync_error();
  return out;
}

}  // namespace korvanel::capture
