// Element trees from the accessibility bus (AT-SPI2): what toolkits (GTK,
// Qt, Chromium) publish about the controls inside their windows.
//
// libatspi keeps one process-wide connection and is not thread-safe, so
// every query holds one mutex. Each call into it carries a D-Bus timeout
// and each query a budget of its own: a hung application costs a query a
// few seconds, never a command thread. The connection is made again when
// the session bus or the display changes (a test's private session, a new
// login). libatspi's own cache stays on: it is kept current by the change
// signals it handles while our calls wait, and those handlers would call
// back into the bus, which deadlocks, if they found no cache.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "capture/ui_tree_internal.hpp"

namespace korvanel::capture::detail {
namespace {

constexpr int kCallTimeoutMs = 1000;
constexpr int kStartupTimeoutMs = 3000;
constexpr auto kQueryBudget = std::chrono::milliseconds(3000);
// Bounds of a search for the focused control inside one window.
constexpr int kMaxVisited = 3000;
constexpr int kMaxDepth = 40;
constexpr int kMaxPointDepth = 40;

// The control type names a role is reported under; roles not listed take
// the handle rule, as elements without a type of their own do.
struct RoleName {
  AtspiRole role;
  const char* type;
};
constexpr RoleName kControlTypes[] = {
    {ATSPI_ROLE_PUSH_BUTTON, "Button"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "Button"},
    {ATSPI_ROLE_CHECK_BOX, "CheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "RadioButton"},
    {ATSPI_ROLE_ENTRY, "Edit"},
    {ATSPI_ROLE_TEXT, "Edit"},
    {ATSPI_ROLE_PASSWORD_TEXT, "Edit"},
    {ATSPI_ROLE_LABEL, "Text"},
    {ATSPI_ROLE_STATIC, "Text"},
    {ATSPI_ROLE_HEADING, "Text"},
    {ATSPI_ROLE_PARAGRAPH, "Text"},
    {ATSPI_ROLE_FRAME, "Window"},
    {ATSPI_ROLE_WINDOW, "Window"},
    {ATSPI_ROLE_DIALOG, "Window"},
    {ATSPI_ROLE_FILE_CHOOSER, "Window"},
    {ATSPI_ROLE_MENU_BAR, "MenuBar"},
    {ATSPI_ROLE_MENU, "Menu"},
    {ATSPI_ROLE_POPUP_MENU, "Menu"},
    {ATSPI_ROLE_MENU_ITEM, "MenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "MenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "MenuItem"},
    {ATSPI_ROLE_LIST, "List"},
    {ATSPI_ROLE_LIST_BOX, "List"},
    {ATSPI_ROLE_LIST_ITEM, "ListItem"},
    {ATSPI_ROLE_COMBO_BOX, "ComboBox"},
    {ATSPI_ROLE_SCROLL_BAR, "ScrollBar"},
    {ATSPI_ROLE_SLIDER, "Slider"},
    {ATSPI_ROLE_SPIN_BUTTON, "Spinner"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "Tab"},
    {ATSPI_ROLE_PAGE_TAB, "TabItem"},
    {ATSPI_ROLE_TREE, "Tree"},
    {ATSPI_ROLE_TREE_TABLE, "Tree"},
    {ATSPI_ROLE_TREE_ITEM, "TreeItem"},
    {ATSPI_ROLE_TABLE, "Table"},
    {ATSPI_ROLE_TABLE_CELL, "DataItem"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "HeaderItem"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "HeaderItem"},
    {ATSPI_ROLE_TOOL_BAR, "ToolBar"},
    {ATSPI_ROLE_TOOL_TIP, "ToolTip"},
    {ATSPI_ROLE_STATUS_BAR, "StatusBar"},
    {ATSPI_ROLE_PROGRESS_BAR, "ProgressBar"},
    {ATSPI_ROLE_IMAGE, "Image"},
    {ATSPI_ROLE_ICON, "Image"},
    {ATSPI_ROLE_LINK, "Hyperlink"},
    {ATSPI_ROLE_SEPARATOR, "Separator"},
    {ATSPI_ROLE_PANEL, "Pane"},
    {ATSPI_ROLE_FILLER, "Pane"},
    {ATSPI_ROLE_SCROLL_PANE, "Pane"},
    {ATSPI_ROLE_SPLIT_PANE, "Pane"},
    {ATSPI_ROLE_VIEWPORT, "Pane"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "Document"},
    {ATSPI_ROLE_DOCUMENT_WEB, "Document"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "Document"},
    {ATSPI_ROLE_GROUPING, "Group"},
    {ATSPI_ROLE_SECTION, "Group"},
    {ATSPI_ROLE_HEADER, "Header"},
    {ATSPI_ROLE_TITLE_BAR, "TitleBar"},
    {ATSPI_ROLE_CALENDAR, "Calendar"},
};

const char* control_type_of(AtspiRole role) {
  for (const auto& r : kControlTypes) {
    if (r.role == role) return r.type;
  }
  return nullptr;
}

// An owned reference to an accessible (or none).
class Ref {
 public:
  Ref() = default;
  explicit Ref(AtspiAccessible* a) : a_(a) {}
  Ref(const Ref& o) : a_(o.a_ ? static_cast<AtspiAccessible*>(g_object_ref(o.a_)) : nullptr) {}
  Ref(Ref&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(a_, o.a_);
    return *this;
  }
  ~Ref() {
    if (a_) g_object_unref(a_);
  }
  AtspiAccessible* get() const { return a_; }
  explicit operator bool() const { return a_ != nullptr; }
  bool operator==(const Ref& o) const { return a_ == o.a_; }

 private:
  AtspiAccessible* a_ = nullptr;
};

// Calls that fail give the default; the error is dropped.
template <class T, class F>
T read(F call, T fallback) {
  GError* error = nullptr;
  T value = call(&error);
  if (error) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

std::optional<std::string> read_text(AtspiAccessible* a, gchar* (*getter)(AtspiAccessible*, GError**)) {
  gchar* raw = read<gchar*>([&](GError** e) { return getter(a, e); }, nullptr);
  if (!raw) return std::nullopt;
  std::string text(trim_utf8(utf8_lossy(raw)));
  g_free(raw);
  if (text.empty()) return std::nullopt;
  return text;
}

int child_count(AtspiAccessible* a) {
  return read<gint>([&](GError** e) { return atspi_accessible_get_child_count(a, e); }, 0);
}

Ref child(AtspiAccessible* a, int i) {
  return Ref(read<AtspiAccessible*>([&](GError** e) { return atspi_accessible_get_child_at_index(a, i, e); },
                                    nullptr));
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  if (!states) return false;
  const bool on = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return on;
}

std::optional<ScreenRect> extents(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return std::nullopt;
  AtspiRect* r = read<AtspiRect*>(
      [&](GError** e) { return atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, e); }, nullptr);
  g_object_unref(component);
  if (!r) return std::nullopt;
  const ScreenRect out{r->x, r->y, r->x + r->width, r->y + r->height};
  g_free(r);
  return out;
}

using Clock = std::chrono::steady_clock;

// One query's hold on the bus.
class Query {
 public:
  // None when no accessibility bus answers.
  static std::optional<Query> open();

  bool in_time() const { return Clock::now() < deadline_; }

  // The accessible of a top-level window: among the frames of the
  // applications of its process, the one of its title, else the one of its
  // rectangle, else the process's first frame.
  Ref window_element(const UiaTarget& w) {
    Ref by_rect, first;
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    const int apps = child_count(desktop.get());
    for (int i = 0; i < apps && in_time(); ++i) {
      Ref app = child(desktop.get(), i);
      if (!app) continue;
      const auto pid = read<guint>([&](GError** e) { return atspi_accessible_get_process_id(app.get(), e); }, 0);
      if (w.process_id != 0 && pid != w.process_id) continue;
      const int frames = child_count(app.get());
      for (int j = 0; j < frames && in_time(); ++j) {
        Ref frame = child(app.get(), j);
        if (!frame) continue;
        if (w.title && read_text(frame.get(), &atspi_accessible_get_name) == w.title) return frame;
        if (!by_rect && extents(frame.get()) == std::optional(w.rect)) by_rect = frame;
        if (!first && w.process_id != 0) first = frame;
      }
    }
    return by_rect ? by_rect : first;
  }

  // The control that has the keyboard focus inside `root`, if any.
  Ref focused_in(const Ref& root) {
    int visited = 0;
    return find_focused(root, 0, visited);
  }

  // The deepest accessible at a screen point below `root`.
  Ref at_point(const Ref& root, std::int32_t x, std::int32_t y) {
    Ref current = root;
    for (int depth = 0; depth < kMaxPointDepth && in_time(); ++depth) {
      AtspiComponent* component = atspi_accessible_get_component_iface(current.get());
      if (!component) break;
      Ref inner(read<AtspiAccessible*>(
          [&](GError** e) { return atspi_component_get_accessible_at_point(component, x, y, ATSPI_COORD_TYPE_SCREEN, e); },
          nullptr));
      g_object_unref(component);
      if (!inner || inner == current) break;
      current = std::move(inner);
    }
    return current;
  }

  json::Json info(const Ref& element, std::uint64_t native, std::uint64_t window_handle, std::uint64_t focus_handle,
                  const std::optional<std::string>& toolkit) {
    AtspiAccessible* a = element.get();
    const auto optional_text = [](const std::optional<std::string>& t) { return t ? json::Json(*t) : json::Json(nullptr); };
    const AtspiRole role = read<AtspiRole>([&](GError** e) { return atspi_accessible_get_role(a, e); },
                                           ATSPI_ROLE_INVALID);
    std::string type;
    if (const char* name = control_type_of(role)) {
      type = std::string("ControlType.") + name;
    } else {
      type = native == window_handle ? "ControlType.Window"
             : native == focus_handle ? "ControlType.Document"
                                      : "ControlType.Pane";
    }
    const auto bounds = extents(a);
    return json::Json{
        {"name", optional_text(read_text(a, &atspi_accessible_get_name))},
        {"automationId", optional_text(read_text(a, &atspi_accessible_get_accessible_id))},
        {"className", optional_text(read_text(a, &atspi_accessible_get_role_name))},
        {"controlType", type},
        {"frameworkId", toolkit.value_or("UIA")},
        {"processId", read<guint>([&](GError** e) { return atspi_accessible_get_process_id(a, e); }, 0)},
        {"processName", nullptr},
        {"nativeWindowHandle", native != 0 ? json::Json(std::to_string(native)) : json::Json(nullptr)},
        {"hasKeyboardFocus", has_state(a, ATSPI_STATE_FOCUSED)},
        {"isKeyboardFocusable", has_state(a, ATSPI_STATE_FOCUSABLE)},
        {"isEnabled", has_state(a, ATSPI_STATE_ENABLED)},
        {"value", nullptr},
        {"boundingRect", bounds ? rect_json(*bounds) : json::Json(nullptr)},
    };
  }

  std::optional<std::string> toolkit_of(const Ref& element) {
    return read_text(element.get(), &atspi_accessible_get_toolkit_name);
  }

 private:
  explicit Query(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)), deadline_(Clock::now() + kQueryBudget) {}

  Ref find_focused(const Ref& node, int depth, int& visited) {
    if (++visited > kMaxVisited || depth > kMaxDepth || !in_time()) return {};
    if (has_state(node.get(), ATSPI_STATE_FOCUSED)) return node;
    // Hidden branches cannot hold the focus; skipping them keeps big trees
    // (long lists, tables) cheap.
    if (depth > 0 && !has_state(node.get(), ATSPI_STATE_SHOWING)) return {};
    const int count = child_count(node.get());
    for (int i = 0; i < count; ++i) {
      Ref c = child(node.get(), i);
      if (!c) continue;
      if (Ref found = find_focused(c, depth + 1, visited)) return found;
    }
    return {};
  }

  std::unique_lock<std::mutex> lock_;
  Clock::time_point deadline_;
};

std::mutex& bus_mutex() {
  static std::mutex m;
  return m;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<Query> Query::open() {
  std::unique_lock lock(bus_mutex());
  static bool connected = false;
  static std::string connected_for;
  // Without a session bus the accessibility bus cannot be asked for; D-Bus
  // would otherwise try to start a session of its own.
  const std::string session = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  const std::string key = session + "\n" + env_or_empty("DISPLAY");
  if (connected && key != connected_for) {
    atspi_exit();
    connected = false;
  }
  if (session.empty()) return std::nullopt;
  if (!connected) {
    if (atspi_init() > 1) return std::nullopt;
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    connected = true;
    connected_for = key;
  }
  // The bus answers when the desktop can be asked for its applications.
  Ref desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  GError* error = nullptr;
  atspi_accessible_get_child_count(desktop.get(), &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return Query(std::move(lock));
}

}  // namespace

std::optional<json::Json> uia_window_tree(const UiaTarget& window) {
  auto q = Query::open();
  if (!q) return std::nullopt;
  Ref element = q->window_element(window);
  if (!element) return std::nullopt;
  Ref focused = q->focused_in(element);
  if (!focused) focused = element;
  const std::uint64_t focus_handle = focused == element ? window.window_id : 0;
  const auto toolkit = q->toolkit_of(element);
  return json::Json{
      {"focusedElement", q->info(focused, focus_handle, window.window_id, focus_handle, toolkit)},
      {"windowElement", q->info(element, window.window_id, window.window_id, focus_handle, toolkit)},
  };
}

std::optional<json::Json> uia_point(const UiaTarget& window, std::int32_t x, std::int32_t y) {
  auto q = Query::open();
  if (!q) return std::nullopt;
  Ref element = q->window_element(window);
  if (!element) return std::nullopt;
  Ref at = q->at_point(element, x, y);
  const std::uint64_t handle = at == element ? window.window_id : 0;
  const auto toolkit = q->toolkit_of(element);
  return json::Json{
      {"element", q->info(at, handle, window.window_id, handle, toolkit)},
      {"windowElement", q->info(element, window.window_id, window.window_id, handle, toolkit)},
  };
}

}  // namespace korvanel::capture::detail
