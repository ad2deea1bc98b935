#pragma once
// The two transcoder profiles ("h264_mp4", "h264es_mp4"): a platform
// transcoder writes MP4 into an in-memory stream, and the encoder reads the
// stream's new bytes after every frame and pulls H.264 out of them. The
// platform transcoder is an interface: Linux has none, tests use a fake.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/annexb.hpp"
#include "media/clock.hpp"
#include "media/media_foundation.hpp"

namespace korvanel::media::transcode {

// A prepared transcode running on its own thread into an output stream.
class Session {
 public:
  virtual ~Session() = default;
  // False once the transcode has ended (its frame channel is closed).
  virtual bool running() = 0;
  // Joins the ended transcode and answers its failure text.
  virtual std::string finish() = 0;
  virtual mf::MfStatus queue_frame(std::span<const std::uint8_t> bgra, std::int64_t time) = 0;
  virtual mf::MfResult<std::uint64_t> stream_size() = 0;
  // The bytes from `position` to the current end.
  virtual mf::MfResult<Bytes> read_from(std::uint64_t position) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Result<std::unique_ptr<Session>> create(std::string_view profile, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t bitrate, std::uint32_t fps) = 0;
};

Platform& default_platform();

inline constexpr int kWarmUpFrames = 24;
inline constexpr int kWarmUpPolls = 12;
inline constexpr int kSteadyPolls = 4;
inline constexpr auto kPollSleep = std::chrono::milliseconds(8);
inline constexpr std::size_t kBufferBound = 2 * 1024 * 1024;
inline constexpr std::size_t kBufferKeep = 512 * 1024;

class TranscoderEncoder {
 public:
  TranscoderEncoder(std::string profile, std::unique_ptr<Session> session, MediaClock& clock)
      : profile_(std::move(profile)), session_(std::move(session)), clock_(&clock) {}
  const std::string& profile() const { return profile_; }
  // Annex-B bytes of the frames the stream yielded; empty while warming up.
  Result<Bytes> encode(std::span<const std::uint8_t> bgra, std::int64_t sample_time);
  std::size_t buffered() const { return buffer_.size(); }
  int warm_up_left() const { return warm_up_; }

 private:
  std::string profile_;
  std::unique_ptr<Session> session_;
  MediaClock* clock_;
  bool origin_set_ = false;
  std::int64_t origin_ = 0;
  std::uint64_t read_position_ = 0;
  Bytes buffer_;
  Bytes parameter_sets_;
  int warm_up_ = kWarmUpFrames;
};

Result<std::unique_ptr<TranscoderEncoder>> create_transcoder_encoder(Platform& platform, MediaClock& clock,
                                                                     std::string_view profile, std::uint32_t width,
                                                                     std::uint32_t height, std::uint32_t bitrate,
                                                                     std::uint32_t fps);

}  // namespace korvanel::media::transcode
