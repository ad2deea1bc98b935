#pragma once
// Command bodies about this machine and the program's own windows: the home
// folder, the host system and name, further program windows for other
// workspaces, and the desktop notification.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace korvanel::settings {

// How long a notification stays on screen.
inline constexpr int kNotificationMillis = 5'000;

// The user's home folder as text; "" when it is unknown.
Result<nlohmann::json> get_home_dir();
// "linux": the system this build runs on.
Result<nlohmann::json> get_host_os_cmd();
// The machine's host name as text.
Result<nlohmann::json> get_local_hostname_cmd();

// Where the program's own executable is; tests name a stand-in.
using ExecutableLocator = std::function<std::filesystem::path()>;

// Starts a copy of the program (no arguments) with KORVANEL_WORKSPACE =
// `workspace` and does not wait for it.
Status start_workspace_window(std::string_view workspace, const ExecutableLocator& locate);
// start_workspace_window of the running program, answering true.
Result<nlohmann::json> open_new_window(std::string_view workspace);

// Opens the pinned workspaces, each in a copy of the program, at most once
// per process: the page asks at every start of its own, and a reload must
// not open the same windows again.
class PinnedWorkspaceLauncher {
 public:
  explicit PinnedWorkspaceLauncher(ExecutableLocator locate);

  // False when it did nothing: in a copy started for one workspace, or once
  // it has run. Otherwise starts every pinned entry other than the current
  // workspace (an empty entry would start a copy without a workspace of its
  // own, which would open the pinned ones again), ignoring start errors,
  // and answers true. Fails when the program's own path is unknown.
  Result<bool> launch(const std::vector<std::string>& pinned, std::string_view workspace_root);

 private:
  ExecutableLocator locate_;
  std::atomic<bool> launched_{false};
};

// Shows a desktop notification through notify-send; where only PowerShell
// is at hand (a Windows host reached from Linux) through its balloon. Does
// not wait; a failure to start is ignored. Answers null.
Result<nlohmann::json> send_notification(std::string_view title, std::string_view body);

// The PowerShell balloon script with both texts made safe inside its
// single-quoted strings.
std::string notification_script(std::string_view title, std::string_view body);

}  // namespace korvanel::settings
