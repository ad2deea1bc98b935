/*
 * Runs a short hardware H.264 encode as a self-test and reports the outcome as JSON.
 * run_h264_encoder_probe checks the profile name, starts the platform under a shutdown guard,
 * creates an encoder pinned to that profile, feeds kSelfTestFrames synthetic frames through
 * encode_frame_hardware and records each output size. The other overloads fill in the default
 * backends and then fixed command-line settings.
 */
#include "media/self_test.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace korvanel::media {

void fill_self_test_frame(std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height, int i) {
  // Size is computed in size_t so the product does not wrap in 32 bits.
  bgra.resize(static_cast<std::size_t>(width) * height * 4);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Each channel shifts with frame index i, so consecutive frames differ; at x=0, y=0, i=1 the
      // bytes are 13, 17, 23, 255.
      bgra[at++] = static_cast<std::uint8_t>((x + 13u * i) % 256);
      bgra[at++] = static_cast<std::uint8_t>((17u * i + 2u * y) % 256);
      bgra[at++] = static_cast<std::uint8_t>((23u * i + (x + y) / 2) % 256);
      bgra[at++] = 255;
    }
  }
}

Result<nlohmann::json> run_h264_encoder_probe(const HardwareBackends& backends, std::string_view profile,
                                              std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                              std::uint32_t fps, const std::optional<std::string>& selector) {
  const std::string name(trim_utf8(profile));
  // The name is trimmed before comparing, so " h264_mp4 " is accepted.
  if (name != kProfileTransform && name != kProfileMp4 && name != kProfileEsMp4) {
    return fail(fmt::format("Unsupported Windows hardware H.264 profile '{}'. Expected one of: {}, h264_mp4, h264es_mp4",
                            profile, kProfileTransform));
  }
  // A failed startup returns before the guard exists, so shutdown runs only after a successful
  // startup.
  if (auto started = backends.mf->startup(); !started) return fail(started.error());
  struct Shutdown {
    mf::Platform* platform;
    // Runs on every return past this point, failures included.
    ~Shutdown() { platform->shutdown(); }
  } shutdown{backends.mf};

  HardwareEncoderRequest request{.width = width, .height = height, .bitrate = bitrate, .fps = fps,
                                 .preferred_profile = name, .pinned = true, .selector = selector};
  // The input preference is read from the environment here, since the request expects its caller
  // to supply it.
  if (const char* input = std::getenv(kMftInputVariable)) request.input_preference = input;
  auto encoder = create_hardware_h264_encoder(backends, request);
  if (!encoder) return fail(encoder.error());

  std::vector<std::uint8_t> bgra;
  // In 100-ns units: 30 fps gives 10,000,000 / 30 = 333,333; fps 0 is clamped to 1 so there is no
  // division by zero.
  const std::int64_t duration = 10'000'000 / std::max<std::uint32_t>(fps, 1);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < kSelfTestFrames; ++i) {
    fill_self_test_frame(bgra, width, height, i);
    auto i420 = bgra_to_i420(bgra, width, height);
    if (!i420) return fail(i420.error());
    // Only frame 0 forces a keyframe; frame i's time is i times the duration, so frame 3 at 30 fps
    // is at 999,999.
    auto bytes = encode_frame_hardware(**encoder, bgra, &*i420, i == 0, i * duration);
    // Any frame's failure ends the probe with that error and no report.
    if (!bytes) return fail(bytes.error());
    sizes.push_back(bytes->size());
  }
  const HardwareEncoder& e = **encoder;
  const bool transform = e.profile == kProfileTransform;
  // Transform-specific fields are null for the transcoder profiles.
  const auto or_null = [&](const std::string& v) { return transform ? nlohmann::json(v) : nlohmann::json(); };
  return nlohmann::json{
      {"backend", "windows_media_hardware"},
      {"bitrateBps", bitrate},
      {"encodedFrameSizes", sizes},
      {"fps", fps},
      {"height", height},
      {"inputKind", transform ? nlohmann::json(input_kind_name(e.input_kind)) : nlohmann::json()},
      {"mftClsid", or_null(e.clsid)},
      {"mftFriendlyName", or_null(e.friendly_name)},
      {"mftSelector", selector ? nlohmann::json(*selector) : nlohmann::json()},
      {"ok", true},
      {"profile", e.profile},
      {"width", width},
  };
}

Result<nlohmann::json> run_h264_encoder_probe(std::string_view profile, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t bitrate, std::uint32_t fps,
                                              const std::optional<std::string>& selector) {
  return run_h264_encoder_probe(default_hardware_backends(), profile, width, height, bitrate, fps, selector);
}

Result<nlohmann::json> run_cli_h264_probe() {
  // Transform profile, 1280x720, 3,000,000 bps, 30 fps, no selector.
  return run_h264_encoder_probe(kProfileTransform, 1280, 720, 3'000'000, 30, std::nullopt);
}

}  // namespace korvanel::media
