#pragma once
// One terminal of the program and the registry of all of them.
//
// Locking: the registry's mutex guards only the map from id to terminal and
// is held for a lookup, an insertion or a removal, never across I/O. Each
// terminal has its own state mutex (output history, live channel, size,
// exit) and its own input mutex (the queue of keyboard input not yet taken
// by the terminal), so a program that stops reading its input, or a burst of
// output on one terminal, never holds up another terminal or a command.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channels.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "os/pty.hpp"
#include "pty/output_history.hpp"
#include "pty/stream_messages.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::pty {

// Capacity of each terminal's live channel, in events, and in bytes of the
// events' base64 text (what 256 reads of 4 KiB take): large chunks of fast
// output keep no more alive than many small ones.
inline constexpr std::size_t kLiveChannelCapacity = 256;
inline constexpr std::size_t kLiveChannelBytes = 3u << 19;
// Keyboard input waiting for a program that does not read it; beyond this a
// write is refused rather than buffered without bound.
inline constexpr std::size_t kMaxPendingInput = 8u << 20;

using OutputEvents = Broadcast<RemoteTerminalEvent>;

// The item of the running-terminal list, in the local and remote answers
// alike.
struct TerminalSummary {
  static constexpr std::string_view kRecordName = "TerminalSummary";

  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  std::uint64_t created_at = 0;

  template <class V>
  void fields(V& v) {
    v.required("id", id);
    v.required("name", name);
    v.required("cwd", cwd);
    v.required("command", command);
    v.required("createdAt", created_at);
  }
};
json::Json running_terminal_to_json(const TerminalSummary& summary);

// Everything a terminal's state mutex guards.
struct TerminalOutputState {
  OutputHistory history;
  os::PtySize size;
  bool exited = false;
  std::optional<std::uint32_t> exit_code;
  // Set when the terminal leaves the registry; later reads are not kept.
  bool removed = false;
  OutputEvents output_events{kLiveChannelCapacity, kLiveChannelBytes};
};

class PtyTerminal {
 public:
  PtyTerminal(TerminalSummary summary, os::PtySession session);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  const TerminalSummary& summary() const { return summary_; }
  const std::string& id() const { return summary_.id; }
  const std::shared_ptr<os::PtyMaster>& master() const { return master_; }
  const std::shared_ptr<os::PtyChild>& child() const { return child_; }

  // Runs `f(TerminalOutputState&)` under the terminal's state mutex.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }

  // Hands keyboard input to the terminal without ever blocking: what the
  // terminal cannot take now waits, in order, for the output pump to pass it
  // on when the terminal can.
  Status write_input(std::string_view bytes);
  bool input_pending() const { return input_pending_.load(std::memory_order_acquire); }
  // Passes on what waits; called by the pump when the terminal can take it.
  void flush_input();

  // Tells the output pump to stop reading.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  TerminalSummary summary_;
  std::shared_ptr<os::PtyMaster> master_;
  std::shared_ptr<os::PtyChild> child_;

  std::mutex state_mutex_;
  TerminalOutputState state_;

  std::mutex input_mutex_;
  std::string pending_input_;
  std::size_t pending_offset_ = 0;
  std::atomic<bool> input_pending_{false};

  std::atomic<bool> cancelled_{false};
};

// Intervals of a terminal's end, named so that tests can shorten them.
struct TerminalTimings {
  // Between the hang-up of a killed terminal's processes and the kill of
  // those still running.
  std::chrono::milliseconds hangup_grace{1500};
  // How long the end of output waits for the program's exit status.
  std::chrono::milliseconds exit_status_wait{3000};
};

class TerminalRegistry {
 public:
  TerminalRegistry() = default;
  // Ends every terminal still registered (the program is going away).
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  std::shared_ptr<PtyTerminal> find(std::string_view id) const;
  void insert(std::shared_ptr<PtyTerminal> terminal);
  std::shared_ptr<PtyTerminal> remove(std::string_view id);
  std::vector<std::shared_ptr<PtyTerminal>> all() const;
  std::vector<std::shared_ptr<PtyTerminal>> take_all();
  std::size_t size() const;

  TerminalTimings timings() const;
  void set_timings(TerminalTimings timings);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<PtyTerminal>> terminals_;
  TerminalTimings timings_;
};

// The state's registry, made on first use.
std::shared_ptr<TerminalRegistry> terminal_registry(app::AppState& state);

// Marks a terminal that has left the registry, tells its live channel that
// it has ended and stops its pump. The thread returned hangs up the
// terminal's processes, kills what outlives `grace` and reaps them: the
// caller joins it or lets it go.
std::thread end_terminal(const std::shared_ptr<PtyTerminal>& terminal, std::chrono::milliseconds grace);

}  // namespace korvanel::pty
