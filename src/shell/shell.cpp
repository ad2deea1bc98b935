/*
 * Runs the GTK shell around the app's web windows: run_shell settles single-instance ownership and
 * opens the display, then Shell::run opens the main window, wires the app up through setup_app and
 * spins the GTK main loop. Windows live in a label-keyed map guarded by windows_mutex_, and
 * messages from pages arrive in handle_message, which routes them by their "op" to commands,
 * window operations, dialogs or the opener. Work from other threads reaches GTK through
 * post_to_main, mostly holding a weak pointer so it lapses once the shell is gone. Exit runs once,
 * guarded by exiting_, and destroys the windows before cleanup_at_exit stops terminals, the bridge
 * and background tasks.
 */
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <glib-unix.h>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "app/automation_bridge.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "os/paths.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/opener.hpp"
#include "shell/shell_internal.hpp"
#include "shell/window_state.hpp"

namespace korvanel::shell {

namespace {

// How long save_main_window_state waits for the main loop to do the save before it gives up.
constexpr std::chrono::seconds kMainThreadWait{10};
// The limit on each xdg-mime run in register_url_scheme.
constexpr std::chrono::seconds kHelperTimeout{10};
// How long the deep-link registration waits before it asks xdg-mime.
// xdg-mime is a shell script that starts a dozen programs: run beside the
// start it held the web process back by a third of a second on two cores,
// and the default handler matters only to later launches.
constexpr std::chrono::seconds kXdgMimeDelay{3};
// How often each web process measures its own memory (the engine's default is
// every 30 s, and each measurement reads the process's whole memory map, the
// largest thing an idle window does). Low system memory still reaches the
// page at once: the engine's system-wide monitor is a separate watch.
constexpr double kWebMemoryPollSeconds = 300;

// Decodes the bundled icon.png and returns nullptr when the resource is missing or does not
// decode; the caller owns the returned reference.
GdkPixbuf* load_icon() {
  const auto bytes = find_shell_resource("icon.png");
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader, which is unreferenced below; taking a reference keeps it
    // alive past that.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A failed write still needs the loader closed before it is released.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// An exact match against each argument, so "--background-host=1" does not count.
bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (const auto& a : arguments) {
    if (a == wanted) return true;
  }
  return false;
}

// Empty when the key is missing or its value is not a string, so callers treat absent and
// wrong-typed members alike.
std::string string_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes the desktop entry that handles korvanel:// links and, a moment
// later, makes it the default handler. Runs on a thread of its own: it
// waits, and it may wait on xdg-mime.
Status register_url_scheme() {
  const auto folder = os::xdg_data_home() / "applications";
  if (auto made = ensure_directory(folder); !made) return fail("failed to register the korvanel URL scheme: " + made.error());
  const auto entry_path = folder / std::string(kUrlHandlerEntry);
  const std::string entry = url_handler_desktop_entry(os::executable_path());
  // Written only when missing, unreadable or different, so an unchanged entry leaves the file
  // untouched on each launch.
  auto existing = read_file(entry_path);
  if (!existing || *existing != entry) {
    if (auto written = write_file_atomic(entry_path, entry); !written) {
      return fail("failed to register the korvanel URL scheme: " + written.error());
    }
  }
  std::this_thread::sleep_for(kXdgMimeDelay);
  const std::string mime = "x-scheme-handler/" + std::string(kDeepLinkScheme);
  ProcessOptions query;
  query.argv = {"xdg-mime", "query", "default", mime};
  query.timeout = kHelperTimeout;
  auto current = run_process(query);
  // Already the default when the query succeeds and its output names our entry; a query that fails
  // falls through to setting it.
  if (current && current->success() && current->stdout_text.find(kUrlHandlerEntry) != std::string::npos) return {};
  ProcessOptions set;
  set.argv = {"xdg-mime", "default", std::string(kUrlHandlerEntry), mime};
  set.timeout = kHelperTimeout;
  auto done = run_process(set);
  if (!done) return fail("failed to register the korvanel URL scheme: " + done.error());
  if (!done->success()) {
    return fail("failed to register the korvanel URL scheme: xdg-mime exited with " + std::to_string(done->exit_code) +
                (done->stderr_text.empty() ? std::string() : ": " + done->stderr_text));
  }
  return {};
}

}  // namespace

// True on the thread that owns the default main context, the one gtk_main runs.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The function is boxed on the heap and handed to GLib, whose destroy notify deletes it after its
// single run; on the thread owning the default context, GLib runs it at once instead of queueing
// it.
void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One web context serves every window, with the slower memory poll; the asset scheme is registered
// on it before any window loads a page.
Shell::Shell(const ShellLaunch& launch) : launch_(launch) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  register_asset_scheme(context_);
}

