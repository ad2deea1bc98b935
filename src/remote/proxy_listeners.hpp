#pragma once
// The terminal listeners of one bridge connection, without the network in
// sight (the connection's writer drives them; tests drive them directly).
//
// A listener is pulled: the writer asks it for its next message only when
// the socket has taken the one before, so terminal output never piles up in
// front of a slow browser. What it cannot take stays in the terminal's live
// channel; when the channel has dropped events for this listener it catches
// up in place from the last sequence number it handed out (the chunks after
// it, or a snapshot when they are gone) and goes on listening, so the
// browser's view is neither frozen nor given a chunk twice.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pty/operations.hpp"
#include "pty/terminal.hpp"
#include "remote/proxy_messages.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::remote {

class TerminalListener {
 public:
  struct Step {
    enum class Kind { Message, Wait, Ended };
    Kind kind = Kind::Wait;
    std::string text;  // the event message, for Message
  };

  // How a message for the viewer is written from the event name and its
  // payload; the bridge socket's event message unless the caller (the relay,
  // which wraps it for one client) gives its own.
  using MessageBuilder = std::function<std::string(const std::string& event, json::Json payload)>;

  // Starts the listener of a "pty-data-<id>" or "pty-exit-<id>" event: the
  // history it replays first (the chunks after `afterSeq`, or the retained
  // output) and its live subscription, taken in one hold of the terminal's
  // lock. Nothing for another name or an unknown terminal.
  static std::optional<TerminalListener> start(app::AppState& state, const std::string& event_name,
                                               const ListenOptions& options, MessageBuilder build = {});

  // The next message for the browser; Wait when there is none yet (the waker
  // tells when to ask again), Ended when the listener is done. `state` is
  // for a catch-up (null when the application is going away).
  Step next(app::AppState* state);

  // Called from the terminal's output thread when there is something new; it
  // must only schedule work.
  void set_waker(std::function<void()> waker);

  const std::string& event_name() const { return event_; }
  // The sequence number of the last chunk handed out (or replayed).
  std::uint64_t last_seq() const { return last_seq_; }

 private:
  TerminalListener(std::string event_name, std::string term_id, bool data, MessageBuilder build);
  std::string message(json::Json payload) const;

  void take(pty::TerminalOutputSubscription subscription, bool at_start);
  void replay(pty::TerminalOutputRecovery recovery);
  void queue_data(std::string data, std::optional<std::uint64_t> seq, bool snapshot);
  void queue_exit();
  bool catch_up(app::AppState* state);

  std::string event_;
  std::string term_id_;
  bool data_ = false;
  MessageBuilder build_;
  pty::OutputEvents::Receiver receiver_;
  std::function<void()> waker_;
  std::deque<std::string> pending_;
  std::uint64_t last_seq_ = 0;
  // The terminal has ended: once `pending_` is out, so is the listener.
  bool finished_ = false;
};

}  // namespace korvanel::remote
