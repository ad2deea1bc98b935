#pragma once
// Inside the shell room only: the GTK objects behind run_shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/event_queue.hpp"
#include "shell/shell.hpp"
#include "shell/shell_handle.hpp"
#include "shell/single_instance.hpp"

namespace korvanel::shell {

class Shell;

// A captureless lambda as a GLib signal handler.
template <class F>
GCallback to_callback(F handler) {
  return reinterpret_cast<GCallback>(+handler);
}

// Runs `work` on the GTK main thread (at once when already there).
void post_to_main(std::function<void()> work);
bool on_main_thread();
void register_asset_scheme(WebKitWebContext* context);

// The placement, size, fullscreen and minimised-state operations of a
// window; nullopt when `operation` is none of them.
std::optional<Result<nlohmann::json>> window_geometry_operation(GtkWindow* window, const std::string& operation,
                                                                const nlohmann::json& message);

// Answers one script message: the JSON text {"ok":true,"value":…} or
// {"ok":false,"error":"…"}. Safe to call from any thread, once.
using MessageReply = std::function<void(Result<nlohmann::json>)>;

struct WindowOptions {
  std::string label;
  std::string url;  // one of our pages
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;
  bool centered = true;
  bool resizable = true;
  bool focus = true;
};

// One window with its web view. Created, used and destroyed on the main
// thread, except emit(), which any thread may call.
class ShellWindow : public std::enable_shared_from_this<ShellWindow> {
 public:
  static constexpr guint kFrameIntervalMs = 16;

  ShellWindow(Shell& shell, WebKitWebContext* context, WindowOptions options);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Connects the signals and starts loading; after construction because the
  // handlers hold weak references to this window.
  void start(GdkPixbuf* icon);

  const std::string& label() const { return options_.label; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }

  void emit(std::string_view event, std::string_view payload_json);

  // Window operations of the page and of the shell.
  void show_and_focus();
  void begin_move_drag();
  // The GTK window was destroyed (its widgets are gone).
  void forget_widgets();

 private:
  friend class Shell;

// A captureless lambda as a GLib signal handler.
template <class F>
GCallback to_callback(F handler) {
  return reinterpret_cast<GCallback>(+handler);
}
  void schedule_flush();
  void flush();
  void batch_delivered();
  void page_committed();
  bool listens(std::string_view event);
  void set_listening(const std::string& event, bool on);
  bool from_our_page() const;

  Shell& shell_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  EventQueue queue_;
  std::mutex listen_mutex_;
  std::set<std::string, std::less<>> listened_;
  std::atomic<bool> flush_scheduled_{false};
  bool call_in_flight_ = false;

  // The last button press in the view, for a drag the page starts.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
};

class Shell final : public ShellHandle, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(const ShellLaunch& launch);
  ~Shell() override;

  // Creates the main window (hidden), runs the set-up and the main loop.
  int run(std::unique_ptr<SingleInstance> instance);

  // ShellHandle (any thread).
  void emit(std::string_view event, std::string payload_json) override;
  void save_main_window_state() override;
  void quit(int code) override;
  void refresh_tray_tooltip() override;
  void show_main_window() override;

  // Main thread.
  void handle_message(ShellWindow& from, nlohmann::json message, MessageReply reply);
  // Close requested on a window: true when the shell handled it (main hides).
  bool handle_close_request(ShellWindow& window);
  void handle_window_destroyed(ShellWindow& window);
  void open_outside(const std::string& url);
  WebKitWebContext* web_context() const { return context_; }

 private:
  Status setup_app();
  void restore_main_window_state();
  void save_main_window_state_now();
  void cleanup_at_exit();
  void exit_application(int code);
  void on_second_instance(std::vector<std::string> arguments);
  void handle_deep_links(const std::vector<std::string>& arguments);
  Status build_tray();
  void handle_tray_menu_event(std::string_view id);
  std::size_t terminal_count() const;

  std::shared_ptr<ShellWindow> find_window(std::string_view label);
  std::shared_ptr<ShellWindow> main_window() { return find_window(kMainLabel); }
  Result<std::shared_ptr<ShellWindow>> open_window(WindowOptions options);

  void window_operation(ShellWindow& from, const std::string& operation, const nlohmann::json& message,
                        MessageReply reply);
  void create_webview_window(const nlohmann::json& message, MessageReply reply);
  void open_dialog(ShellWindow& from, const nlohmann::json& options, MessageReply reply);

  static constexpr std::string_view kMainLabel = "main";

  const ShellLaunch& launch_;
  WebKitWebContext* context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::unique_ptr<SingleInstance> instance_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
  bool exiting_ = false;
  bool cleaned_up_ = false;
  int exit_code_ = 0;
};

}  // namespace korvanel::shell