// The tray menu was sunk in build_tray, so the shell owns it and destroys it here; the other
// objects drop the references taken when they were made.
Shell::~Shell() {
  if (tray_menu_) gtk_widget_destroy(tray_menu_);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (tray_) g_object_unref(tray_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (icon_) g_object_unref(icon_);
  if (context_) g_object_unref(context_);
}

// Looked up under windows_mutex_; an unknown label gives a null pointer.
std::shared_ptr<ShellWindow> Shell::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Labels are unique keys, so a second window with a label already present is refused. The window
// is in the map before start runs, so find_window sees it from then on.
Result<std::shared_ptr<ShellWindow>> Shell::open_window(WindowOptions options) {
  if (find_window(options.label)) return fail("A window with the label " + options.label + " already exists");
  auto window = std::make_shared<ShellWindow>(*this, context_, std::move(options));
  {
    std::lock_guard lock(windows_mutex_);
    windows_[window->label()] = window;
  }
  window->start(icon_);
  return window;
}

// Holds the single-instance handle for the whole main loop and releases it only after gtk_main
// returns. Returns 1 when the main window or the app set-up fails, otherwise the code given to
// exit_application.
int Shell::run(std::unique_ptr<SingleInstance> instance) {
  instance_ = std::move(instance);
  icon_ = load_icon();

  const auto& definition = main_window_definition();
  WindowOptions main;
  main.label = std::string(definition.label);
  main.url = asset_url("/" + std::string(definition.page));
  main.title = std::string(definition.title);
  main.width = definition.width;
  main.height = definition.height;
  main.min_width = definition.min_width;
  main.min_height = definition.min_height;
  main.decorated = definition.decorated;
  main.centered = definition.centered;
  if (auto opened = open_window(std::move(main)); !opened) {
    log::error("shell", "{}", opened.error());
    return 1;
  }

  if (auto ready = setup_app(); !ready) {
    log::error("shell", "{}", ready.error());
    // This runs before gtk_main, so exit_application skips gtk_main_quit and run returns by
    // itself.
    exit_application(1);
    return 1;
  }

  // A logout or kill asks the program to end: leave as quit would, so the
  // terminals, the bridge and its status file do not outlive us.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          // Each handler is removed after its first signal; exit_application ignores repeats
          // anyway.
          static_cast<Shell*>(data)->exit_application(0);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  gtk_main();
  instance_.reset();
  return exit_code_;
}

// Needs the shell owned by a shared_ptr for shared_from_this. The order matters: the app handle
// exists before anything that emits, and the saved window state is applied before step 8 shows the
// window.
Status Shell::setup_app() {
  app::AppState& state = *launch_.state;
  // 1. The handle every background task emits through.
  state.app_handle.set(shared_from_this());
  // 2. An update that completed before this start.
  if (launch_.hooks.record_update_outcome) launch_.hooks.record_update_outcome();
  // 3. The automation bridge. The program runs on without one; whoever looks
  // for it learns why from standard error and from its status file.
  if (auto bridge = app::start_automation_bridge(
          launch_.state, launch_.runtime, app::AutomationBridgeOptions{.config_path = config::resolve_config_path()});
      !bridge) {
    log::error("bridge", "{}{}", app::kBridgeNotRunning, bridge.error());
  }
  // 4. Heartbeat and relay when the workstation is linked.
  if (launch_.hooks.start_cloud_loops) launch_.hooks.start_cloud_loops();
  // 5.
  restore_main_window_state();
  // 6. The links this process was launched with (the deep-link scheme is
  // registered after the window, below).
  handle_deep_links(launch_.argv);
  // 7. Later links arrive from later launches.
  if (instance_) {
    // Whatever thread the instance reports from, the arguments are handled on the main loop, and
    // the weak pointer drops them once the shell is gone.
    instance_->start([weak = weak_from_this()](std::vector<std::string> arguments) {
      post_to_main([weak, arguments = std::move(arguments)]() mutable {
        if (auto self = weak.lock()) self->on_second_instance(std::move(arguments));
      });
    });
  }
  // 8.
  if (auto main = main_window()) {
    // A background launch keeps the main window hidden until the tray or a later launch shows it.
    if (launch_.background) gtk_widget_hide(GTK_WIDGET(main->window()));
    else main->show_and_focus();
  }
  // 9. The tray once the main loop has nothing more urgent to do: the
  // window's first frames and its page come first. A tray that cannot be
  // made still ends the program, only later. The deep-link scheme's default
  // handler is set a few seconds after.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        // The heap weak pointer is freed by the destroy notify; the tray is skipped when the shell
        // is gone or already exiting.
        auto self = static_cast<std::weak_ptr<Shell>*>(data)->lock();
        if (!self || self->exiting_) return G_SOURCE_REMOVE;
        if (auto built = self->build_tray(); !built) {
          log::error("shell", "{}", built.error());
          self->exit_application(1);
          return G_SOURCE_REMOVE;
        }
        // xdg-mime may take seconds (or hang until its time-out), and a
        // desktop without it still runs everything but deep links: it runs
        // off the GTK thread, and its failure is a warning. Nothing waits for
        // it, quitting included: it touches nothing of ours, and an xdg-mime
        // it leaves behind ends by itself. It runs at a low priority, and
        // xdg-mime only once the start is over: on busy cores its programs
        // would hold up the web engine loading the window's page.
        std::thread([] {
          lower_this_thread_priority();
          if (auto registered = register_url_scheme(); !registered) {
            log::warn("shell", "{} (korvanel:// links will not reach this program)", registered.error());
          }
        }).detach();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Shell>(weak_from_this()), +[](gpointer data) { delete static_cast<std::weak_ptr<Shell>*>(data); });
  return {};
}

