/*
 * Provides the transcoder-backed H.264 encoder and a default platform that can never start a
 * session. TranscoderEncoder::encode queues a BGRA frame with a time relative to the first frame.
 * It then polls the session's output stream, appends any new bytes to a buffer, and returns
 * Annex-B bytes with the first-found parameter sets once a payload can be pulled out. A warm-up
 * count lets early frames return empty instead of failing.
 */
#include "media/transcoder.hpp"

#include <fmt/format.h>

namespace korvanel::media::transcode {
namespace {

// This is the default platform: every create call fails, so create_transcoder_encoder fails with
// this text.
class AbsentPlatform final : public Platform {
 public:
  Result<std::unique_ptr<Session>> create(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t) override {
    return fail("Failed to allocate hardware encoder stream: the Windows media transcoder is not present on this system");
  }
};

}  // namespace

Platform& default_platform() {
  // A function-local static: one shared instance, built on the first call.
  static AbsentPlatform platform;
  return platform;
}

Result<std::unique_ptr<TranscoderEncoder>> create_transcoder_encoder(Platform& platform, MediaClock& clock,
                                                                     std::string_view profile, std::uint32_t width,
                                                                     std::uint32_t height, std::uint32_t bitrate,
                                                                     std::uint32_t fps) {
  auto session = platform.create(profile, width, height, bitrate, fps);
  if (!session) return fail(session.error());
  return std::make_unique<TranscoderEncoder>(std::string(profile), std::move(*session), clock);
}

Result<Bytes> TranscoderEncoder::encode(std::span<const std::uint8_t> bgra, std::int64_t sample_time) {
  if (!session_) return fail("Legacy hardware stream not active");
  // The first sample time becomes zero: a first frame at 5000 and the next at 5033 are queued as 0
  // and 33.
  if (!origin_set_) {
    origin_ = sample_time;
    origin_set_ = true;
  }
  if (!session_->running()) {
    // An ended transcode is joined before reporting, and an empty failure text is replaced by a
    // generic one.
    std::string error = session_->finish();
    return fail(error.empty() ? std::string("Failed to join transcode thread") : error);
  }
  if (auto queued = session_->queue_frame(bgra, sample_time - origin_); !queued) {
    return fail("Failed to queue frame into Windows hardware encoder: " + queued.error().text());
  }
  // Up to 12 polls 8 ms apart while warming up and 4 afterwards, so at most about 96 ms or 32 ms
  // of sleep per frame.
  const int polls = warm_up_ > 0 ? kWarmUpPolls : kSteadyPolls;
  for (int poll = 0; poll < polls; ++poll) {
    auto size = session_->stream_size();
    if (!size) return fail("Failed to query hardware encoder stream size: " + size.error().text());
    if (*size > read_position_) {
      auto fresh = session_->read_from(read_position_);
      if (!fresh) return fail("Failed to complete hardware encoder read: " + fresh.error().text());
      read_position_ += fresh->size();
      buffer_.insert(buffer_.end(), fresh->begin(), fresh->end());
      // Parameter sets are searched for until they are found once, then kept for every later
      // frame.
      if (parameter_sets_.empty()) parameter_sets_ = find_avcc_parameter_sets(buffer_);
      Bytes h264 = to_annex_b(buffer_);
      if (!h264.empty()) {
        // A successful extraction clears the buffer, and the first payload ends warm-up for good.
        buffer_.clear();
        warm_up_ = 0;
        return with_parameter_sets(std::move(h264), parameter_sets_);
      }
      // Past 2 MiB without a payload, only the last 512 KiB is kept.
      if (buffer_.size() > kBufferBound) buffer_.erase(buffer_.begin(), buffer_.end() - kBufferKeep);
      // After warm-up, new bytes that yield no payload fail at once instead of being polled
      // further.
      if (warm_up_ == 0) {
        return fail(fmt::format(
            "Windows hardware encoder stream did not expose Annex-B H.264 payloads for profile '{}' (buffered {} bytes).",
            profile_, buffer_.size()));
      }
    }
    clock_->sleep_for(kPollSleep);
  }
  // With no usable bytes during warm-up, this frame uses up one unit and returns empty; 24 such
  // frames end the warm-up.
  if (warm_up_ > 0) {
    --warm_up_;
    return Bytes{};
  }
  return fail(fmt::format("Windows hardware encoder produced no readable H.264 bytes for profile '{}' (buffered {} bytes).",
                          profile_, buffer_.size()));
}

}  // namespace korvanel::media::transcode
