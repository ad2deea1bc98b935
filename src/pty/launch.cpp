/*
 * Starts terminals and derives their display name and resumed session id from the command line.
 * spawn_terminal builds the shell command and starts it on a new pty. It then registers a
 * PtyTerminal under a fresh id, optionally announces it, and detaches a thread running
 * pty_output_pump. If that thread cannot start, the terminal is removed and ended again. The word
 * helpers split only on ASCII whitespace and do no shell parsing, so quotes do not group words.
 */
#include "pty/launch.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/remote_messages.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "os/paths.hpp"
#include "pty/pump.hpp"
#include "pty/terminal.hpp"

namespace korvanel::pty {
namespace {

// Matches the six C-locale whitespace characters without consulting any locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into `text`, so the caller must keep it alive. For example, "  claude
// --resume x" gives ["claude", "--resume", "x"], and "'a b'" gives two words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Removes every leading and trailing copy of `quote`, not just one pair: "''id''" becomes "id",
// and a word made only of quotes becomes empty.
std::string_view strip_all(std::string_view word, char quote) {
  while (!word.empty() && word.front() == quote) word.remove_prefix(1);
  while (!word.empty() && word.back() == quote) word.remove_suffix(1);
  return word;
}

}  // namespace

os::PtyCommand shell_pty_command(const std::string& command) {
  const std::string shell = os::user_shell();
  // With an empty command the shell gets no arguments at all.
  os::PtyCommand out = os::new_pty_command(shell);
  if (!command.empty()) {
    // A new line, not "; ", ends the agent's line, so that a trailing comment
    // or "&" in it cannot swallow what follows. `exec` then swaps the
    // finished script for a fresh interactive shell.
    const std::vector<std::string> args = {"-i", "-c", command + "\nexec " + os::posix_quote(shell)};
    os::add_pty_command_args(out, args);
  }
  // These variables are set whether or not a command line was given.
  os::set_pty_command_env(out, "TERM", "xterm-256color");
  os::set_pty_command_env(out, "PYTHONIOENCODING", "utf-8");
  // Present and empty: an agent started here must not take itself for one
  // running inside another agent's session.
  os::set_pty_command_env(out, "CLAUDECODE", "");
  return out;
}

std::string terminal_name(std::string_view command) {
  const auto words = words_of(command);
  // For example, "claude --resume abc" gives "claude", while an empty or whitespace-only line
  // gives "Terminal".
  return words.empty() ? std::string("Terminal") : std::string(words.front());
}

std::optional<std::string> session_id_of_command(std::string_view command) {
  const auto words = words_of(command);
  // The bound i + 1 < size means the last word is never checked, since no id could follow it.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    // A first word of "resume" is the program itself, not a subcommand; "x resume abc" qualifies,
    // "resume abc" does not.
    const bool qualifies = words[i] == "--resume" || (words[i] == "resume" && i != 0);
    if (!qualifies) continue;
    // Single quotes are stripped first, then double quotes. For example, '"abc"' (a double-quoted
    // id inside single quotes) becomes "abc" and then abc.
    const std::string_view id = strip_all(strip_all(words[i + 1], '\''), '"');
    // A following word that starts with '-' is treated as another flag, so the search moves on;
    // "--resume --verbose" gives nothing.
    if (!id.empty() && id.front() != '-') return std::string(id);
  }
  return std::nullopt;
}

Result<std::string> spawn_terminal(const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                                   const std::string& command, bool announce) {
  const auto registry = terminal_registry(*state);
  os::PtyCommand launch = shell_pty_command(command);
  // The home folder is used only for the launch; summary.cwd below keeps the caller's value, even
  // when it is empty.
  os::set_pty_command_cwd(launch, cwd.empty() ? os::home_dir().string() : cwd);
  const os::PtySize size;
  auto session = os::start_on_pty(launch, size);
  // A failed start returns before next_terminal_id, so no id is used and nothing is registered.
  if (!session) return fail(session.error());

  TerminalSummary summary;
  summary.id = state->next_terminal_id();
  summary.name = terminal_name(command);
  summary.cwd = cwd;
  summary.command = command;
  summary.created_at = now_ms();
  auto terminal = std::make_shared<PtyTerminal>(summary, std::move(*session));
  // The starting size is stored before insert, so no lookup can see the terminal without it.
  terminal->with_state([&](TerminalOutputState& s) { s.size = size; });
  registry->insert(terminal);

  if (announce) {
    json::Json payload = json::Json::object();
    payload["id"] = summary.id;
    payload["name"] = summary.name;
    payload["cwd"] = summary.cwd;
    payload["command"] = summary.command;
    const auto session_id = session_id_of_command(command);
    payload["sessionId"] = session_id ? json::Json(*session_id) : json::Json(nullptr);
    // The page gets the compact JSON text; remote viewers get the same payload wrapped as a proxy
    // event.
    state->emit("pty-created", json::dump_compact(payload));
    state->publish_remote_event(app::proxy_event_text("pty-created", std::move(payload)));
  }

  const auto timings = registry->timings();
  try {
    // The pump holds only a weak_ptr to the state, so the detached thread does not keep AppState
    // alive; the shared terminal pointer keeps the terminal alive while it reads.
    std::thread(pty_output_pump, terminal, std::weak_ptr<app::AppState>(state), timings.exit_status_wait).detach();
  } catch (const std::system_error& e) {
    registry->remove(summary.id);
    end_terminal(terminal, timings.hangup_grace).detach();
    return fail(std::string("Failed to start the terminal's output reader: ") + e.what());
  }
  return summary.id;
}

Result<std::string> spawn_terminal_for_proxy(const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                                             const std::string& command) {
  return spawn_terminal(state, cwd, command, false);
}

}  // namespace korvanel::pty