// Only arguments that are deep links are passed on, and with none nothing happens; a handled link
// may bring the main window forward.
void Shell::handle_deep_links(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (const auto& a : arguments) {
    if (is_deep_link(a)) urls.push_back(a);
  }
  if (urls.empty()) return;
  handle_auth_callback_url(*launch_.state, urls, [this] { show_main_window(); }, launch_.hooks.sign_in);
}

void Shell::on_second_instance(std::vector<std::string> arguments) {
  handle_deep_links(arguments);
  if (!has_argument(arguments, "--background-host")) show_main_window();
}

// Needs icon_ loaded by run: without it the process ends at once with status 1, after flushing
// standard error so the warning is seen.
Status Shell::build_tray() {
  if (!icon_) {
    log::warn("shell", "failed to load the tray icon");
    std::fflush(stderr);
    std::exit(1);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray_ = gtk_status_icon_new_from_pixbuf(icon_);
  if (!tray_) return fail("failed to create the tray icon");
  gtk_status_icon_set_name(tray_, "main");
  gtk_status_icon_set_title(tray_, std::string(kProductName).c_str());
  // Terminals restored before the tray was made are counted already.
  gtk_status_icon_set_tooltip_text(tray_, tray_tooltip_text(terminal_count()).c_str());

  // Sinking the floating reference makes the shell the menu's owner until the destructor destroys
  // it.
  tray_menu_ = gtk_menu_new();
  g_object_ref_sink(tray_menu_);
  auto add_item = [this](const char* id, const char* text) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    // Each item carries its id as object data, freed with the item, which the shared activate
    // handler reads back.
    g_object_set_data_full(G_OBJECT(item), "korvanel-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", to_callback([](GtkMenuItem* item, gpointer data) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvanel-id"));
                       static_cast<Shell*>(data)->handle_tray_menu_event(id ? id : "");
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
  };
  add_item("show", "Show Korvanel");
  gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), gtk_separator_menu_item_new());
  add_item("quit", "Quit");
  gtk_widget_show_all(tray_menu_);

  // A left click (on release) brings the window back; the menu is on the right button.
  g_signal_connect(tray_, "activate", to_callback([](GtkStatusIcon*, gpointer data) {
                     static_cast<Shell*>(data)->show_main_window();
                   }),
                   this);
  g_signal_connect(tray_, "popup-menu", to_callback([](GtkStatusIcon*, guint, guint32, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     gtk_menu_popup_at_pointer(GTK_MENU(self->tray_menu_), nullptr);
                   }),
                   this);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

// 0 when no terminal_count hook is set.
std::size_t Shell::terminal_count() const {
  return launch_.hooks.terminal_count ? launch_.hooks.terminal_count() : 0;
}

void Shell::handle_tray_menu_event(std::string_view id) {
  // The terminal count is read only for quit, and other ids pass 0; with AskPage the page gets the
  // count as a JSON number, 3 giving the payload "3".
  const std::size_t count = id == "quit" ? terminal_count() : 0;
  switch (tray_menu_action(id, count)) {
    case TrayAction::Show:
      show_main_window();
      break;
    case TrayAction::Exit:
      exit_application(0);
      break;
    case TrayAction::AskPage:
      emit("tray-quit-requested", std::to_string(count));
      break;
    case TrayAction::Ignore:
      break;
  }
}

void Shell::refresh_tray_tooltip() {
  // The text is built on the calling thread and applied on the main loop; before build_tray has
  // made the tray there is nothing to update, and build_tray reads the count itself.
  const std::string text = tray_tooltip_text(terminal_count());
  post_to_main([weak = weak_from_this(), text] {
    auto self = weak.lock();
    if (!self || !self->tray_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(self->tray_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

void Shell::show_main_window() {
  // Always posted, even from the main thread, where post_to_main runs it at once.
  post_to_main([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      if (auto main = self->main_window()) main->show_and_focus();
    }
  });
}

// Windows are copied out under the lock and emitted to after it is released, so no window's emit
// runs with windows_mutex_ held.
void Shell::emit(std::string_view event, std::string payload_json) {
  std::vector<std::shared_ptr<ShellWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) targets.push_back(window);
  }
  for (auto& window : targets) window->emit(event, payload_json);
}

// Off the main thread the save is posted and waited for at most kMainThreadWait; the promise is
// shared, so the posted work can still set it after a timed-out wait, and it is set even when the
// shell is gone.
void Shell::save_main_window_state() {
  if (on_main_thread()) {
    save_main_window_state_now();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_main([weak = weak_from_this(), done] {
    if (auto self = weak.lock()) self->save_main_window_state_now();
    done->set_value();
  });
  finished.wait_for(kMainThreadWait);
}

// Saving and exiting run together on the main loop, so the state saved is the one the window had
// before it was destroyed.
void Shell::quit(int code) {
  post_to_main([weak = weak_from_this(), code] {
    auto self = weak.lock();
    if (!self) return;
    self->save_main_window_state_now();
    self->exit_application(code);
  });
}

// Sizes and positions are stored in device pixels: at scale 2 a 1280×800 window is stored as
// 2560×1600. A minimised window is not saved, so its geometry never replaces the last one, and the
// state is stored only when window_state_valid accepts it.
void Shell::save_main_window_state_now() {
  auto main = main_window();
  if (!main || !main->window()) return;
  GtkWindow* window = main->window();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealised window cannot say; it counts as not minimised.
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  WindowState state;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  // A zero size leaves width and height unset rather than storing 0.
  if (width > 0 && height > 0) {
    state.width = static_cast<std::uint32_t>(width * scale);
    state.height = static_cast<std::uint32_t>(height * scale);
  }
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  state.x = x * scale;
  state.y = y * scale;
  state.maximized = gtk_window_is_maximized(window);
  if (window_state_valid(state)) store_window_state(state);
}

// No stored state, or one window_state_valid rejects, opens maximised, and a rejected one is also
// cleared. Stored pixels are divided by the current scale, at least 1, so 2560×1600 becomes
// 1280×800 at scale 2 and stays 2560×1600 at scale 1.
void Shell::restore_main_window_state() {
  auto main = main_window();
  if (!main || !main->window()) return;
  GtkWindow* window = main->window();
  const auto stored = load_window_state();
  if (!stored) {
    gtk_window_maximize(window);
    return;
  }
  if (!window_state_valid(*stored)) {
    store_window_state(std::nullopt);
    gtk_window_maximize(window);
    return;
  }
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  // Position and size are each applied only when both of their values were stored.
  if (stored->x && stored->y) {
    // GTK_WIN_POS_NONE keeps GTK's own placement from overriding the explicit move.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, *stored->x / scale, *stored->y / scale);
  }
  if (stored->width && stored->height) {
    gtk_window_resize(window, static_cast<int>(*stored->width) / scale, static_cast<int>(*stored->height) / scale);
  }
  if (stored->maximized) gtk_window_maximize(window);
}

// True means handled: closing the main window only hides it, after saving its state, while the
// shell is not exiting; any other window, or any window during exit, closes for real.
bool Shell::handle_close_request(ShellWindow& window) {
  if (window.label() != kMainLabel || exiting_) return false;
  save_main_window_state_now();
  gtk_widget_hide(GTK_WIDGET(window.window()));
  return true;
}

void Shell::handle_window_destroyed(ShellWindow& window) {
  const std::string label = window.label();
  std::shared_ptr<ShellWindow> keep;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      // The shared pointer is moved out of the map and held to the end of the function, so the
      // window object outlives its removal even when the map held the last reference.
      keep = std::move(it->second);
      windows_.erase(it);
    }
  }
  // The main window's end ends the program, with the current exit_code_ when no exit is under way.
  if (label == kMainLabel) {
    cleanup_at_exit();
    if (!exiting_) exit_application(exit_code_);
  }
}

// Runs once, guarded by cleaned_up_. Each stop has an optional hook, and where the hook is missing
// the remote host or tunnel slot is simply cleared.
void Shell::cleanup_at_exit() {
  if (cleaned_up_) return;
  cleaned_up_ = true;
  app::AppState& state = *launch_.state;
  // 1. Terminals: exit events sent, children killed.
  if (launch_.hooks.close_all_terminals) launch_.hooks.close_all_terminals();
  // 2. The remote host.
  if (launch_.hooks.stop_remote_host) launch_.hooks.stop_remote_host();
  else state.remote_host.set(nullptr);
  // 3. The automation bridge (and its status file).
  app::stop_automation_bridge(state);
  // 4. Background tasks, each under its own lock.
  for (auto* slot : {&state.heartbeat_task, &state.controller_sign_in_task, &state.step_up_task, &state.relay_task}) {
    // exchange empties the slot first, so each task is aborted once and no other path still finds
    // it there.
    if (auto task = slot->exchange(std::nullopt)) task->abort();
  }
  // 5. The quick tunnel.
  if (launch_.hooks.stop_quick_tunnel) launch_.hooks.stop_quick_tunnel();
  else state.tunnel.set(nullptr);
}

// Runs once, guarded by exiting_, and later calls keep the first code. The window list is copied
// under the lock and the windows are destroyed after it is released.
void Shell::exit_application(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  std::vector<std::shared_ptr<ShellWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) windows.push_back(window);
  }
  // Other windows first; the main window's end runs the clean-up.
  for (auto& window : windows) {
    if (window->label() != kMainLabel && window->window()) gtk_widget_destroy(GTK_WIDGET(window->window()));
  }
  if (auto main = main_window(); main && main->window()) gtk_widget_destroy(GTK_WIDGET(main->window()));
  // Called here as well: cleaned_up_ turns a second call into nothing, and clean-up still runs
  // when there was no main window to destroy.
  cleanup_at_exit();
  // The shell handle goes with the windows; tasks still running emit nowhere.
  launch_.state->app_handle.set(nullptr);
  // Outside a running main loop, as when setup_app fails, there is nothing to quit.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Shell::open_outside(const std::string& url) {
  // Refused URLs are dropped without a log, where open_url would report the refusal.
  if (!url_may_be_opened(url)) return;
  if (auto opened = open_url(url); !opened) log::warn("shell", "{}", opened.error());
}

