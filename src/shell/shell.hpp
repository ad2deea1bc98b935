#pragma once
// The application shell of the desktop role: GTK windows with a WebKit view
// each, our pages served from the embedded assets, the page-side object, the
// tray, single instance and deep links. src/main calls run_shell.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "shell/deep_link.hpp"

namespace korvanel {
class Runtime;
}
namespace korvanel::app {
class AppState;
class AppContext;
}  // namespace korvanel::app

namespace korvanel::shell {

// Answers one invoke exactly once, possibly on another thread.
using InvokeReply = std::function<void(Result<nlohmann::json>)>;
// Hands an invoke of the page to the command dispatcher; false when `name`
// is no command (the page then hears "Command <name> not found").
using InvokeHandler =
    std::function<bool(std::string_view name, nlohmann::json args, std::string window_label, InvokeReply reply)>;

// What the shell needs of rooms that live elsewhere. An empty hook means the
// room is not there: no terminals, no remote host, no cloud.
struct ShellHooks {
  // Terminals in the registry (counted under its lock).
  std::function<std::size_t()> terminal_count;
  // Clean-up at exit: every terminal sent its exit event and killed.
  std::function<void()> close_all_terminals;
  // Clean-up at exit: the remote host told to stop.
  std::function<void()> stop_remote_host;
  // Clean-up at exit: the quick tunnel's process killed and waited for.
  std::function<void()> stop_quick_tunnel;
  // Set-up: records an update that completed before this start.
  std::function<void()> record_update_outcome;
  // Set-up: starts the heartbeat and relay loops when cloud credentials are
  // configured (the hook checks that).
  std::function<void()> start_cloud_loops;
  // The exchanges of sign-in callback links.
  SignInExchanges sign_in;
};

struct ShellLaunch {
  std::vector<std::string> argv;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::AppContext> context;
  Runtime& runtime;
  InvokeHandler invoke;
  // Started as a background host: the main window stays hidden.
  bool background = false;
  ShellHooks hooks;
};

// Runs the shell until the application quits; answers the process's exit
// code. A second launch hands its arguments to the running instance and
// answers 0 at once.
int run_shell(const ShellLaunch& launch);

}  // namespace korvanel::shell
