#pragma once
// The program's clock held at a time the test sets.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace korvanel::cloud {

class FakeClock {
 public:
  explicit FakeClock(std::uint64_t start_ms = 1'700'000'000'000)
      : ms_(start_ms), override_([this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load())); }) {}
  void set(std::uint64_t ms) { ms_ = ms; }
  std::uint64_t now() const { return ms_; }

 private:
  std::atomic<std::uint64_t> ms_;
  ScopedClockOverride override_;
};

}  // namespace korvanel::cloud
