/*
 * Implements the pull-driven terminal listener. `start` picks data or exit mode from the event
 * name, subscribes with a replay choice and hands the subscription to `take`. `take` installs the
 * live receiver, queues replayed history into `pending_` and marks an already-ended terminal.
 * `next` drains `pending_` first, then the receiver; on Lagged it resubscribes from `last_seq_`
 * through `catch_up`, which reuses `take`, so history and live events join without a gap.
 * `last_seq_` is the one cursor shared by replay, live output and catch-up.
 */
#include "remote/proxy_listeners.hpp"

#include <utility>

namespace korvanel::remote {

namespace {

// Both prefixes have the same length; the terminal id is the rest.
static_assert(kTerminalDataPrefix.size() == kTerminalExitPrefix.size());

}  // namespace

TerminalListener::TerminalListener(std::string event_name, std::string term_id, bool data, MessageBuilder build)
    : event_(std::move(event_name)), term_id_(std::move(term_id)), data_(data), build_(std::move(build)) {}

std::string TerminalListener::message(json::Json payload) const {
  // With no builder given, the bridge socket's own event text is used.
  if (build_) return build_(event_, std::move(payload));
  return proxy_event_text(event_, std::move(payload));
}

std::optional<TerminalListener> TerminalListener::start(app::AppState& state, const std::string& event_name,
                                                        const ListenOptions& options, MessageBuilder build) {
  const bool data = event_name.starts_with(kTerminalDataPrefix);
  if (!data && !event_name.starts_with(kTerminalExitPrefix)) return std::nullopt;
  TerminalListener listener(event_name, event_name.substr(kTerminalDataPrefix.size()), data, std::move(build));

  pty::OutputReplay mode = pty::OutputReplay::None;
  // A data listener with `afterSeq` asks for the chunks after it, and one without asks for the
  // retained output. An exit listener asks for no replay at all.
  if (data) mode = options.after_seq ? pty::OutputReplay::Since : pty::OutputReplay::Retained;
  auto subscription = pty::subscribe_terminal_output(state, listener.term_id_, mode, options.after_seq.value_or(0));
  if (!subscription) return std::nullopt;

  // A terminal that has printed nothing yet has no screen to draw: its first
  // event is then its first chunk.
  if (mode == pty::OutputReplay::Retained) {
    // Retained mode is expected to give a present Snapshot replay; `std::get` would throw on a
    // Delta.
    const auto& snapshot = std::get<pty::TerminalOutputRecovery::Snapshot>(subscription->replay->value);
    if (snapshot.data.empty()) subscription->replay.reset();
  }
  listener.take(std::move(*subscription), /*at_start=*/true);
  return listener;
}

void TerminalListener::set_waker(std::function<void()> waker) {
  waker_ = std::move(waker);
  if (receiver_) receiver_.set_waker(waker_);
}

void TerminalListener::take(pty::TerminalOutputSubscription subscription, bool at_start) {
  receiver_ = std::move(subscription.receiver);
  if (waker_) receiver_.set_waker(waker_);
  // Only the first subscription takes `latest_seq`. On a catch-up the cursor stays put unless
  // `replay` moves it, so a chunk already handed out is not rewound.
  if (at_start) last_seq_ = subscription.latest_seq;
  // Exit listeners drop any replay: only the end matters to them.
  if (data_ && subscription.replay) replay(std::move(*subscription.replay));
  if (subscription.exited) {
    // The end is already behind the new subscription: its "exit" event will
    // not come on the live channel. Telling it here keeps a browser that
    // listens after a quick program has ended from waiting for ever.
    if (!data_) queue_exit();
    finished_ = true;
  }
}

void TerminalListener::replay(pty::TerminalOutputRecovery recovery) {
  if (auto* snapshot = std::get_if<pty::TerminalOutputRecovery::Snapshot>(&recovery.value)) {
    // A snapshot stands for all output up to its `seq`, so the cursor jumps there.
    last_seq_ = snapshot->seq;
    queue_data(std::move(snapshot->data), snapshot->seq, true);
    return;
  }
  auto& delta = std::get<pty::TerminalOutputRecovery::Delta>(recovery.value);
  for (auto& chunk : delta.chunks) queue_data(std::move(chunk.data), chunk.seq, false);
  // The cursor is set after the loop, so it ends at the delta's own `last_seq` even when no chunk
  // came.
  last_seq_ = delta.last_seq;
}

void TerminalListener::queue_data(std::string data, std::optional<std::uint64_t> seq, bool snapshot) {
  pending_.push_back(message(terminal_data_payload(std::move(data), seq, snapshot)));
}

// A null payload is the exit event's body.
void TerminalListener::queue_exit() { pending_.push_back(message(nullptr)); }

bool TerminalListener::catch_up(app::AppState* state) {
  if (state == nullptr) return false;
  // An exit listener's catch-up asks for no history; it needs only a fresh receiver and the
  // `exited` flag.
  const auto mode = data_ ? pty::OutputReplay::Since : pty::OutputReplay::None;
  auto subscription = pty::subscribe_terminal_output(*state, term_id_, mode, last_seq_);
  if (!subscription) return false;  // the terminal is gone
  take(std::move(*subscription), /*at_start=*/false);
  return true;
}

TerminalListener::Step TerminalListener::next(app::AppState* state) {
  using Kind = Step::Kind;
  // Events that yield no message are consumed and the loop reads again. These are output on an
  // exit listener and Exit on a data listener.
  for (;;) {
    if (!pending_.empty()) {
      Step step{Kind::Message, std::move(pending_.front())};
      pending_.pop_front();
      return step;
    }
    // Checked only after `pending_` is empty, so a queued exit or replay still goes out before
    // Ended.
    if (finished_) return {Kind::Ended, {}};
    auto received = receiver_.try_recv();
    if (auto* item = std::get_if<pty::OutputEvents::Item>(&received)) {
      const pty::RemoteTerminalEvent& event = **item;
      if (const auto* output = std::get_if<pty::RemoteTerminalEvent::Output>(&event.value)) {
        if (!data_) continue;
        // The cursor advances before the chunk is returned, so a later catch-up starts just after
        // it.
        last_seq_ = output->seq;
        return {Kind::Message, message(terminal_data_payload(output->data, output->seq, false))};
      }
      if (std::holds_alternative<pty::RemoteTerminalEvent::Exit>(event.value)) {
        finished_ = true;
        if (!data_) queue_exit();
      }
      continue;
    }
    if (std::holds_alternative<Lagged>(received)) {
      // If resubscribing fails (no state, or the terminal is gone), the listener ends rather than
      // staying stuck on Lagged.
      if (!catch_up(state)) return {Kind::Ended, {}};
      continue;
    }
    if (std::holds_alternative<Closed>(received)) return {Kind::Ended, {}};
    // The channel is open but empty: the waker will signal when to ask again.
    return {Kind::Wait, {}};
  }
}

}  // namespace korvanel::remote
