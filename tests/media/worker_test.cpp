// The video encode worker on a fake clock and a fake capture: pacing, the
// duplicate skip, commands, bad frames, encoder selection and the hardware
// failure ladder, and what happens on this machine without hardware.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/encode_worker.hpp"
#include "media/fake_media.hpp"
#include "media/h264_decode.hpp"
#include "support/test_env.hpp"

namespace korvanel::media {
namespace {

using namespace std::chrono_literals;
using namespace encoder_event;
using testing::FakeClock;

// Builds a BGRA frame. Blue depends on shade and on position (it changes every 16 pixels), green
// on shade alone, red is fixed at 90 and alpha is opaque. The same shade and size therefore give
// byte-identical frames, which the duplicate skip relies on.
capture::CaptureFrame test_frame(std::uint32_t w, std::uint32_t h, int shade, std::string label = "monitor_x11_region") {
  capture::CaptureFrame f{.label = std::move(label), .width = w, .height = h};
  f.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = static_cast<std::uint8_t>(shade * 7 + i / 64);
    f.pixels[i + 1] = static_cast<std::uint8_t>(shade * 13);
    f.pixels[i + 2] = 90;
    f.pixels[i + 3] = 255;
  }
  return f;
}

// Runs one worker to completion on this thread over a fake clock. The capture callback records the
// fake time of each call and, by queuing Stop, decides when the run ends.
struct Harness {
  FakeClock clock;
  testing::FakePlatform platform;
  testing::FakeTranscoderPlatform transcoder;
  HardwareEncoderState state;
  ChannelPtr<EncoderCommand> commands = make_channel<EncoderCommand>();
  ChannelPtr<EncoderEvent> events = make_channel<EncoderEvent>();
  std::vector<SteadyTime> captures;
  // By default each capture has a different shade, so no frame is a duplicate.
  std::function<Result<capture::CaptureFrame>(int)> frame = [](int i) { return test_frame(64, 32, i); };
  std::function<void(int, Harness&)> on_capture;
  // Stop is queued during the capture numbered stop_after. The frame returned by that same capture
  // is still encoded, so stop_after 6 gives 6 captures and 6 frames.
  int stop_after = 10;
  std::vector<EncoderEvent> seen;

  void run(VideoTarget target, VideoEncodeSettings settings, std::optional<HardwareBackends> hardware = std::nullopt) {
    EncodeWorkerDeps deps;
    deps.clock = &clock;
    // Unless a test passes its own backends, the worker uses this harness's fake platform,
    // transcoder, hardware state and clock. Passing another harness's backends shares its hardware
    // state.
    deps.hardware = hardware.value_or(HardwareBackends{&platform, &transcoder, &state, &clock});
    deps.capture = [this](const VideoTarget&, std::uint32_t) -> Result<capture::CaptureFrame> {
      const int i = static_cast<int>(captures.size());
      captures.push_back(clock.now());
      if (on_capture) on_capture(i, *this);
      // The Stop command is checked only after this capture's frame has been handled.
      if (i + 1 >= stop_after) commands->send(encoder_command::Stop{});
      return frame(i);
    };
    // The events are drained only after the worker has returned, so seen holds the whole run in
    // order.
    run_encode_worker({std::move(target), settings, commands, events}, std::move(deps));
    while (auto e = events->try_receive()) seen.push_back(std::move(*e));
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : seen) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : all<Status>()) out.push_back(s.text);
    return out;
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& b : all<BackendChanged>()) out.push_back(b.reason);
    return out;
  }
};

class Worker : public ::testing::Test {
 protected:
  // Hardware is switched off for these tests, so every run uses the software encoder.
  void SetUp() override { env.set(kHardwareEncoderVariable, "off"); }
  korvanel::testing::ScopedEnv env;
  Harness h;
};

