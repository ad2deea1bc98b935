/*
 * Serves frames of one capture target at a time, keeping the waiting and caching rules apart from
 * the backend that produces the pixels. frame() holds the mutex for the whole request. It opens a
 * supplier through the Opener when none is open or the target string differs, then branches on the
 * kind to stream_frame or duplication_frame. Both branches pass each new raw frame through
 * deliver, which keeps it in cached_ as the answer for later requests that get no new frame.
 * Waiting goes through SessionClock, and the SessionTexts factories give each backend its label
 * and message templates.
 */
#include "capture/session.hpp"

#include <fmt/format.h>

#include <thread>

namespace korvanel::capture {
namespace {

// The templates come from SessionTexts at run time, so fmt::runtime skips the compile-time check;
// fmt throws format_error when a template holds more {} than arguments given.
std::string format_text(const std::string& pattern, std::string_view a) { return fmt::format(fmt::runtime(pattern), a); }
std::string format_text(const std::string& pattern, std::string_view a, std::string_view b) {
  return fmt::format(fmt::runtime(pattern), a, b);
}

}  // namespace

// The sleep blocks the calling thread while frame() still holds the session mutex, so other
// requests wait behind a polling one.
SessionClock SessionClock::system() {
  return SessionClock{[] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// The duplication-only templates stay empty here; only duplication_frame reads them.
SessionTexts SessionTexts::wgc_monitor() {
  return SessionTexts{.label = "monitor_wgc",
                      .init_failed = "Failed to initialize WGC monitor capture for {}: {}",
                      .no_frame = "WGC monitor capture did not yield a frame yet",
                      .frame_context = "WGC monitor frame",
                      .cached_context = "cached WGC monitor frame"};
}

SessionTexts SessionTexts::wgc_window() {
  return SessionTexts{.label = "window_wgc",
                      .init_failed = "Failed to initialize WGC window capture for {}: {}",
                      .no_frame = "WGC window capture did not yield a frame yet",
                      .frame_context = "WGC window frame",
                      .cached_context = "cached WGC window frame"};
}

SessionTexts SessionTexts::dxgi_monitor() {
  return SessionTexts{.label = "monitor_dxgi",
                      .init_failed = "Failed to initialize DXGI duplication for monitor {}: {}",
                      .no_frame = "DXGI duplication did not yield a frame yet",
                      .frame_context = "DXGI monitor frame",
                      .map_failed = "Failed to map DXGI frame buffer: {}",
                      .map_failed_after_reset = "Failed to map DXGI frame buffer after reset: {}",
                      .failed = "DXGI duplication failed: {}",
                      .failed_after_reset = "DXGI duplication failed after reset: {}"};
}

CaptureSession::CaptureSession(Kind kind, SessionTexts texts, Opener open, SessionClock clock)
    : kind_(kind), texts_(std::move(texts)), open_(std::move(open)), clock_(std::move(clock)) {}

Result<CaptureFrame> CaptureSession::frame(const std::string& target, const std::string& target_id,
                                           std::optional<std::uint32_t> max_width) {
  std::lock_guard lock(mutex_);
  if (!supplier_ || target_ != target) {
    // Only the stream kind drops its old supplier up front. A duplication session whose open fails
    // keeps serving its old target without reopening when that target is asked for again, while a
    // stream session is left with none and retries open_ on each request.
    if (kind_ == Kind::Stream) {
      // A capture of something else stops before the new one starts.
      supplier_.reset();
      target_.reset();
      cached_.reset();
    }
    // open_ gets the whole target string; target_id appears only in the error text.
    auto opened = open_(target);
    // A duplication that cannot be opened leaves the old session in place.
    if (!opened) return fail(format_text(texts_.init_failed, target_id, opened.error()));
    supplier_ = std::move(*opened);
    target_ = target;
    // Dropping the cache keeps a frame of the previous target from being answered for the new one.
    cached_.reset();
  }
  return kind_ == Kind::Stream ? stream_frame(max_width) : duplication_frame(max_width);
}

// When finishing fails, the error is returned and cached_ keeps the previous good frame.
Result<CaptureFrame> CaptureSession::deliver(CaptureFrame raw, std::optional<std::uint32_t> max_width) {
  auto finished = finish_video_frame(std::move(raw), max_width, texts_.frame_context);
  if (!finished) return finished;
  finished->label = texts_.label;
  cached_ = *finished;
  return finished;
}

Result<CaptureFrame> CaptureSession::stream_frame(std::optional<std::uint32_t> max_width) {
  // Each pass asks with a zero timeout and sleeps kSessionPoll. The deadline is checked only after
  // an attempt, so at least one acquire always happens; with the system clock that is roughly
  // seventeen attempts a millisecond apart.
  const auto deadline = clock_.now() + kSessionFrameWait;
  for (;;) {
    auto got = supplier_->acquire(std::chrono::milliseconds(0));
    if (got.outcome == FrameSupplier::Outcome::Frame) return deliver(std::move(got.frame), max_width);
    if (clock_.now() >= deadline) break;
    clock_.sleep(kSessionPoll);
  }
  // The cached copy is finished again with this request's max_width, with cached_context as its
  // context text.
  if (!cached_) return fail(texts_.no_frame);
  return finish_video_frame(*cached_, max_width, texts_.cached_context);
}

Result<CaptureFrame> CaptureSession::duplication_frame(std::optional<std::uint32_t> max_width) {
  using Outcome = FrameSupplier::Outcome;
  auto got = supplier_->acquire(kSessionFrameWait);
  switch (got.outcome) {
    case Outcome::Frame:
      return deliver(std::move(got.frame), max_width);
    case Outcome::Timeout:
      // This kind answers the cached frame as stored, without finishing it again.
      if (cached_) return *cached_;
      return fail(texts_.no_frame);
    case Outcome::MapFailed:
      return fail(format_text(texts_.map_failed, got.error));
    case Outcome::Failed:
      return fail(format_text(texts_.failed, got.error));
    case Outcome::AccessLost:
      break;
  }
  // Clearing the cache first means that after a lost access even a timeout on the retry fails with
  // no_frame instead of answering an old frame.
  cached_.reset();
  if (auto reopened = supplier_->reopen(); !reopened) return fail(format_text(texts_.failed_after_reset, reopened.error()));
  auto again = supplier_->acquire(kSessionFrameWait);
  switch (again.outcome) {
    case Outcome::Frame:
      return deliver(std::move(again.frame), max_width);
    case Outcome::Timeout:
      return fail(texts_.no_frame);
    case Outcome::MapFailed:
      return fail(format_text(texts_.map_failed_after_reset, again.error));
    default:
      // Exactly one reopen and retry; an empty error is replaced so the template's {} still gets
      // text.
      return fail(format_text(texts_.failed_after_reset, again.error.empty() ? "access lost" : again.error));
  }
}

}  // namespace korvanel::capture
