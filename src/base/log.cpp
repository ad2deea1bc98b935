/*
 * Builds timestamped log lines and hands each to the installed sink or to standard error. The
 * minimum level is an atomic read from KORVANEL_LOG once, on first use. The sink sits behind a
 * mutex that write holds while delivering, so lines from several threads reach the sink one at a
 * time.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace korvanel::log {
namespace {

// Indexed by Level's numeric value, so this order must match the enum: debug 0 through error 3.
constexpr std::array<std::string_view, 4> kLevelNames = {"debug", "info", "warn", "error"};

// Matching is exact, so an unknown or differently cased name such as "INFO" falls back to info,
// the same as an unset variable.
Level level_from_environment() {
  const char* wanted = std::getenv("KORVANEL_LOG");
  if (wanted == nullptr) return Level::info;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == wanted) return static_cast<Level>(i);
  }
  return Level::info;
}

// A function-local static, so the environment is read at the first call rather than during static
// initialisation.
std::atomic<int>& min_level() {
  static std::atomic<int> level{static_cast<int>(level_from_environment())};
  return level;
}

struct SinkSlot {
  std::mutex mutex;
  Sink sink;
};

SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}

void write_stderr(std::string_view line) {
  // One write per line, so lines from several threads never interleave.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // A write interrupted by a signal is retried. Any other error, or zero bytes written, drops
    // the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_slot().mutex);
  sink_slot().sink = std::move(sink);
}

void set_level(Level level) { min_level().store(static_cast<int>(level)); }

// Relaxed ordering is enough here, because only the level value itself is read.
bool enabled(Level level) { return static_cast<int>(level) >= min_level().load(std::memory_order_relaxed); }

std::string format_line(Level level, std::string_view area, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // For example, 1700000000123 ms since the epoch gives 123, which is printed as ".123".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 32> stamp{};
  const std::size_t used = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z {} {}: {}\n", std::string_view(stamp.data(), used), millis,
                     kLevelNames[static_cast<std::size_t>(level)], area, message);
}

void write(Level level, std::string_view area, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line = format_line(level, area, message);
  // The sink runs with the mutex held, so a sink that called write again would wait on this same
  // lock.
  std::lock_guard lock(sink_slot().mutex);
  if (sink_slot().sink) {
    sink_slot().sink(line);
  } else {
    write_stderr(line);
  }
}

}  // namespace korvanel::log
