/*
 * Thin bridges from command bodies to the running shell. shell_of recovers the ShellHandle from
 * the event sink held in AppState, and each wrapper does nothing when that cast yields none. Two
 * pure helpers derive the tray text and the tray choice from a terminal count.
 */
#include "shell/shell_handle.hpp"

#include "app/app_state.hpp"

namespace korvanel::shell {

std::shared_ptr<ShellHandle> shell_of(app::AppState& state) {
  return std::dynamic_pointer_cast<ShellHandle>(state.app_handle.get());
}

std::string tray_tooltip_text(std::size_t terminals) {
  if (terminals == 0) return "Korvanel -- no agents running";
  std::string text = "Korvanel -- " + std::to_string(terminals) + " agent";
  if (terminals != 1) text += 's';
  text += " running";
  return text;
}

TrayAction tray_menu_action(std::string_view id, std::size_t terminals) {
  if (id == "show") return TrayAction::Show;
  // With terminals running the page decides first: a count of 2 gives AskPage, while 0 exits at
  // once.
  if (id == "quit") return terminals == 0 ? TrayAction::Exit : TrayAction::AskPage;
  return TrayAction::Ignore;
}

void update_tray_tooltip(app::AppState& state) {
  if (auto shell = shell_of(state)) shell->refresh_tray_tooltip();
}

void persist_window_state(app::AppState& state) {
  if (auto shell = shell_of(state)) shell->save_main_window_state();
}

void quit_app(app::AppState& state) {
  if (auto shell = shell_of(state)) shell->quit(0);
}

}  // namespace korvanel::shell
