#pragma once
// The hardware H.264 self-test: one encoder of a named profile, 40
// synthetic frames, and a report of what was used and how large each
// encoded frame was. Runs on the calling thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "media/hardware_encoder.hpp"

namespace korvanel::media {

inline constexpr int kSelfTestFrames = 40;

Result<nlohmann::json> run_h264_encoder_probe(const HardwareBackends& backends, std::string_view profile,
                                              std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                              std::uint32_t fps, const std::optional<std::string>& selector);
// This machine's backends and the process-wide state.
Result<nlohmann::json> run_h264_encoder_probe(std::string_view profile, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t bitrate, std::uint32_t fps,
                                              const std::optional<std::string>& selector);
// "mf_h264_transform", 1280x720, 3,000,000 bit/s, 30 fps, no selector.
Result<nlohmann::json> run_cli_h264_probe();

// Frame i of the self-test's synthetic sequence (BGRA).
void fill_self_test_frame(std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height, int index);

}  // namespace korvanel::media
