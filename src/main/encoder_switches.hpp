#pragma once
// The two encoder switches read from the environment before anything else:
// the self-test, which probes the hardware H.264 encoder, writes a report
// and ends the process, and the prewarm, which probes it once so the first
// remote-desktop session does not pay for the encoder's start-up, then
// lets start-up go on.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace korvanel::entry {

inline constexpr const char* kSelfTestOutEnv = "KORVANEL_H264_SELF_TEST_OUT";
inline constexpr const char* kSelfTestSelectorEnv = "KORVANEL_H264_SELF_TEST_SELECTOR";
inline constexpr const char* kPrewarmEnv = "KORVANEL_H264_PREWARM";
inline constexpr const char* kPrewarmSelectorEnv = "KORVANEL_H264_PREWARM_SELECTOR";
inline constexpr const char* kPrewarmOutEnv = "KORVANEL_H264_PREWARM_OUT";

inline constexpr std::string_view kSelfTestStage = "self_test_before_app_start";
inline constexpr std::string_view kPrewarmStage = "prewarm_before_app_start";
inline constexpr std::string_view kDefaultEncoderSelector = "nvidia";

// The selector from an environment value: the value itself (untrimmed) when
// it has content, "nvidia" when it is unset, not UTF-8 or only white space.
std::string encoder_selector(const char* value);

// The report {"ok", "stage", "selector", "probe" | "error"} as pretty JSON
// and a line feed; none when it cannot be serialised.
std::optional<std::string> encoder_report_text(const Result<nlohmann::json>& probe, std::string_view stage,
                                               const std::string& selector);

// Runs the self-test when its switch is set and answers the exit code the
// process must end with; none when the switch is not set.
std::optional<int> run_encoder_self_test();

// Runs the prewarm when its switch is present; never ends the process.
void run_encoder_prewarm();

}  // namespace korvanel::entry