// Manual settings keep the software caps from changing the requested rate. Each gap on the fake
// clock must be at least one frame interval and less than 1 ms over it.
TEST_F(Worker, PacesCapturesAtTheTargetRate) {
  for (std::uint32_t fps : {1u, 60u}) {
    Harness run;
    run.stop_after = 6;
    run.run(VideoTarget::window("7"), {.target_fps = fps, .target_bitrate = 2'000'000, .capture_max_width = 640,
                                       .manual = true});
    ASSERT_EQ(run.captures.size(), 6u);
    // 1e9/60 by integer division gives 16,666,666 ns, the same value frame_interval(60) returns.
    const auto want = fps == 1 ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(1'000'000'000 / 60);
    for (std::size_t i = 1; i < run.captures.size(); ++i) {
      const auto gap = run.captures[i] - run.captures[i - 1];
      EXPECT_GE(gap, want) << fps << " fps, capture " << i;
      EXPECT_LT(gap, want + 1ms) << fps << " fps, capture " << i;
    }
    EXPECT_EQ(run.all<EncodedFrame>().size(), 6u);
  }
}

// Every capture is identical. A capture is skipped only for the desktop, without manual settings,
// below 8 fps and within 150 ms of the last sent frame. At 7 fps captures are about 143 ms apart,
// so after a send the next capture is skipped and the one after (286 ms) is sent: 4 skips in 9
// captures.
TEST_F(Worker, SkipsAnUnchangedDesktopOnlyBelowEightFpsAndWithin150Ms) {
  struct Case {
    VideoTarget target;
    std::uint32_t fps;
    bool manual;
    std::uint64_t skips;  // of 9 captures
  };
  const Case cases[] = {
      {VideoTarget::desktop(), 7, false, 4},   // every other frame after the first key frame
      {VideoTarget::desktop(), 6, false, 0},   // 167 ms apart: always older than 150 ms
      {VideoTarget::desktop(), 8, false, 0},
      {VideoTarget::desktop(), 7, true, 0},
      {VideoTarget::window("3"), 7, false, 0},
  };
  for (const auto& c : cases) {
    Harness run;
    run.frame = [](int) { return test_frame(64, 32, 1); };
    run.stop_after = 9;
    run.run(c.target, {.target_fps = c.fps, .target_bitrate = 2'000'000, .capture_max_width = 640, .manual = c.manual});
    const auto frames = run.all<EncodedFrame>();
    ASSERT_FALSE(frames.empty());
    // dedup_skips is cumulative, so the last frame's count must equal the total number of skips.
    const std::uint64_t skipped = 9 - frames.size();
    EXPECT_EQ(skipped, c.skips) << c.fps << " fps manual=" << c.manual;
    EXPECT_EQ(frames.back().dedup_skips, c.skips) << c.fps << " fps";
  }
}

TEST_F(Worker, InputActivityHoldsSkippingOffFor1200Ms) {
  h.frame = [](int) { return test_frame(64, 32, 1); };
  h.stop_after = 14;
  // Queued before the worker starts, so the 1200 ms window opens at the first capture.
  h.commands->send(encoder_command::InputActivity{});
  h.run(VideoTarget::desktop(), {.target_fps = 7, .target_bitrate = 2'000'000, .capture_max_width = 640});
  // Captures at 0, 143, ... 1143 ms fall inside the window (9 frames); the
  // five after it alternate: sent, skipped, sent, skipped, sent.
  EXPECT_EQ(h.all<EncodedFrame>().back().dedup_skips, 2u);
}

// A Settings command equal to the current settings changes nothing. One that differs, here only in
// manual, rebuilds the encoder. That produces another pair of backend events and a new key frame.
TEST_F(Worker, SettingsResetTheEncoderOnlyWhenTheyDiffer) {
  const VideoEncodeSettings base{.target_fps = 10, .target_bitrate = 2'000'000, .capture_max_width = 640};
  h.stop_after = 8;
  h.on_capture = [&](int i, Harness& self) {
    // Identical to the running settings: no reset is expected.
    if (i == 2) self.commands->send(encoder_command::Settings{base});
    // Sent during capture 4, so the rebuilt encoder first handles capture 5 and makes it a key
    // frame.
    if (i == 4) {
      VideoEncodeSettings manual = base;
      manual.manual = true;
      self.commands->send(encoder_command::Settings{manual});
    }
  };
  // With hardware off, each engagement reports config_disabled and then software_engaged.
  h.run(VideoTarget::desktop(), base);
  // One engagement at the start, one after the manual flag changed.
  EXPECT_EQ(h.reasons(), (std::vector<std::string>{kReasonConfigDisabled, kReasonSoftwareEngaged, kReasonConfigDisabled,
                                                   kReasonSoftwareEngaged}));
  std::vector<int> keyframes;
  const auto frames = h.all<EncodedFrame>();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].keyframe) keyframes.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, 5}));
}

