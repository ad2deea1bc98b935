/*
 * Reads the encoder switches from environment variables and runs one H.264 encoder probe at
 * 1920x1080, 10 Mbit/s and 60 fps with the chosen selector. It turns the outcome into a JSON
 * report. The self-test always writes a report, or the fallback literal, and maps the probe's
 * success to exit code 0 or 1. The prewarm writes a report only when its output variable is set
 * and serialisation works.
 */
#include "main/encoder_switches.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "main/cli.hpp"
#include "media/self_test.hpp"

namespace korvanel::entry {
namespace {

// Both switches probe the encoder the way a full-HD remote session uses it.
constexpr std::uint32_t kProbeWidth = 1920;
constexpr std::uint32_t kProbeHeight = 1080;
constexpr std::uint32_t kProbeBitrate = 10'000'000;
constexpr std::uint32_t kProbeFps = 60;

Result<nlohmann::json> probe_with(const std::string& selector) {
  return media::run_h264_encoder_probe(media::kProfileTransform, kProbeWidth, kProbeHeight, kProbeBitrate, kProbeFps, selector);
}

}  // namespace

std::string encoder_selector(const char* value) {
  if (!value || !is_valid_utf8(value) || is_blank_utf8(value)) return std::string(kDefaultEncoderSelector);
  return value;
}

std::optional<std::string> encoder_report_text(const Result<nlohmann::json>& probe, std::string_view stage,
                                               const std::string& selector) {
  // "ok" is true exactly when the probe succeeded; then "probe" holds its JSON, otherwise "error"
  // holds its message.
  nlohmann::json report = {{"ok", probe.has_value()}, {"stage", stage}, {"selector", selector}};
  if (probe) report["probe"] = *probe;
  else report["error"] = probe.error();
  auto text = pretty_json_text(report);
  if (!text) return std::nullopt;
  return *text + "\n";
}

std::optional<int> run_encoder_self_test() {
  // Without an output path, or with one that is not UTF-8, the self-test counts as off and main
  // goes on to the prewarm.
  const char* out = std::getenv(kSelfTestOutEnv);
  if (!out || !is_valid_utf8(out)) return std::nullopt;
  const std::string selector = encoder_selector(std::getenv(kSelfTestSelectorEnv));
  const auto probe = probe_with(selector);
  const auto text = encoder_report_text(probe, kSelfTestStage, selector);
  write_result_file(out, text.value_or(std::string(kReportSerializeFailed) + "\n"));
  return probe ? 0 : 1;
}

void run_encoder_prewarm() {
  // Only presence is tested: the variable set to an empty value still runs the probe.
  if (!std::getenv(kPrewarmEnv)) return;
  const std::string selector = encoder_selector(std::getenv(kPrewarmSelectorEnv));
  const auto probe = probe_with(selector);
  const char* out = std::getenv(kPrewarmOutEnv);
  // The probe has already run by now, which is the warm-up itself; the report is optional.
  if (!out) return;
  if (const auto text = encoder_report_text(probe, kPrewarmStage, selector)) write_result_file(out, *text);
}

}  // namespace korvanel::entry
