/*
 * Converts time points to Unix milliseconds and lets tests swap the clock: now_ms copies the
 * installed source under a mutex and calls it outside the lock, falling back to the system clock
 * when none is installed.
 */
#include "base/clock.hpp"

#include <mutex>

namespace korvanel {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::chrono::system_clock::time_point()>& clock_source() {
  static std::function<std::chrono::system_clock::time_point()> source;
  return source;
}

}  // namespace

std::uint64_t to_unix_ms(std::chrono::system_clock::time_point t) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  // Times before the epoch clamp to 0; later ones truncate, e.g. 1999 microseconds give 1 ms.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(since_epoch.count()) / 1000;
}

std::uint64_t now_ms() {
  std::function<std::chrono::system_clock::time_point()> source;
  {
    std::lock_guard lock(source_mutex());
    source = clock_source();
  }
  return to_unix_ms(source ? source() : std::chrono::system_clock::now());
}

ScopedClockOverride::ScopedClockOverride(std::function<std::chrono::system_clock::time_point()> source) {
  std::lock_guard lock(source_mutex());
  previous_ = std::move(clock_source());
  clock_source() = std::move(source);
}

ScopedClockOverride::~ScopedClockOverride() {
  std::lock_guard lock(source_mutex());
  clock_source() = std::move(previous_);
}

}  // namespace korvanel
