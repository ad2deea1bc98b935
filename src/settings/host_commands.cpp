/*
 * Implements the commands about this machine and about starting further copies of the program,
 * each answering JSON or a failure text through Result. start_workspace_window is the common path.
 * open_new_window calls it with the running executable's path. PinnedWorkspaceLauncher calls it
 * with its stored locator for each pinned workspace, and an atomic flag keeps that to one run per
 * process. send_notification tries notify-send first and PowerShell second, with a script whose
 * texts are escaped by powershell_single_quoted, and discards the helper's output either way.
 */
#include "settings/host_commands.hpp"
#include "base/log.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/environment.hpp"
#include "os/paths.hpp"

namespace korvanel::settings {
namespace {

constexpr const char* kExecutablePathError = "Failed to determine the program's own path";

// Every character PowerShell reads as a single quote: the ASCII one and
// the typographic ones U+2018 to U+201B.
bool powershell_quote_at(std::string_view text, std::size_t i, std::size_t& length) {
  if (text[i] == '\'') {
    length = 1;
    return true;
  }
  // This is the three-byte UTF-8 form of U+2018 to U+201B. The i + 2 < size test keeps the reads
  // inside the text, so an incomplete sequence at the end is copied as it is.
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' && text[i + 2] >= '\x98' &&
      text[i + 2] <= '\x9B') {
    length = 3;
    return true;
  }
  return false;
}

// Doubles every quote character that powershell_quote_at finds, which is how a single-quoted
// PowerShell string holds a literal quote: it's becomes it''s. A typographic quote is doubled as
// its own three bytes.
std::string powershell_single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // i advances by length, which is 1 for an ordinary byte and 3 for a typographic quote, so a
  // multi-byte quote is never split.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (powershell_quote_at(text, i, length)) {
      out.append(text.substr(i, length));
      out.append(text.substr(i, length));
    } else {
      out += text[i];
    }
    i += length;
  }
  return out;
}

// Both outputs are discarded, so a helper's messages never reach this process's terminal, and the
// child is not waited for.
Status spawn_quietly(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = OutputMode::Discard;
  options.stderr_mode = OutputMode::Discard;
  return spawn_detached(options);
}

}  // namespace

Result<nlohmann::json> get_home_dir() { return nlohmann::json(utf8_lossy(os::home_dir().native())); }

Result<nlohmann::json> get_host_os_cmd() { return nlohmann::json(os::kHostOs); }

Result<nlohmann::json> get_local_hostname_cmd() {
  auto name = os::host_name();
  // A failure to read the host name passes its message on unchanged.
  if (!name) return fail(name.error());
  return nlohmann::json(utf8_lossy(*name));
}

Status start_workspace_window(std::string_view workspace, const ExecutableLocator& locate) {
  const auto executable = locate();
  // An empty path from the locator means the executable was not found, and nothing is started.
  if (executable.empty()) return fail(kExecutablePathError);
  ProcessOptions options;
  options.argv = {executable.string()};
  // The workspace reaches the new copy only through its environment, since argv holds just the
  // executable.
  options.env[config::kWorkspaceVariable] = std::string(workspace);
  // Unlike spawn_quietly, the child shares this process's stdout and stderr.
  options.stdout_mode = OutputMode::Inherit;
  options.stderr_mode = OutputMode::Inherit;
  if (auto started = spawn_detached(options); !started) {
    return fail("Failed to launch new window: " + started.error());
  }
  return {};
}

Result<nlohmann::json> open_new_window(std::string_view workspace) {
  if (auto started = start_workspace_window(workspace, os::executable_path); !started) {
    return fail(started.error());
  }
  return nlohmann::json(true);
}

PinnedWorkspaceLauncher::PinnedWorkspaceLauncher(ExecutableLocator locate) : locate_(std::move(locate)) {}

Result<bool> PinnedWorkspaceLauncher::launch(const std::vector<std::string>& pinned,
                                             std::string_view workspace_root) {
  // This is checked before the flag, so a copy with a workspace override returns false without
  // marking the launch as done.
  if (config::workspace_override_active()) return false;
  // The path is checked before launched_ is set, so a failed lookup leaves the launch available
  // for a later call.
  if (locate_().empty()) return fail(kExecutablePathError);
  // exchange sets the flag and returns its old value in one atomic step, so of two concurrent
  // calls only one gets past.
  if (launched_.exchange(true)) return false;
  for (const auto& workspace : pinned) {
    // Skips empty entries and the workspace this copy already shows. For example, pinned {"",
    // "/a", "/b"} with root "/a" starts only "/b".
    if (workspace.empty() || workspace == workspace_root) continue;
    // One workspace that cannot start does not keep the others closed.
    if (auto started = start_workspace_window(workspace, locate_); !started) {
      log::warn("workspaces", "pinned workspace {} not opened: {}", workspace, started.error());
    }
  }
  return true;
}

Result<nlohmann::json> send_notification(std::string_view title, std::string_view body) {
  if (find_program("notify-send")) {
    // A notification is a courtesy: one that cannot be shown is no error.
    // "--" keeps a title that starts with "-" from being read as an option.
    (void)spawn_quietly({"notify-send", "--expire-time=" + std::to_string(kNotificationMillis), "--",
                         std::string(title), std::string(body)});
  } else if (find_program("powershell.exe")) {
    (void)spawn_quietly({"powershell.exe", "-WindowStyle", "Hidden", "-Command", notification_script(title, body)});
  }
  // Answers null whichever branch ran, including when neither helper is found.
  return nlohmann::json(nullptr);
}

// Both texts sit inside '...' literals, where quote characters are the only ones that need
// escaping. The script sleeps six seconds after showing the balloon for kNotificationMillis, and
// only then disposes the icon.
std::string notification_script(std::string_view title, std::string_view body) {
  return "Add-Type -AssemblyName System.Windows.Forms; $n = New-Object System.Windows.Forms.NotifyIcon; "
         "$n.Icon = [System.Drawing.SystemIcons]::Information; $n.BalloonTipTitle = '" +
         powershell_single_quoted(title) + "'; $n.BalloonTipText = '" + powershell_single_quoted(body) +
         "'; $n.Visible = $true; $n.ShowBalloonTip(" + std::to_string(kNotificationMillis) +
         "); Start-Sleep -Seconds 6; $n.Dispose()";
}

}  // namespace korvanel::settings
