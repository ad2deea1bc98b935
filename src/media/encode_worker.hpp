#pragma once
// The video encode worker of a remote-desktop session, on its own thread
// ("remote-webrtc-encoder"): it paces captures at the target frame rate,
// skips unchanged frames under narrow conditions, keeps one H.264 encoder
// (hardware when it works, OpenH264 otherwise) and hands each access unit
// to the session. It falls back to software and tries hardware again on
// its own. The clock, the capture and the hardware platforms are injected
// so tests drive every path on a fake clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "capture/frame.hpp"
#include "media/channel.hpp"
#include "media/hardware_encoder.hpp"
#include "media/video_types.hpp"

namespace korvanel::media {

inline constexpr const char* kMftSelectorVariable = "KORVANEL_REMOTE_H264_MFT_SELECTOR";

// Every interval of the worker, named so tests can reason about them.
struct EncodeWorkerTimings {
  std::chrono::milliseconds capture_failure_pause{50};
  std::chrono::milliseconds init_failure_pause{50};
  std::chrono::milliseconds input_activity_window{1200};
  std::chrono::milliseconds dedup_window{150};
  std::chrono::seconds hardware_retry{20};
  std::chrono::milliseconds alternate_profile_retry{250};
  std::chrono::seconds exhausted_process_disable{120};
  std::chrono::seconds exhausted_session_fallback{180};
  std::uint32_t hardware_successes_to_forgive = 60;
};

using FrameCapture = std::function<Result<capture::CaptureFrame>(const VideoTarget&, std::uint32_t max_width)>;

// The frame source of the capture room: desktop, window or monitor.
Result<capture::CaptureFrame> capture_video_target(const VideoTarget& target, std::uint32_t max_width);

struct EncodeWorkerDeps {
  MediaClock* clock = nullptr;
  FrameCapture capture;
  HardwareBackends hardware;
  EncodeWorkerTimings timings;
};
EncodeWorkerDeps default_encode_worker_deps();

struct EncodeWorkerStart {
  VideoTarget target;
  VideoEncodeSettings settings;
  ChannelPtr<EncoderCommand> commands;
  ChannelPtr<EncoderEvent> events;
};

// Runs the worker on the calling thread until Stop, a closed command
// channel, or a session that no longer takes frames.
void run_encode_worker(EncodeWorkerStart start, EncodeWorkerDeps deps);
// The same on a thread of its own, named for the worker.
std::thread start_encode_worker(EncodeWorkerStart start, EncodeWorkerDeps deps);

// --- The worker's pure rules, exposed for their tests.

// CRC-32 over the size, a grid of sampled pixels and three rows.
std::uint32_t frame_fingerprint(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
// 1 s below 2 fps, else 1e9 / fps ns.
std::chrono::nanoseconds frame_interval(std::uint32_t fps);

struct SkipInputs {
  bool input_active = false;
  bool force_keyframe = false;
  std::optional<std::uint32_t> previous_fingerprint;
  std::uint32_t fingerprint = 0;
  bool manual = false;
  bool desktop = false;
  std::uint32_t target_fps = 0;
  std::optional<std::chrono::nanoseconds> since_last_handover;
  std::chrono::nanoseconds dedup_window{std::chrono::milliseconds(150)};
};
bool should_skip_duplicate(const SkipInputs& in);

}  // namespace korvanel::media