// 1080p at 60 fps and 10 Mbit/s is requested for the desktop over WGC. Every frame must still come
// from the software backend, carry the capture label and decode.
TEST_F(Worker, HandsDecodableH264WithinTheSoftwareCaps) {
  h.frame = [](int i) { return test_frame(1920, 1080, i, "monitor_wgc"); };
  h.stop_after = 5;
  h.run(VideoTarget::desktop(), {.target_fps = 60, .target_bitrate = 10'000'000, .capture_max_width = 1920});
  const auto frames = h.all<EncodedFrame>();
  ASSERT_EQ(frames.size(), 5u);
  testing::H264Decoder decoder;
  for (const auto& f : frames) {
    EXPECT_EQ(f.backend, kBackendSoftware);
    EXPECT_EQ(f.capture_method, "monitor_wgc");
    EXPECT_TRUE(decoder.decode(f.bytes));
  }
  // After the first frame the caps apply: 16 fps (62.5 ms apart).
  EXPECT_GE(h.captures[4] - h.captures[3], std::chrono::nanoseconds(62'500'000));
}

// The WGC "no frame yet" failure and the 0x0 frame are dropped without a status. The XGetImage
// failure and the odd-sized frame each report one, and only the fifth capture is encoded.
TEST_F(Worker, BadFramesAndCaptureFailures) {
  h.stop_after = 5;
  h.frame = [](int i) -> Result<capture::CaptureFrame> {
    if (i == 0) return fail("WGC monitor capture did not yield a frame yet");
    if (i == 1) return fail("XGetImage failed");
    if (i == 2) return test_frame(1601, 900, 1);
    if (i == 3) return test_frame(0, 0, 1);
    return test_frame(64, 32, 1);
  };
  h.run(VideoTarget::monitor("1"), {.target_fps = 30, .target_bitrate = 2'000'000, .capture_max_width = 1920});
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{
                              "Capture failed: XGetImage failed",
                              "YUV conversion failed: BGRA frame has odd dimensions (1601x900), cannot convert to YUV"}));
  EXPECT_EQ(h.all<EncodedFrame>().size(), 1u);
  // The failed capture paused 50 ms before the next.
  EXPECT_GE(h.captures[2] - h.captures[1], 50ms);
}

// Closing the events channel during capture 2 ends the worker, so a fourth capture never happens
// even though Stop would only come at 1000.
TEST_F(Worker, EndsWhenTheSessionStopsTakingFrames) {
  h.stop_after = 1000;
  h.on_capture = [](int i, Harness& self) {
    if (i == 2) self.events->close();
  };
  h.run(VideoTarget::desktop(), {.target_fps = 30, .target_bitrate = 2'000'000, .capture_max_width = 640});
  EXPECT_EQ(h.captures.size(), 3u);
}

// --- Hardware.

class HardwareWorker : public ::testing::Test {
 protected:
  // Clears the hardware switch, the MFT selector and the input variables, so the default hardware
  // attempt runs.
  void SetUp() override {
    env.unset(kHardwareEncoderVariable);
    env.unset(kMftSelectorVariable);
    env.unset(kMftInputVariable);
  }
  korvanel::testing::ScopedEnv env;
  Harness h;
};