void Shell::handle_message(ShellWindow& from, json::Json message, MessageReply reply) {
  // Ops are "component.operation", as "window.minimize"; "invoke" runs the program's own commands,
  // and every other op is checked with window_may_call against the calling window's label before
  // it runs.
  const std::string op = string_member(message, "op");
  if (op == "invoke") {
    // The program's own commands are not governed by the operations table.
    const std::string cmd = string_member(message, "cmd");
    json::Json args = message.contains("args") ? message["args"] : json::Json::object();
    const bool handled = launch_.invoke && launch_.invoke(cmd, std::move(args), from.label(), reply);
    if (!handled) reply(fail("Command " + cmd + " not found"));
    return;
  }
  const auto dot = op.find('.');
  // Without a dot the whole op is the component and the operation is empty.
  const std::string component = op.substr(0, dot);
  const std::string operation = dot == std::string::npos ? std::string() : op.substr(dot + 1);
  if (!window_may_call(from.label(), component, operation)) {
    reply(fail(op + " not allowed in window " + from.label()));
    return;
  }
  if (component == "event") {
    const std::string event = string_member(message, "event");
    if (event.empty()) {
      reply(fail("An event name is required"));
      return;
    }
    // event.listen turns the event on for this window; any other allowed event operation turns it
    // off.
    from.set_listening(event, operation == "listen");
    reply(json::Json(nullptr));
  } else if (component == "window") {
    window_operation(from, operation, message, std::move(reply));
  } else if (op == "webview.create_webview_window") {
    create_webview_window(message, std::move(reply));
  } else if (op == "dialog.open") {
    open_dialog(from, message.contains("options") ? message["options"] : json::Json::object(), std::move(reply));
  } else if (op == "opener.open_url") {
    auto opened = open_url(string_member(message, "url"));
    if (opened) reply(json::Json(nullptr));
    else reply(fail(opened.error()));
  } else if (op == "app.version") {
    reply(json::Json(std::string(kVersion)));
  } else {
    reply(fail(op + " is not available"));
  }
}

