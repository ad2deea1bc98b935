/*
 * Gives media code wall-clock milliseconds, which both functions take from now_ms, and one
 * process-wide MediaClock that reads std::chrono::steady_clock and sleeps the calling thread.
 */
#include "media/clock.hpp"

#include <thread>

#include "base/clock.hpp"

namespace korvanel::media {

std::uint64_t unix_time_ms() { return now_ms(); }
std::uint64_t utc_now_ms() { return now_ms(); }

namespace {

class RealClock final : public MediaClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

MediaClock& real_media_clock() {
  // The clock is built on the first call and shared by all callers.
  static RealClock clock;
  return clock;
}

}  // namespace korvanel::media