TEST_F(HardwareWorker, UnreadableOutputOnEveryProfileLaddersToSoftwareFor120s) {
  // The transform profile has no suitable transformation here; both
  // transcoders are made but never write a byte.
  h.platform.enumerate_error = mf::Error{mf::kNoSuitableTransform, "no suitable transformation was found"};
  h.stop_after = 90;
  h.run(VideoTarget::desktop(), {.target_fps = 30, .target_bitrate = 4'000'000, .capture_max_width = 640});
  EXPECT_EQ(h.statuses(),
            (std::vector<std::string>{
                "Windows hardware encoder profile 'h264_mp4' produced unreadable H.264 bytes; retrying alternate "
                "profile 'h264es_mp4' before disabling hardware.",
                "Encode failed: Windows hardware encoder produced no readable H.264 bytes for profile 'h264_mp4' "
                "(buffered 0 bytes).",
                "Windows hardware encoder runtime exhausted all profiles after 'h264es_mp4' produced unreadable H.264 "
                "bytes; disabling hardware retries for 120s and falling back to software.",
                "Encode failed: Windows hardware encoder produced no readable H.264 bytes for profile 'h264es_mp4' "
                "(buffered 0 bytes).",
            }));
  // Each profile is created exactly once, in this order.
  EXPECT_EQ(h.transcoder.created, (std::vector<std::string>{"h264_mp4", "h264es_mp4"}));
  const auto json = hardware_encoder_state_json(h.state, h.clock.now());
  EXPECT_EQ(json["preferredNow"], false);
  // Only 90 frames at 30 fps (about 3 s) have passed on the fake clock, so most of the 120 s block
  // remains.
  EXPECT_GE(json["disabledRemainingSecs"].get<int>(), 110);
  // All three profiles are recorded as unsupported in the shared state.
  EXPECT_EQ(json["unsupportedProfiles"], nlohmann::json::parse(R"(["h264_mp4","h264es_mp4","mf_h264_transform"])"));
  const auto reasons = h.reasons();
  // The switch back to software after hardware failed is reported once.
  EXPECT_EQ(std::ranges::count(reasons, std::string("hardware_retry_from_software")), 1);
  EXPECT_EQ(h.all<EncodedFrame>().back().backend, kBackendSoftware);

  // Another session's worker in this process goes straight to software.
  Harness next;
  next.stop_after = 3;
  next.run(VideoTarget::desktop(), {.target_fps = 30, .target_bitrate = 4'000'000, .capture_max_width = 640},
           HardwareBackends{&h.platform, &h.transcoder, &h.state, &next.clock});
  // It sees hardware disabled for the process and goes straight to software without any status.
  EXPECT_EQ(next.reasons(), (std::vector<std::string>{kReasonProcessDisabled, kReasonSoftwareEngaged}));
  EXPECT_TRUE(next.statuses().empty());
}

// At 1 fps each capture is one second. Creation fails at once, the status lists every profile
// tried, and software takes over from the first frame.
TEST_F(HardwareWorker, FailedCreationFallsBackAtOnceAndRetriesAfter20s) {
  h.transcoder.error = "Failed to allocate hardware encoder stream: no transcoder";
  h.stop_after = 25;
  h.run(VideoTarget::desktop(), {.target_fps = 1, .target_bitrate = 4'000'000, .capture_max_width = 640});
  const auto statuses = h.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_TRUE(statuses[0].starts_with("Hardware encoder unavailable, falling back to software: Failed to initialize "
                                      "Windows hardware H.264 encoder. Profiles tried: mf_h264_transform: No hardware "
                                      "H.264 MFT encoder was enumerated. | h264_mp4: "))
      << statuses[0];
  EXPECT_EQ(h.reasons().front(), kReasonSoftwareEngaged);
  // The second attempt, 20 frames (20 s) later.
  EXPECT_EQ(h.transcoder.created.size(), 4u);
  EXPECT_EQ(h.all<EncodedFrame>().size(), 25u);
}

