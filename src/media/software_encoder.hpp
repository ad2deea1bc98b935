#pragma once
// The OpenH264 software encoder: screen-content settings, the caps that
// bound software encoding, and the thread count it is given.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/video_types.hpp"
#include "media/yuv.hpp"

class ISVCEncoder;

namespace korvanel::media {

inline constexpr std::uint32_t kMaxSoftwareWidth = 1600;
inline constexpr std::uint32_t kSoftwareMinBitrate = 2'600'000;

struct SoftwareCaps {
  std::uint32_t max_fps = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_bitrate = 0;
  bool operator==(const SoftwareCaps&) const = default;
};

// Window and monitor targets 18 fps; the desktop 16 fps when the last
// frame came through "monitor_wgc", else 12 fps.
SoftwareCaps software_caps(const VideoTarget& target, std::string_view capture_method);

// Lowers fps, width and bitrate to the caps unless the manual flag is set.
VideoEncodeSettings apply_software_caps(VideoEncodeSettings settings, const SoftwareCaps& caps);

// The machine's parallelism clamped to 2-12; 4 when it is unknown (0).
int openh264_thread_count(unsigned hardware_concurrency);

struct SoftwareEncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  int threads = 0;  // 0: from the machine
};

class SoftwareH264Encoder {
 public:
  // Errors are the library's own reason; the worker prefixes them.
  static Result<std::unique_ptr<SoftwareH264Encoder>> create(const SoftwareEncoderConfig& config);
  ~SoftwareH264Encoder();
  SoftwareH264Encoder(const SoftwareH264Encoder&) = delete;
  SoftwareH264Encoder& operator=(const SoftwareH264Encoder&) = delete;

  void force_intra_frame();
  // Annex-B bytes of the access unit; empty when the rate control skipped
  // the frame.
  Result<std::vector<std::uint8_t>> encode(const I420Frame& frame, std::int64_t timestamp_ms);
  const SoftwareEncoderConfig& config() const { return config_; }

 private:
  SoftwareH264Encoder(ISVCEncoder* encoder, SoftwareEncoderConfig config) : encoder_(encoder), config_(config) {}
  ISVCEncoder* encoder_;
  SoftwareEncoderConfig config_;
};

}  // namespace korvanel::media
