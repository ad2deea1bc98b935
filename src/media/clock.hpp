#pragma once
// The clocks of the media workers. Wall time for snapshots and reports
// (milliseconds since the epoch, as the program's one clock gives it), and
// a steady clock with its sleep behind one interface, so the encode worker's
// pacing, retries and the hardware waits run on a fake clock in tests.
#include <chrono>
#include <cstdint>

namespace korvanel::media {

// Milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t unix_time_ms();
std::uint64_t utc_now_ms();

using SteadyTime = std::chrono::steady_clock::time_point;

class MediaClock {
 public:
  virtual ~MediaClock() = default;
  virtual SteadyTime now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and a real sleep.
MediaClock& real_media_clock();

}  // namespace korvanel::media
