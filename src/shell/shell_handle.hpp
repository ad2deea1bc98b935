#pragma once
// What the rest of the program may ask of the running application shell.
// The shell stores itself in AppState::app_handle (as the event sink); the
// command bodies below find it there. None of this needs the GUI toolkit, so
// rooms that call these link only korvanel_shell_core.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/events.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::shell {

class ShellHandle : public app::EventSink {
 public:
  // Saves the main window's size, place and maximised flag (returns once saved).
  virtual void save_main_window_state() = 0;
  // Ends the application with `code` after saving the window state.
  virtual void quit(int code) = 0;
  // Sets the tray tooltip from the current number of terminals.
  virtual void refresh_tray_tooltip() = 0;
  // Shows, unminimises and focuses the main window.
  virtual void show_main_window() = 0;
};

// The shell stored in the state; none before the set-up stored it (or when
// the stored sink is not a shell, as in tests).
std::shared_ptr<ShellHandle> shell_of(app::AppState& state);

// "Korvanel -- no agents running", "Korvanel -- 1 agent running",
// "Korvanel -- 3 agents running".
std::string tray_tooltip_text(std::size_t terminals);

// What a choice in the tray menu does: "show" brings the main window back;
// "quit" exits at once without terminals, else asks the page first (the
// "tray-quit-requested" event with the count); other ids do nothing.
enum class TrayAction { Show, Exit, AskPage, Ignore };
TrayAction tray_menu_action(std::string_view id, std::size_t terminals);

// Command bodies. Without a running shell they do nothing.
void update_tray_tooltip(app::AppState& state);
void persist_window_state(app::AppState& state);
void quit_app(app::AppState& state);

}  // namespace korvanel::shell
