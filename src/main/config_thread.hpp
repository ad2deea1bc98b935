#pragma once
// The generated application configuration is a deep tree of nested values
// built in one go; it is built on a thread of its own with a large stack so
// the depth can never exhaust the main thread's.
#include <cstddef>
#include <functional>
#include <string>

namespace korvanel::entry {

inline constexpr std::size_t kConfigurationStackBytes = 8'388'608;  // 8 MiB

struct LargeStackRun {
  enum class Outcome { Completed, ThreadUnavailable, Panicked };
  Outcome outcome = Outcome::Completed;
  // What the work threw, when it threw.
  std::string panic_message;
};

// Runs `work` on a new thread with `stack_bytes` of stack and waits for it.
LargeStackRun run_on_large_stack(const std::function<void()>& work,
                                 std::size_t stack_bytes = kConfigurationStackBytes);

}  // namespace korvanel::entry
