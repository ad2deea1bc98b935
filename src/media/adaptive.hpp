#pragma once
// The adaptive quality step that the session runs on each egress feedback
// of the video stream: the decode-pressure recovery of hardware encoders
// and the software and hardware rules that move frame rate, width and
// bitrate. Pure functions: the session passes its figures and state in and
// sends the commands and notes that come out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/clock.hpp"
#include "media/video_types.hpp"

namespace korvanel::media {

struct EgressFeedback {
  std::uint64_t pli = 0, fir = 0, nack = 0;
  // The fraction of packets lost (0..1) as the media stack reports it;
  // the hardware rule reads it as percent.
  std::optional<double> loss;
};

struct AdaptiveSnapshot {
  double frame_rate_estimate = 0;
  std::uint64_t frames_sent = 0;
  std::optional<std::uint64_t> dedup_skips;
  std::optional<double> round_trip_ms;
  double capture_ms = 0, yuv_ms = 0, encode_ms = 0, pipeline_ms = 0;
  std::string capture_method;
  std::string encoder_backend;
  std::vector<std::string> recent_notes;  // the session's notes, oldest first
};

struct AdaptiveState {
  std::uint64_t previous_pli = 0, previous_fir = 0;
  std::optional<SteadyTime> last_recovery;
  std::uint64_t recoveries = 0;
  std::optional<SteadyTime> last_adjustment;
  std::uint64_t adjustments = 0;
  std::optional<SteadyTime> last_forced_keyframe;
};

struct AdaptiveOutcome {
  std::vector<EncoderCommand> commands;  // to send, in order
  std::vector<std::string> notes;
  std::optional<VideoEncodeSettings> new_settings;
  bool snapshot_targets_changed = false;  // the hardware rule's targetFps, captureMaxWidth, targetBitrateKbps
};

AdaptiveOutcome adaptive_quality_step(const EgressFeedback& feedback, const AdaptiveSnapshot& snapshot,
                                      const VideoTarget& target, const VideoEncodeSettings& settings,
                                      AdaptiveState& state, SteadyTime now);

}  // namespace korvanel::media
