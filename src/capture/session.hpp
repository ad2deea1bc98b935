#pragma once
// The rules a capture session keeps between requests, apart from the
// mechanism that produces its frames, so they hold (and are tested) the
// same whatever backend delivers the pixels.
//
// Two kinds of session:
// - Stream (the WGC kind): the backend pushes frames as the screen changes.
//   A request waits up to 16 ms for a new frame, polling every 1 ms, then
//   answers the cached copy of the last one; before the first frame it
//   fails with the session's no-frame text.
// - Duplication (the DXGI kind): a request pulls the next frame with a
//   16 ms timeout; a timeout answers the last frame again; a lost access
//   re-opens the backend once and tries again.
// A request for another target (monitor or window, with its width limit)
// replaces the session; one mutex serialises requests for the whole wait.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/frame.hpp"

namespace korvanel::capture {

inline constexpr std::chrono::milliseconds kSessionFrameWait{16};
inline constexpr std::chrono::milliseconds kSessionPoll{1};

// The clock the waits are measured on; tests drive it by hand.
struct SessionClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static SessionClock system();
};

// What the mechanism below a session does.
class FrameSupplier {
 public:
  enum class Outcome { Frame, Timeout, AccessLost, MapFailed, Failed };
  struct Acquired {
    Outcome outcome = Outcome::Timeout;
    CaptureFrame frame;  // Frame: the raw pixels (label unused)
    std::string error;   // MapFailed, Failed: the system's text
  };
  virtual ~FrameSupplier() = default;
  // Stream: a frame that arrived since the last call, else Timeout at once.
  // Duplication: the next frame within `timeout`.
  virtual Acquired acquire(std::chrono::milliseconds timeout) = 0;
  // Duplication only: opens the backend again after a lost access.
  virtual Result<void> reopen() { return fail("re-opening is not supported"); }
};

// The texts and labels of one session; "{}" in the templates takes the
// target id (and the system error where there is one).
struct SessionTexts {
  std::string label;                // stamped on every frame
  std::string init_failed;          // "Failed to initialize ... for {}: {}"
  std::string no_frame;             // "... did not yield a frame yet"
  std::string frame_context;        // "WGC monitor frame"
  std::string cached_context;       // "cached WGC monitor frame" (stream)
  std::string map_failed;           // "Failed to map ... frame buffer: {}" (duplication)
  std::string map_failed_after_reset;
  std::string failed;               // "DXGI duplication failed: {}"
  std::string failed_after_reset;   // "DXGI duplication failed after reset: {}"

  static SessionTexts wgc_monitor();
  static SessionTexts wgc_window();
  static SessionTexts dxgi_monitor();
};

class CaptureSession {
 public:
  enum class Kind { Stream, Duplication };
  // Opens a supplier for a target id; its error is the system's text.
  using Opener = std::function<Result<std::unique_ptr<FrameSupplier>>(const std::string& target)>;

  CaptureSession(Kind kind, SessionTexts texts, Opener open, SessionClock clock = SessionClock::system());

  // One frame of `target` (an id, plus whatever else makes the session a
  // different one, such as the width limit), finished with `max_width`.
  Result<CaptureFrame> frame(const std::string& target, const std::string& target_id,
                             std::optional<std::uint32_t> max_width);

 private:
  Result<CaptureFrame> stream_frame(std::optional<std::uint32_t> max_width);
  Result<CaptureFrame> duplication_frame(std::optional<std::uint32_t> max_width);
  Result<CaptureFrame> deliver(CaptureFrame raw, std::optional<std::uint32_t> max_width);

  const Kind kind_;
  const SessionTexts texts_;
  const Opener open_;
  const SessionClock clock_;
  std::mutex mutex_;
  std::optional<std::string> target_;
  std::unique_ptr<FrameSupplier> supplier_;
  std::optional<CaptureFrame> cached_;
};

}  // namespace korvanel::capture
