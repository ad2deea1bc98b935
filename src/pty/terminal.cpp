/*
 * Implements a terminal's input queue and its end, and the registry's map of terminals.
 * write_input hands bytes straight to the pseudo terminal master when nothing waits and queues the
 * rest. flush_input, run by the pump, drains that queue, and cancel stops the pump and wakes it.
 * Each registry method holds the mutex only for its map work. end_terminal marks the terminal
 * removed, cancels it and returns a thread that ends its session.
 */
#include "pty/terminal.hpp"

#include <thread>

#include "app/app_state.hpp"

namespace korvanel::pty {
namespace {

// Input already passed on is dropped from the queue's front in one go once
// it is this large, not byte by byte.
constexpr std::size_t kCompactInputAfter = 64u << 10;

}  // namespace

json::Json running_terminal_to_json(const TerminalSummary& summary) {
  return json::to_generic(json::write_record(summary));
}

PtyTerminal::PtyTerminal(TerminalSummary summary, os::PtySession session)
    : summary_(std::move(summary)), master_(std::move(session.master)), child_(std::move(session.child)) {}

PtyTerminal::~PtyTerminal() {
  // A terminal dropped without being ended (its pump never started) must
  // not leave its processes running.
  if (!cancelled() && child_ && !child_->reaped()) {
    // The thread holds its own copy of the child pointer, so the processes are ended after this
    // object is gone. No foreground group is passed, and the default hang-up grace is used.
    std::thread([child = child_] { os::end_pty_session(*child, std::nullopt, TerminalTimings{}.hangup_grace); })
        .detach();
  }
}

Status PtyTerminal::write_input(std::string_view bytes) {
  std::lock_guard lock(input_mutex_);
  const std::size_t waiting = pending_input_.size() - pending_offset_;
  // The check counts the new bytes too, and a write that would pass the limit is refused whole:
  // nothing of it is queued.
  if (waiting + bytes.size() > kMaxPendingInput) {
    return fail("The terminal is not taking input: its program is not reading");
  }
  // Bytes go straight to the terminal only when the queue is empty; otherwise they are appended
  // behind what waits, which keeps them in order. A write that takes 0 bytes stops the loop, and
  // the rest is queued.
  if (waiting == 0) {
    while (!bytes.empty()) {
      auto taken = master_->write_some(bytes);
      if (!taken) return fail("Failed to write to the terminal: " + taken.error());
      if (*taken == 0) break;
      bytes.remove_prefix(*taken);
    }
    if (bytes.empty()) return {};
  }
  pending_input_.append(bytes);
  // The release store pairs with the acquire load in input_pending(), so the pump, once woken,
  // sees the appended bytes.
  input_pending_.store(true, std::memory_order_release);
  master_->wake();
  return {};
}

void PtyTerminal::flush_input() {
  std::lock_guard lock(input_mutex_);
  while (pending_offset_ < pending_input_.size()) {
    auto taken = master_->write_some(std::string_view(pending_input_).substr(pending_offset_));
    if (!taken) {
      // The terminal is gone (its output ends next); the input has nowhere to go.
      pending_offset_ = pending_input_.size();
      break;
    }
    if (*taken == 0) break;
    pending_offset_ += *taken;
  }
  // Once the queue is drained it is reset and the flag cleared. Otherwise the front is erased only
  // after at least 64 KiB have been passed on, so small writes do not shift the buffer each time.
  if (pending_offset_ == pending_input_.size()) {
    pending_input_.clear();
    pending_offset_ = 0;
    input_pending_.store(false, std::memory_order_release);
  } else if (pending_offset_ >= kCompactInputAfter) {
    pending_input_.erase(0, pending_offset_);
    pending_offset_ = 0;
  }
}

void PtyTerminal::cancel() {
  cancelled_.store(true, std::memory_order_release);
  master_->wake();
}

TerminalRegistry::~TerminalRegistry() {
  // Every terminal is taken out first, and each ending thread is detached rather than joined.
  for (auto& terminal : take_all()) end_terminal(terminal, timings_.hangup_grace).detach();
}

std::shared_ptr<PtyTerminal> TerminalRegistry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = terminals_.find(std::string(id));
  return it == terminals_.end() ? nullptr : it->second;
}

void TerminalRegistry::insert(std::shared_ptr<PtyTerminal> terminal) {
  std::lock_guard lock(mutex_);
  // An entry with the same id is replaced.
  terminals_[terminal->id()] = std::move(terminal);
}

std::shared_ptr<PtyTerminal> TerminalRegistry::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = terminals_.find(std::string(id));
  if (it == terminals_.end()) return nullptr;
  auto terminal = std::move(it->second);
  terminals_.erase(it);
  return terminal;
}

std::vector<std::shared_ptr<PtyTerminal>> TerminalRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<PtyTerminal>> out;
  out.reserve(terminals_.size());
  for (const auto& [id, terminal] : terminals_) out.push_back(terminal);
  return out;
}

std::vector<std::shared_ptr<PtyTerminal>> TerminalRegistry::take_all() {
  std::unordered_map<std::string, std::shared_ptr<PtyTerminal>> taken;
  {
    std::lock_guard lock(mutex_);
    // The map is swapped out under the lock, so the caller ends the terminals without holding it.
    taken.swap(terminals_);
  }
  std::vector<std::shared_ptr<PtyTerminal>> out;
  out.reserve(taken.size());
  for (auto& [id, terminal] : taken) out.push_back(std::move(terminal));
  return out;
}

std::size_t TerminalRegistry::size() const {
  std::lock_guard lock(mutex_);
  return terminals_.size();
}

TerminalTimings TerminalRegistry::timings() const {
  std::lock_guard lock(mutex_);
  return timings_;
}

void TerminalRegistry::set_timings(TerminalTimings timings) {
  std::lock_guard lock(mutex_);
  timings_ = timings;
}

std::shared_ptr<TerminalRegistry> terminal_registry(app::AppState& state) {
  // The registry is created on first use while the state's own guard is held, so two callers get
  // the same one.
  return state.terminals.with([](std::shared_ptr<TerminalRegistry>& registry) {
    if (!registry) registry = std::make_shared<TerminalRegistry>();
    return registry;
  });
}

std::thread end_terminal(const std::shared_ptr<PtyTerminal>& terminal, std::chrono::milliseconds grace) {
  // The removed flag makes sure the Exit event is sent only once, and the pump checks the same
  // flag before recording an exit.
  terminal->with_state([](TerminalOutputState& s) {
    if (s.removed) return;
    s.removed = true;
    s.output_events.send(RemoteTerminalEvent{RemoteTerminalEvent::Exit{}});
  });
  // Taken while the terminal is still open: the program in front (an agent
  // run by the shell) has a process group of its own.
  const auto foreground = terminal->master()->foreground_group();
  // The pump is cancelled only after the foreground group has been read.
  terminal->cancel();
  return std::thread([child = terminal->child(), foreground, grace] {
    os::end_pty_session(*child, foreground, grace);
  });
}

}  // namespace korvanel::pty
