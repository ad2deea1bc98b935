/*
 * Acts on terminals looked up by id in the AppState's registry, mostly inside one hold of the
 * terminal's lock through with_state. The pump appends output chunks to the history and fans them
 * out to live subscribers. Readers acknowledge chunks, fetch what follows a seq, snapshot the
 * retained tail, or subscribe with a replay. Where possible, encoding happens after the lock is
 * released, from plans or tails taken under it. Lookups fail with kTerminalNotFound, and
 * operations that need a live terminal fail with kTerminalExited.
 */
#include "pty/operations.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "app/remote_messages.hpp"
#include "base/clock.hpp"

namespace korvanel::pty {
namespace {

Result<std::shared_ptr<PtyTerminal>> find_terminal(app::AppState& state, std::string_view id) {
  auto terminal = terminal_registry(state)->find(id);
  // The registry's find gives null for an unknown id.
  if (!terminal) return fail(std::string(kTerminalNotFound));
  return terminal;
}

// The exited flag is read in a short hold of the lock of its own; write_terminal relies on this
// check, while resize_terminal rechecks inside its own hold.
Result<std::shared_ptr<PtyTerminal>> find_running_terminal(app::AppState& state, std::string_view id) {
  auto terminal = find_terminal(state, id);
  if (!terminal) return terminal;
  const bool exited = (*terminal)->with_state([](TerminalOutputState& s) { return s.exited; });
  if (exited) return fail(std::string(kTerminalExited));
  return terminal;
}

}  // namespace

Status write_terminal(app::AppState& state, std::string_view id, std::string_view bytes) {
  auto terminal = find_running_terminal(state, id);
  if (!terminal) return fail(terminal.error());
  return (*terminal)->write_input(bytes);
}

Status resize_terminal(app::AppState& state, std::string_view id, std::uint16_t rows, std::uint16_t cols) {
  auto terminal = find_terminal(state, id);
  if (!terminal) return fail(terminal.error());
  PtyTerminal& t = **terminal;
  // The check, the pty resize and the stored size share one hold, so two resizes cannot
  // interleave, and s.size changes only after the master's resize succeeds.
  return t.with_state([&](TerminalOutputState& s) -> Status {
    if (s.exited) return fail(std::string(kTerminalExited));
    const os::PtySize size{rows, cols};
    if (auto resized = t.master()->resize(size); !resized) return resized;
    s.size = size;
    return {};
  });
}

void kill_terminal(app::AppState& state, std::string_view id) {
  const auto registry = terminal_registry(state);
  // Removing first means a second kill of the same id finds nothing, returns early and emits no
  // second "pty-destroyed".
  auto terminal = registry->remove(id);
  if (!terminal) return;
  // The ending runs detached, so the caller does not wait out the hang-up grace.
  end_terminal(terminal, registry->timings().hangup_grace).detach();
  json::Json payload = json::Json::object();
  payload["id"] = std::string(id);
  state.emit("pty-destroyed", json::dump_compact(payload));
  state.publish_remote_event(app::proxy_event_text("pty-destroyed", payload));
}

void kill_all_terminals(app::AppState& state) {
  const auto registry = terminal_registry(state);
  const auto grace = registry->timings().hangup_grace;
  std::vector<std::thread> endings;
  // Every ending is started before any is joined, so the waits overlap: about one grace in total
  // rather than one per terminal.
  for (auto& terminal : registry->take_all()) endings.push_back(end_terminal(terminal, grace));
  for (auto& ending : endings) ending.join();
}

std::vector<TerminalSummary> running_terminals(app::AppState& state) {
  std::vector<TerminalSummary> out;
  for (const auto& terminal : terminal_registry(state)->all()) {
    // Exited terminals are skipped here but stay registered until they are killed.
    if (!terminal->with_state([](TerminalOutputState& s) { return s.exited; })) out.push_back(terminal->summary());
  }
  return out;
}

PublishedOutput append_terminal_output(PtyTerminal& terminal, std::string_view bytes) {
  // Encoded once, outside the lock; every live subscriber shares the event.
  return append_terminal_output(terminal, std::string(bytes), encode_output_base64(bytes));
}

// `base64` must be the encoding of `bytes`, because subscribers receive it as that chunk's data.
PublishedOutput append_terminal_output(PtyTerminal& terminal, std::string bytes, std::string base64) {
  auto chunk = std::make_shared<OutputChunk>(OutputChunk{std::move(bytes), 0});
  PublishedOutput out;
  out.encoded = std::move(base64);
  terminal.with_state([&](TerminalOutputState& s) {
    // For a removed terminal nothing is stored or sent: seq stays 0 and `encoded` keeps the
    // base64.
    if (s.removed) return;
    out.seq = s.history.append(std::move(chunk));
    if (s.output_events.receiver_count() > 0) {
      // The channel's send is given the base64 length as this event's weight.
      const std::size_t weight = out.encoded.size();
      out.event = std::make_shared<const RemoteTerminalEvent>(
          RemoteTerminalEvent{RemoteTerminalEvent::Output{std::move(out.encoded), out.seq}});
      // The moved-from string is cleared so that base64() reads from the event.
      out.encoded.clear();
      s.output_events.send_shared(out.event, weight);
    }
  });
  return out;
}

Result<TerminalOutputStatus> ack_terminal_output(app::AppState& state, std::string_view id, std::uint64_t seq) {
  auto terminal = find_terminal(state, id);
  if (!terminal) return fail(terminal.error());
  // The clock is read before the lock is taken.
  const std::uint64_t now = now_ms();
  return (*terminal)->with_state([&](TerminalOutputState& s) { return s.history.acknowledge(seq, now); });
}

Result<TerminalOutputRecovery> terminal_output_since(app::AppState& state, std::string_view id,
                                                     std::uint64_t after_seq) {
  auto terminal = find_terminal(state, id);
  if (!terminal) return fail(terminal.error());
  // Chunks are immutable: the lock is held only to take references to them,
  // the encoding happens after it is released.
  const CatchUpPlan plan =
      (*terminal)->with_state([&](TerminalOutputState& s) { return s.history.plan_since(after_seq); });
  return plan.encode();
}

Result<TerminalSnapshot> terminal_output_snapshot(app::AppState& state, std::string_view id) {
  auto terminal = find_terminal(state, id);
  if (!terminal) return fail(terminal.error());
  const RetainedTail tail = (*terminal)->with_state([](TerminalOutputState& s) { return s.history.retained(); });
  return TerminalSnapshot{tail.bytes(), tail.seq};
}

Result<TerminalOutputSubscription> subscribe_terminal_output(app::AppState& state, std::string_view id,
                                                             OutputReplay replay, std::uint64_t after_seq) {
  auto terminal = find_terminal(state, id);
  if (!terminal) return fail(terminal.error());
  TerminalOutputSubscription out;
  std::optional<CatchUpPlan> plan;
  (*terminal)->with_state([&](TerminalOutputState& s) {
    out.receiver = s.output_events.subscribe();
    out.latest_seq = s.history.latest_seq();
    out.exited = s.exited;
    out.exit_code = s.exit_code;
    // Since plans a delta from `after_seq`, Retained plans the whole retained tail up to the
    // latest seq, and None leaves plan empty so `replay` stays unset.
    if (replay == OutputReplay::Since) {
      plan = s.history.plan_since(after_seq);
    } else if (replay == OutputReplay::Retained) {
      plan.emplace();
      plan->last_seq = s.history.latest_seq();
      plan->tail = s.history.retained();
    }
  });
  // Encoding runs after the lock is released, from the references the plan took under it.
  if (plan) out.replay = plan->encode();
  return out;
}

}  // namespace korvanel::pty