// Media Foundation is absent on this machine, so hardware is disabled for the process. Over 45 s,
// well past any retry time, nothing is rebuilt.
TEST_F(HardwareWorker, WithoutMediaFoundationNothingIsAttemptedOrRebuilt) {
  h.stop_after = 45;
  auto backends = default_hardware_backends();
  backends.clock = &h.clock;
  h.run(VideoTarget::desktop(), {.target_fps = 1, .target_bitrate = 4'000'000, .capture_max_width = 640}, backends);
  EXPECT_EQ(h.reasons(), (std::vector<std::string>{kReasonProcessDisabled, kReasonSoftwareEngaged}));
  EXPECT_TRUE(h.statuses().empty());
  std::size_t keyframes = 0;
  for (const auto& f : h.all<EncodedFrame>()) keyframes += f.keyframe;
  EXPECT_EQ(keyframes, 1u) << "no rebuild, so no forced key frame after the first";
}

// Spaces and capitals do not keep "off" from being honoured: the enumerated encoder is never
// activated.
TEST_F(HardwareWorker, ConfigSwitchOffNeverTriesHardware) {
  env.set(kHardwareEncoderVariable, " Off ");
  h.platform.encoders.push_back({.name = "NVIDIA", .clsid = "C1"});
  h.stop_after = 3;
  h.run(VideoTarget::desktop(), {.target_fps = 30, .target_bitrate = 4'000'000, .capture_max_width = 640});
  EXPECT_TRUE(h.platform.activation_log.empty());
  EXPECT_EQ(h.reasons().front(), kReasonConfigDisabled);
}

// One enumerated encoder with the default fake script initialises hardware directly. The detail
// reads profile/name/input subtype, and ARGB32 is chosen here.
TEST_F(HardwareWorker, AWorkingTransformEncodesWithItsDetailAndSampleTimes) {
  testing::FakeEncoderEntry nvidia{.name = "NVIDIA H.264", .clsid = "C1"};
  h.platform.encoders.push_back(nvidia);
  h.stop_after = 3;
  h.run(VideoTarget::desktop(), {.target_fps = 30, .target_bitrate = 4'000'000, .capture_max_width = 640});
  const auto changed = h.all<BackendChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].reason, kReasonHardwareInitialized);
  EXPECT_EQ(changed[0].detail, "mf_h264_transform/NVIDIA H.264/ARGB32");
  // The entry copied into the platform reaches the same script through its pointer, so this local
  // entry sees the inputs that were recorded.
  const auto& inputs = nvidia.script->inputs;
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1].time - inputs[0].time, 166'666);
  EXPECT_EQ(h.all<EncodedFrame>().size(), 3u);
  EXPECT_TRUE(h.all<EncodedFrame>()[0].keyframe);
}

// Frames with equal bytes give equal fingerprints. Changing one byte on the middle row (row 16 of
// 32) changes it, and so does changing the dimensions.
TEST(Fingerprint, SamplesTheGridAndThreeRows) {
  auto a = test_frame(64, 32, 1);
  auto b = a;
  EXPECT_EQ(frame_fingerprint(a.pixels, 64, 32), frame_fingerprint(b.pixels, 64, 32));
  // The middle row is one of the three rows read whole.
  b.pixels[(16 * 64 + 33) * 4] ^= 0xFF;
  EXPECT_NE(frame_fingerprint(a.pixels, 64, 32), frame_fingerprint(b.pixels, 64, 32));
  // The same bytes under another size are another frame.
  EXPECT_NE(frame_fingerprint(a.pixels, 64, 32), frame_fingerprint(a.pixels, 32, 64));
  // A short buffer leaves samples out instead of reading past it.
  std::vector<std::uint8_t> small(10);
  (void)frame_fingerprint(small, 64, 32);
  // A rate of 0 is treated like 1 fps, giving one second rather than a division by zero.
  EXPECT_EQ(frame_interval(0), std::chrono::nanoseconds(1s));
  EXPECT_EQ(frame_interval(1), std::chrono::nanoseconds(1s));
  EXPECT_EQ(frame_interval(60), std::chrono::nanoseconds(16'666'666));
}

}  // namespace
}  // namespace korvanel::media