// Operations act on the window named by "label", or on the caller when it is empty; those that
// return no value reply null at the end.
void Shell::window_operation(ShellWindow& from, const std::string& operation, const json::Json& message,
                             MessageReply reply) {
  if (operation == "get_all_windows") {
    json::Json labels = json::Json::array();
    // The labels are gathered under the lock, and only windows still alive are listed.
    std::lock_guard lock(windows_mutex_);
    for (const auto& [name, window] : windows_) {
      if (window->alive()) labels.push_back(name);
    }
    reply(std::move(labels));
    return;
  }
  std::string label = string_member(message, "label");
  if (label.empty()) label = from.label();
  auto target = find_window(label);
  if (!target || !target->window()) {
    reply(fail("Window not found: " + label));
    return;
  }
  GtkWindow* window = target->window();
  if (operation == "minimize") {
    gtk_window_iconify(window);
  } else if (operation == "maximize") {
    gtk_window_maximize(window);
  } else if (operation == "unmaximize") {
    gtk_window_unmaximize(window);
  } else if (operation == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (operation == "is_maximized") {
    reply(json::Json(static_cast<bool>(gtk_window_is_maximized(window))));
    return;
  } else if (operation == "hide") {
    gtk_widget_hide(GTK_WIDGET(window));
  } else if (operation == "show") {
    gtk_widget_show(GTK_WIDGET(window));
  } else if (operation == "set_focus") {
    gtk_window_present(window);
  } else if (operation == "set_title") {
    gtk_window_set_title(window, string_member(message, "title").c_str());
  } else if (operation == "start_dragging") {
    target->begin_move_drag();
  } else if (operation == "close") {
    // Answer first: closing may take the page that waits for the answer with it.
    reply(json::Json(nullptr));
    // Weak pointers: if the shell or the window is gone by the time this runs, nothing is closed.
    post_to_main([shell = weak_from_this(), weak = std::weak_ptr<ShellWindow>(target)] {
      auto self = shell.lock();
      auto window = weak.lock();
      if (!self || !window || !window->window()) return;
      // The same path as the window's own close button.
      if (!self->handle_close_request(*window)) gtk_widget_destroy(GTK_WIDGET(window->window()));
    });
    return;
  } else if (auto answer = window_geometry_operation(window, operation, message)) {
    reply(std::move(*answer));
    return;
  } else {
    reply(fail("window." + operation + " is not available"));
    return;
  }
  reply(json::Json(nullptr));
}

// Opens a window on one of the app's own pages. A URL with a scheme, a colon before any "/", "?"
// or "#", is refused unless it starts with the asset origin: "javascript:x" is refused,
// "settings.html" becomes the asset URL of "/settings.html", and an empty URL opens index.html.
void Shell::create_webview_window(const json::Json& message, MessageReply reply) {
  const std::string label = string_member(message, "label");
  if (label.empty()) {
    reply(fail("A window label is required"));
    return;
  }
  const json::Json options = message.contains("options") && message["options"].is_object() ? message["options"]
                                                                                           : json::Json::object();
  std::string url = string_member(options, "url");
  if (url.empty()) url = "index.html";
  // Only our own pages: a path of the assets, or a URL of our origin.
  if (!url.starts_with(asset_origin() + "/")) {
    if (url.find(':') != std::string::npos && url.find(':') < url.find_first_of("/?#")) {
      reply(fail("Only the application's own pages open in its windows"));
      return;
    }
    url = asset_url(url.starts_with("/") ? url : "/" + url);
  }
  WindowOptions window;
  window.label = label;
  window.url = url;
  window.title = string_member(options, "title");
  if (window.title.empty()) window.title = std::string(kProductName);
  // Numbers outside 100 to 16384 take the fallback, so a minWidth of 50 gives 0 and a width of
  // 20000 gives 1280; fractions are truncated.
  auto dimension = [&](const char* key, int fallback) {
    auto it = options.find(key);
    if (it == options.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    return v >= 100 && v <= 16384 ? static_cast<int>(v) : fallback;
  };
  window.width = dimension("width", 1280);
  window.height = dimension("height", 800);
  window.min_width = dimension("minWidth", 0);
  window.min_height = dimension("minHeight", 0);
  // Only JSON booleans count; anything else takes the fallback.
  auto flag = [&](const char* key, bool fallback) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  window.decorated = flag("decorations", true);
  window.centered = flag("center", true);
  window.resizable = flag("resizable", true);
  window.focus = flag("focus", true);
  // Read before the options are moved into open_window.
  const bool focus = window.focus;
  auto opened = open_window(std::move(window));
  if (!opened) {
    reply(fail(opened.error()));
    return;
  }
  if (focus) (*opened)->show_and_focus();
  else gtk_widget_show(GTK_WIDGET((*opened)->window()));
  reply(json::Json(nullptr));
}

// Opens a native file chooser, modal to the calling window, and replies when it answers: null when
// cancelled, the chosen path for a single choice, and an array of paths, possibly empty, when
// multiple.
void Shell::open_dialog(ShellWindow& from, const json::Json& options, MessageReply reply) {
  auto flag = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  const bool directory = flag("directory");
  const bool multiple = flag("multiple");
  std::string title = string_member(options, "title");
  if (title.empty()) title = directory ? "Choose a folder" : "Choose a file";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), from.window(), directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
  const std::string start = string_member(options, "defaultPath");
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  // Filters apply to files only; each extension becomes a pattern, so "png" matches "*.png".
  if (auto filters = options.find("filters"); !directory && filters != options.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, string_member(f, "name").c_str());
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
        for (const auto& e : *ext) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  // Owned by the signal connection and deleted by its destroy notify; it carries the reply to the
  // response handler.
  struct Context {
    MessageReply reply;
    bool multiple;
  };
  g_signal_connect_data(
      chooser, "response", to_callback([](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* context = static_cast<Context*>(data);
        json::Json answer(nullptr);
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          if (context->multiple) {
            answer = json::Json::array();
            for (GSList* f = files; f; f = f->next) answer.push_back(static_cast<const char*>(f->data));
          } else if (files) {
            answer = static_cast<const char*>(files->data);
          }
          g_slist_free_full(files, g_free);
        }
        context->reply(std::move(answer));
        // Drops the reference from gtk_file_chooser_native_new, ending the chooser after its one
        // answer.
        g_object_unref(dialog);
      }),
      new Context{std::move(reply), multiple}, +[](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A non-empty KORVANEL_WORKSPACE skips the single-instance check. Otherwise a launch whose
// arguments went to a running instance ends with 0, and when the check cannot be made the program
// runs without it; no display ends with 1.
int run_shell(const ShellLaunch& launch) {
  // Copies started for one workspace run beside the first instance.
  const char* workspace = std::getenv("KORVANEL_WORKSPACE");
  const bool workspace_copy = workspace && *workspace;
  std::unique_ptr<SingleInstance> instance;
  if (!workspace_copy) {
    auto folder = instance_folder();
    if (!folder) {
      log::warn("shell", "single instance unavailable: {}", folder.error());
    } else {
      auto acquired = SingleInstance::acquire(*folder, launch.argv);
      if (!acquired) {
        log::warn("shell", "single instance unavailable: {}", acquired.error());
      } else if (std::holds_alternative<SingleInstance::Forwarded>(*acquired)) {
        return 0;
      } else {
        instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
      }
    }
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "korvanel: cannot open a display: run it inside a desktop session (or under Xvfb)\n");
    return 1;
  }
  auto shell = std::make_shared<Shell>(launch);
  const int code = shell->run(std::move(instance));
  // The handle is cleared once the loop has ended, whatever path ended it.
  launch.state->app_handle.set(nullptr);
  return code;
}

}  // namespace korvanel::shell
