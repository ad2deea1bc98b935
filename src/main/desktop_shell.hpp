#pragma once
// Where the process entry hands over to the application shell: the window,
// the webview with the page, the tray, single instance and deep links, and
// the registration of the command dispatcher. Until the shell is wired in,
// this answers that it is not available.
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace korvanel::app {
class AppState;
class AppContext;
}  // namespace korvanel::app

namespace korvanel::entry {

struct DesktopLaunch {
  std::vector<std::string> args;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::AppContext> context;
  Runtime& runtime;
  // Started with --background-host: no main window is shown.
  bool background_host = false;
};

// The generated application configuration (windows, content security policy,
// permissions, assets), opaque to the process entry: the shell builds it and
// is the only one to read it.
using ShellConfiguration = std::shared_ptr<const void>;

// Builds the configuration. Runs on the configuration thread with the 8 MiB
// stack; an exception it throws ends the process with 101.
ShellConfiguration build_shell_configuration();

// Registers everything with the shell and runs its message loop on this
// thread; answers the process's exit code.
int run_desktop_shell(const DesktopLaunch& launch, ShellConfiguration configuration);

}  // namespace korvanel::entry
