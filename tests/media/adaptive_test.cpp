// The adaptive quality step as tables: the software rule's floors and
// emergency, the hardware rule's rows and floors, the decode-pressure
// recovery and the rate limit.
#include <gtest/gtest.h>

#include "media/adaptive.hpp"

namespace korvanel::media {
namespace {

using namespace std::chrono_literals;

// A fixed current time an hour past the clock's epoch; the tests step forward from it by whole
// seconds.
const SteadyTime kNow = SteadyTime{} + 1h;

// Answers the settings of the first Settings command in the outcome, or nullopt when the step sent
// none.
std::optional<VideoEncodeSettings> settings_sent(const AdaptiveOutcome& out) {
  for (const auto& c : out.commands) {
    if (auto* s = std::get_if<encoder_command::Settings>(&c)) return s->settings;
  }
  return std::nullopt;
}

TEST(AdaptiveSoftware, Table) {
  struct Case {
    const char* name;
    VideoEncodeSettings in;
    EgressFeedback feedback;
    AdaptiveSnapshot snapshot;
    std::optional<VideoEncodeSettings> out;
  };
  // A healthy software session: 12 fps measured, a 40 ms round trip and a 20 ms pipeline, with
  // region capture on X11.
  AdaptiveSnapshot good{.frame_rate_estimate = 12, .frames_sent = 100, .round_trip_ms = 40, .capture_ms = 5,
                        .yuv_ms = 3, .encode_ms = 10, .pipeline_ms = 20, .capture_method = "monitor_x11_region",
                        .encoder_backend = kBackendSoftware};
  // Measured fps falls to 2 and the pipeline takes 200 ms. The emergency case expects this to cut
  // to 3 fps, 1.8 Mbit/s and width 1280.
  AdaptiveSnapshot slow_pipeline = good;
  slow_pipeline.frame_rate_estimate = 2;
  slow_pipeline.pipeline_ms = 200;
  AdaptiveSnapshot gdi = good;
  gdi.capture_method = "gdi";
  // Settings are fps, bitrate in bit/s, width and the manual flag. A good state adds 10 % to the
  // bitrate (3.0 to 3.3 Mbit/s) and one frame per second, up to 12 fps. At 12 fps the width grows
  // by 128 instead (1280 to 1408). 4.2 Mbit/s is held, and 5 % loss cuts 4.0 to 3.0 Mbit/s.
  const Case cases[] = {
      // A viewer profile left 1.2 Mbit/s with the manual flag clear: the
      // floor lifts it.
      {"raise from below the floor", {12, 1'200'000, 1600, false}, {}, good, VideoEncodeSettings{12, 2'600'000, 1600, false}},
      {"good state raises fps to the cap", {10, 3'000'000, 1600, false}, {}, good, VideoEncodeSettings{11, 3'300'000, 1600, false}},
      {"good state then width", {12, 3'000'000, 1280, false}, {}, good, VideoEncodeSettings{12, 3'300'000, 1408, false}},
      {"bitrate held at the cap", {12, 4'200'000, 1600, false}, {}, good, std::nullopt},
      {"emergency", {12, 4'000'000, 1600, false}, {}, slow_pipeline, VideoEncodeSettings{3, 1'800'000, 1280, false}},
      {"loss drops", {12, 4'000'000, 1600, false}, {.loss = 0.05}, good, VideoEncodeSettings{12, 3'000'000, 1600, false}},
      // Only the exact "gdi" label counts as saturated.
      {"gdi holds raises", {12, 4'000'000, 1600, false}, {}, gdi, std::nullopt},
  };
  for (const auto& c : cases) {
    AdaptiveState state;
    const auto out = adaptive_quality_step(c.feedback, c.snapshot, VideoTarget::desktop(), c.in, state, kNow);
    EXPECT_EQ(settings_sent(out), c.out) << c.name;
    // Each change is followed by a forced keyframe, and the state records the time it was forced.
    if (c.out) {
      ASSERT_EQ(out.commands.size(), 2u) << c.name;
      EXPECT_TRUE(std::holds_alternative<encoder_command::ForceKeyframe>(out.commands[1])) << c.name;
      EXPECT_EQ(state.last_forced_keyframe, kNow);
    }
  }
}

TEST(AdaptiveSoftware, ManualFlagAndTheTwoSecondGap) {
  AdaptiveSnapshot s{.frame_rate_estimate = 12, .frames_sent = 100, .encoder_backend = kBackendSoftware};
  AdaptiveState state;
  // With the manual flag set nothing is sent. Cleared, the same input changes at once, and again
  // only once two seconds have passed, since the state is shared.
  EXPECT_TRUE(adaptive_quality_step({}, s, VideoTarget::desktop(), {12, 1'200'000, 1600, true}, state, kNow).commands.empty());
  EXPECT_FALSE(adaptive_quality_step({}, s, VideoTarget::desktop(), {12, 1'200'000, 1600, false}, state, kNow).commands.empty());
  EXPECT_TRUE(
      adaptive_quality_step({}, s, VideoTarget::desktop(), {12, 1'200'000, 1600, false}, state, kNow + 1s).commands.empty());
  EXPECT_FALSE(
      adaptive_quality_step({}, s, VideoTarget::desktop(), {12, 1'200'000, 1600, false}, state, kNow + 2s).commands.empty());
}

TEST(AdaptiveHardware, RowsAndFloors) {
  struct Case {
    const char* name;
    VideoEncodeSettings in;
    std::optional<double> loss;
    std::optional<double> rtt;
    std::optional<VideoEncodeSettings> out;
  };
  // Loss is a ratio and rtt is in ms. 12 % loss takes 60 fps, 10 Mbit/s and width 1920 to 54, 7
  // Mbit/s and 1664, floored at 24, 2.6 Mbit/s and 1280. Moderate loss or a 200 ms round trip
  // takes 60, 8.0 Mbit/s and 1920 to 56, 6.8 Mbit/s and 1792, with width floored at 1600. A clear
  // link takes 40, 6.0 Mbit/s and 1600 to 44, 6.8 Mbit/s and 1728.
  const Case cases[] = {
      {"severe loss", {60, 10'000'000, 1920, false}, 0.12, 40, VideoEncodeSettings{54, 7'000'000, 1664, false}},
      {"severe floors", {26, 3'000'000, 640, false}, 0.12, 40, VideoEncodeSettings{24, 2'600'000, 1280, false}},
      {"moderate floors", {60, 8'000'000, 640, false}, 0.06, 40, VideoEncodeSettings{56, 6'800'000, 1600, false}},
      {"low loss high rtt is moderate", {60, 8'000'000, 1920, false}, 0.005, 200, VideoEncodeSettings{56, 6'800'000, 1792, false}},
      {"clear raises", {40, 6'000'000, 1600, false}, 0, 50, VideoEncodeSettings{44, 6'800'000, 1728, false}},
      {"clear at the top holds", {60, 10'000'000, 1920, false}, 0, 50, std::nullopt},
      {"middle rtt holds", {60, 8'000'000, 1920, false}, 0, 120, std::nullopt},
      // 2 % of packets lost with a long round trip.
      {"ratio read as percent", {60, 8'000'000, 1920, false}, 0.02, 200, VideoEncodeSettings{56, 6'800'000, 1792, false}},
      {"two percent alone holds", {60, 8'000'000, 1920, false}, 0.02, 40, std::nullopt},
  };
  for (const auto& c : cases) {
    AdaptiveState state;
    AdaptiveSnapshot s{.round_trip_ms = c.rtt, .encoder_backend = kBackendHardware};
    const auto out = adaptive_quality_step({.loss = c.loss}, s, VideoTarget::desktop(), c.in, state, kNow);
    EXPECT_EQ(settings_sent(out), c.out) << c.name;
    // The snapshot targets are marked changed exactly when new settings are sent.
    EXPECT_EQ(out.snapshot_targets_changed, c.out.has_value()) << c.name;
  }
}

TEST(AdaptiveHardware, DecodePressureRestartsTheEncoderOncePerEightSeconds) {
  AdaptiveSnapshot s{.frame_rate_estimate = 3, .frames_sent = 50, .encoder_backend = kBackendHardware};
  AdaptiveState state;
  // The last PLI count was 18, so feedback of 24 gives the deltaPli of 6 the note reports.
  state.previous_pli = 18;
  // Manual settings don't block this recovery, though they block the software quality rule.
  const VideoEncodeSettings manual{60, 10'000'000, 1920, true};
  auto out = adaptive_quality_step({.pli = 24}, s, VideoTarget::desktop(), manual, state, kNow);
  ASSERT_EQ(out.commands.size(), 1u);
  EXPECT_EQ(std::get<encoder_command::HardwareRestart>(out.commands[0]).reason, "hardware_decode_pressure");
  EXPECT_EQ(out.notes.back(),
            "Hardware decode pressure recovery (deltaPli=6 deltaFir=0 loss=0 fps=3 frames=50 totalRecoveries=1); "
            "restarting hardware encoder and keeping software fallback disabled.");
  // Within 8 s, or with a recovery among the last notes: none.
  out = adaptive_quality_step({.pli = 30}, s, VideoTarget::desktop(), manual, state, kNow + 5s);
  EXPECT_TRUE(out.commands.empty());
  s.recent_notes = {"Hardware decode pressure recovery (earlier)"};
  // Nine seconds after the first recovery the gap is long enough, so only the recovery already
  // among the recent notes holds this one back.
  out = adaptive_quality_step({.pli = 40}, s, VideoTarget::desktop(), manual, state, kNow + 9s);
  EXPECT_TRUE(out.commands.empty());
  s.recent_notes.clear();
  // At 18 s, with no such note, the second recovery goes out and the count reaches 2.
  out = adaptive_quality_step({.pli = 50}, s, VideoTarget::desktop(), manual, state, kNow + 18s);
  EXPECT_EQ(out.commands.size(), 1u);
  EXPECT_EQ(state.recoveries, 2u);
}

}  // namespace
}  // namespace korvanel::media
