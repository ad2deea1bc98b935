#pragma once
// Starting terminals: the user's shell on a new pseudo terminal, optionally
// running an agent's command line first and staying interactive after it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/pty.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::pty {

// The shell command of a terminal. An empty command line gives a plain
// interactive shell; otherwise the shell runs the line as it is (no
// trimming, no quoting: it is shell text) and then carries on as an
// interactive shell, so the prompt comes back when the agent ends.
os::PtyCommand shell_pty_command(const std::string& command);

// First whitespace-separated word of the command line, or "Terminal".
std::string terminal_name(std::string_view command);

// The agent session a command line resumes ("--resume <id>" anywhere, or
// "resume <id>" after the first word), when there is one.
std::optional<std::string> session_id_of_command(std::string_view command);

// Starts a terminal in `cwd` (the home folder when empty) and answers its
// id. With `announce`, the page and the remote viewers are told of it
// ("pty-created"). A folder or program that cannot be used fails here with
// its reason: nothing is registered and no id is used.
Result<std::string> spawn_terminal(const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                                   const std::string& command, bool announce);
// The same for terminals that a remote viewer opens: no "pty-created".
Result<std::string> spawn_terminal_for_proxy(const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                                             const std::string& command);

}  // namespace korvanel::pty
