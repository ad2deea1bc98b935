#pragma once
// What the rest of the program does with terminals, addressed by id: the
// desktop commands, the remote terminal socket and command dispatcher, the
// relay host and the shell's tray and exit handling all come through here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pty/terminal.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::pty {

inline constexpr std::string_view kTerminalNotFound = "Terminal not found";
inline constexpr std::string_view kTerminalExited = "Terminal exited";

// Keyboard input; never blocks (see PtyTerminal::write_input).
Status write_terminal(app::AppState& state, std::string_view id, std::string_view bytes);
// Resizes the terminal; the new size is kept only when the resize worked.
Status resize_terminal(app::AppState& state, std::string_view id, std::uint16_t rows, std::uint16_t cols);
// Removes the terminal; its live channel gets an "exit" without code, the
// page and remote viewers get "pty-destroyed". Its processes are hung up and
// reaped off every lock. An unknown id does nothing.
void kill_terminal(app::AppState& state, std::string_view id);
// The exit clean-up: ends every terminal and empties the registry, waiting
// (about one hang-up grace) until their processes are gone.
void kill_all_terminals(app::AppState& state);
// The terminals whose output has not ended, in no particular order.
std::vector<TerminalSummary> running_terminals(app::AppState& state);

// One chunk of output as the pump publishes it: kept in the history and,
// when anyone listens, sent on the live channel, in one hold of the
// terminal's lock (the base64 is made before it). `seq` is 0 once the
// terminal has been removed.
struct PublishedOutput {
  std::uint64_t seq = 0;
  std::shared_ptr<const RemoteTerminalEvent> event;  // null when no one listens
  std::string encoded;                               // the base64 when there is no event

  const std::string& base64() const {
    return event ? std::get<RemoteTerminalEvent::Output>(event->value).data : encoded;
  }
};
PublishedOutput append_terminal_output(PtyTerminal& terminal, std::string_view bytes);
// The same with the base64 of `bytes` already made.
PublishedOutput append_terminal_output(PtyTerminal& terminal, std::string bytes, std::string base64);

Result<TerminalOutputStatus> ack_terminal_output(app::AppState& state, std::string_view id, std::uint64_t seq);
Result<TerminalOutputRecovery> terminal_output_since(app::AppState& state, std::string_view id,
                                                     std::uint64_t after_seq);
// The retained output (raw bytes, at most the newest 2 MiB) and the seq of
// its last chunk.
struct TerminalSnapshot {
  std::string data;
  std::uint64_t seq = 0;
};
Result<TerminalSnapshot> terminal_output_snapshot(app::AppState& state, std::string_view id);

// A viewer's subscription to a terminal's live channel, taken in the same
// hold of the terminal's lock as the history it replays first, so that every
// chunk reaches it exactly once: those up to `latest_seq` in the replay, the
// rest live. A viewer that falls more than the channel's capacity behind is
// told so (Lagged) and catches up with terminal_output_since from the last
// seq it drew, skipping live events it then already has. The pump sends
// while it holds the terminal's lock: a waker set on the receiver must only
// schedule work, never call back into these operations.
enum class OutputReplay {
  None,      // live events only
  Retained,  // a snapshot of the retained output (empty data before any output)
  Since,     // what follows `after_seq` (a delta, or a snapshot when it is gone)
};
struct TerminalOutputSubscription {
  OutputEvents::Receiver receiver;
  std::uint64_t latest_seq = 0;
  bool exited = false;
  std::optional<std::uint32_t> exit_code;
  std::optional<TerminalOutputRecovery> replay;
};
Result<TerminalOutputSubscription> subscribe_terminal_output(app::AppState& state, std::string_view id,
                                                             OutputReplay replay, std::uint64_t after_seq = 0);

}  // namespace korvanel::pty
