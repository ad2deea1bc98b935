#pragma once
// The one clock of the program: milliseconds since the Unix epoch.
#include <chrono>
#include <cstdint>
#include <functional>

namespace korvanel {

// Milliseconds since 1970-01-01 00:00 UTC, sub-millisecond parts dropped;
// 0 when the clock reads a time before 1970.
std::uint64_t now_ms();

// The same conversion for any time point (used by now_ms and by tests).
std::uint64_t to_unix_ms(std::chrono::system_clock::time_point t);

// Replaces the system clock while it lives (tests only). Not nestable across
// threads: install it before the code under test starts.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(std::function<std::chrono::system_clock::time_point()> source);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  std::function<std::chrono::system_clock::time_point()> previous_;
};

}  // namespace korvanel
