/*
 * Decides, once per feedback report, how the video encoder should change, and returns notes,
 * encoder commands and any new settings instead of applying them. adaptive_quality_step notes
 * non-zero feedback counters and lets a hardware encoder ask for a restart under decode pressure.
 * Then, unless settings are manual or the last adjustment is under two seconds old, it runs the
 * software or the hardware rule. AdaptiveState keeps counters, timestamps and tallies between
 * calls, so the same object has to be passed on every step.
 */
#include "media/adaptive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "media/software_encoder.hpp"

namespace korvanel::media {
namespace {

using std::chrono::seconds;

// Notes beginning with this text mark a recovery; decode_pressure holds back a new one while any
// of the snapshot's last eight notes carries it.
constexpr const char* kRecoveryPrefix = "Hardware decode pressure recovery";
constexpr std::size_t kRecoveryNoteLookback = 8;
constexpr auto kRecoveryGap = seconds(8);
constexpr auto kAdjustmentGap = seconds(2);
constexpr std::uint32_t kHardwareMaxBitrate = 10'000'000;
// The software rule uses this whenever the emergency profile holds or the target ends below 4 fps.
constexpr std::uint32_t kEmergencyBitrate = 1'800'000;

std::string fmt_opt(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("n/a"); }

std::uint32_t clamp_bitrate(double value, std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint32_t>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

bool decode_pressure(const EgressFeedback& f, const AdaptiveSnapshot& s, AdaptiveState& st, SteadyTime now,
                     AdaptiveOutcome& out) {
  // A counter that went down gives a delta of zero instead of a wrapped value, and the baseline
  // still moves to the new figure.
  const std::uint64_t delta_pli = f.pli > st.previous_pli ? f.pli - st.previous_pli : 0;
  const std::uint64_t delta_fir = f.fir > st.previous_fir ? f.fir - st.previous_fir : 0;
  st.previous_pli = f.pli;
  st.previous_fir = f.fir;
  const auto& notes = s.recent_notes;
  const auto from = notes.size() > kRecoveryNoteLookback ? notes.end() - kRecoveryNoteLookback : notes.begin();
  const bool recent_note = std::any_of(from, notes.end(), [](const std::string& n) { return n.starts_with(kRecoveryPrefix); });
  const double loss = f.loss.value_or(0);
  // Every condition must hold: no recent recovery note, at least eight seconds since the last
  // recovery, loss at most 0.5%, and an estimate above 0 and at most 4 fps. It also needs over 19
  // PLIs in total, over 7 frames sent, and over 3 new PLIs or any new FIR. Example: PLI 18 to 24
  // at 3 fps gives delta 6 and passes.
  const bool due = !recent_note && (!st.last_recovery || now - *st.last_recovery >= kRecoveryGap) && loss <= 0.005 &&
                   s.frame_rate_estimate > 0 && s.frame_rate_estimate <= 4 && f.pli > 19 && s.frames_sent > 7 &&
                   (delta_pli > 3 || delta_fir > 0);
  if (!due) return false;
  ++st.recoveries;
  st.last_recovery = now;
  st.last_forced_keyframe = now;
  out.notes.push_back(fmt::format("{} (deltaPli={} deltaFir={} loss={} fps={} frames={} totalRecoveries={}); "
                                  "restarting hardware encoder and keeping software fallback disabled.",
                                  kRecoveryPrefix, delta_pli, delta_fir, loss, s.frame_rate_estimate, s.frames_sent,
                                  st.recoveries));
  out.commands.push_back(encoder_command::HardwareRestart{"hardware_decode_pressure"});
  return true;
}

void software_rule(const EgressFeedback& f, const AdaptiveSnapshot& s, const VideoTarget& target,
                   const VideoEncodeSettings& current, AdaptiveState& st, SteadyTime now, AdaptiveOutcome& out) {
  VideoEncodeSettings next = current;
  const double fps = current.target_fps;
  // Frame time in ms, with fps under 1 treated as 1 so there is no division by zero. Example: 30
  // fps gives 33.3 ms, so YUV over 15 ms or encode over 16.7 ms counts as hot.
  const double budget = 1000.0 / std::max(fps, 1.0);
  const SoftwareCaps caps = software_caps(target, s.capture_method);
  const bool yuv_hot = s.yuv_ms > 0.45 * budget;
  const bool encode_hot = s.encode_ms > 0.5 * budget;
  const bool pressure = s.pipeline_ms > 0.85 * budget || s.capture_ms > 0.7 * budget || yuv_hot || encode_hot;
  const bool capture_bottleneck = s.capture_ms > 0.95 * budget;
  const bool pipeline_bottleneck = s.pipeline_ms > budget;
  // Exactly "gdi": no capture here is labelled so, and matching "contains"
  // would hold every raise back on the X11 copy.
  const bool gdi = s.capture_method == "gdi";
  // Needs dedup skips at least equal to frames sent and at least 10; a static scene keeps the
  // very-slow step from narrowing the width.
  const bool static_scene = s.dedup_skips && *s.dedup_skips >= std::max<std::uint64_t>(s.frames_sent, 10);
  const bool saturated = capture_bottleneck || encode_hot || yuv_hot || gdi || pipeline_bottleneck;
  const double est = s.frame_rate_estimate;
  const bool enough = s.frames_sent >= 24;
  // All three levels need 24 frames sent, pressure and a positive estimate. Example at 30 fps:
  // under 22.5 is slow, under 12 very slow, under 2.5 emergency.
  const bool slow = enough && pressure && est > 0 && est < 0.75 * fps;
  const bool veryslow = enough && pressure && est > 0 && est < 0.4 * fps;
  const bool emergency = enough && pressure && est > 0 && est < 2.5;
  const double loss = f.loss.value_or(0);
  const auto rtt = s.round_trip_ms;
  bool changed = false;

  if (veryslow) {
    if (next.target_fps >= 5) {
      // Only from 5 fps upward: minus 2, or minus 3 when saturated, never under 4. Example: 5 fps
      // saturated gives max(2, 4) = 4.
      next.target_fps = std::max<std::uint32_t>(next.target_fps - 2 - (saturated ? 1 : 0), 4);
      changed = true;
    }
    if (saturated && next.capture_max_width > 1280 && !static_scene) {
      // When encode alone is hot the step is 128 px; any other saturation cause gives 192.
      // Example: 1400 - 192 = 1208, which is lifted to 1280.
      const std::uint32_t step = (pipeline_bottleneck || yuv_hot || gdi || capture_bottleneck) ? 192 : 128;
      next.capture_max_width = std::max<std::uint32_t>(1280, next.capture_max_width - step);
      changed = true;
    }
  }
  if (emergency) {
    if (next.target_fps > 3) {
      next.target_fps = 3;
      changed = true;
    }
    if (next.capture_max_width > 1280 && saturated) {
      next.capture_max_width = 1280;
      changed = true;
    }
  }
  std::uint32_t bitrate = 0;
  const char* direction = "hold";
  if (emergency || next.target_fps < 4) {
    bitrate = kEmergencyBitrate;
  } else {
    // Good needs loss ≤0.5%, rtt unknown or ≤180 ms, no pressure or saturation, and the estimate
    // at least 90% of the target. It first adds 1 fps up to the caps, then 128 px of width.
    const bool good = loss <= 0.005 && (!rtt || *rtt <= 180) && !pressure && !saturated &&
                      est >= 0.9 * std::max(static_cast<double>(next.target_fps), 1.0);
    if (good) {
      if (next.target_fps < caps.max_fps) {
        ++next.target_fps;
        changed = true;
      } else if (next.capture_max_width < kMaxSoftwareWidth) {
        next.capture_max_width = std::min(kMaxSoftwareWidth, next.capture_max_width + 128);
        changed = true;
      }
    }
    // First match wins: very slow 0.72, slow 0.8, loss ≥4% or rtt over 249 ms 0.75, good 1.1, else
    // 1. Example: 2,000,000 when slow gives 1,600,000 before clamping.
    const double factor = veryslow ? 0.72 : slow ? 0.8 : (loss >= 0.04 || (rtt && *rtt > 249)) ? 0.75 : good ? 1.1 : 1.0;
    bitrate = clamp_bitrate(current.target_bitrate * factor, kSoftwareMinBitrate, caps.max_bitrate);
  }
  if (bitrate > current.target_bitrate) direction = "raise";
  else if (bitrate < current.target_bitrate) direction = "drop";
  const std::uint64_t diff = bitrate > current.target_bitrate ? bitrate - current.target_bitrate
                                                              : current.target_bitrate - bitrate;
  // Without an fps or width change, a move smaller than both 50 kbps and 5% is dropped. Example:
  // at 2,000,000 the bar is 100,000, so a 1.1 raise to 2,200,000 is sent.
  if (!changed && diff < std::max<std::uint64_t>(50'000, current.target_bitrate / 20)) return;
  next.target_bitrate = bitrate;
  st.last_forced_keyframe = now;
  ++st.adjustments;
  out.new_settings = next;
  out.commands.push_back(encoder_command::Settings{next});
  out.commands.push_back(encoder_command::ForceKeyframe{});
  if (next.target_fps != current.target_fps || next.capture_max_width != current.capture_max_width) {
    out.notes.push_back(fmt::format("Software encoder saturation: target fps {} -> {} and maxWidth {} -> {} "
                                    "(captureBottleneck={} yuvBottleneck={} pipelineBottleneck={} staticScene={}).",
                                    current.target_fps, next.target_fps, current.capture_max_width,
                                    next.capture_max_width, capture_bottleneck, yuv_hot, pipeline_bottleneck,
                                    static_scene));
  }
  if (emergency) {
    out.notes.push_back(fmt::format("Software emergency profile engaged: fps<2.5 detected, clamping to {} fps / {} px / {} kbps.",
                                    next.target_fps, next.capture_max_width, bitrate / 1000));
  }
  out.notes.push_back(fmt::format(
      "Adaptive bitrate {}: {} -> {} kbps (loss={} rtt={}ms fps={} workerCapture={}ms workerEncode={}ms "
      "workerPipeline={}ms pressure={} software={} total_adjustments={})",
      direction, current.target_bitrate / 1000, bitrate / 1000, fmt_opt(f.loss), fmt_opt(rtt), est, s.capture_ms,
      s.encode_ms, s.pipeline_ms, pressure, true, st.adjustments));
}

void hardware_rule(const EgressFeedback& f, const AdaptiveSnapshot& s, const VideoEncodeSettings& current,
                   AdaptiveState& st, AdaptiveOutcome& out) {
  // The stack reports loss as a ratio; this rule's thresholds are percent.
  const double loss = f.loss.value_or(0) * 100;
  const double rtt = s.round_trip_ms.value_or(0);
  std::uint32_t fps = current.target_fps;
  double bitrate = current.target_bitrate;
  std::uint32_t width = current.capture_max_width;
  // Loss is in percent here, and rtt is 0 when unknown. Severe means loss ≥10% or rtt ≥350 ms.
  // Moderate works out to loss ≥5% or rtt over 179 ms. Clear means loss ≤1%, rtt unknown or under
  // 91 ms, and bitrate under the cap.
  const bool severe = loss >= 10 || rtt >= 350;
  const bool moderate = !severe && (loss >= 5 || (loss > 1 && loss < 5 && rtt > 179) || (loss <= 1 && rtt > 179));
  const bool clear = !severe && !moderate && loss <= 1 && (!s.round_trip_ms || rtt < 91) && bitrate < kHardwareMaxBitrate;
  // The floors hold for the result: a narrow capture under congestion
  // comes out at the floor, not below it.
  if (severe) {
    // Example severe case: 60 fps, 8,000,000 bps and 1920 px become 54 fps, 5,600,000 bps and 1664
    // px. The guarded subtractions keep small values from wrapping.
    fps = std::max<std::uint32_t>(fps > 6 ? fps - 6 : 0, 24);
    bitrate *= 0.7;
    width = std::max<std::uint32_t>(width > 256 ? width - 256 : 0, 1280);
  } else if (moderate) {
    fps = std::max<std::uint32_t>(fps > 4 ? fps - 4 : 0, 30);
    bitrate *= 0.85;
    width = std::max<std::uint32_t>(width > 128 ? width - 128 : 0, 1600);
  } else if (clear) {
    if (fps < 60) fps = std::min<std::uint32_t>(fps + 4, 60);
    bitrate = std::min<double>(bitrate + 800'000, kHardwareMaxBitrate);
    if (width < 1920) width = std::min<std::uint32_t>(width + 128, 1920);
  }
  const std::uint32_t new_bitrate = clamp_bitrate(bitrate, kSoftwareMinBitrate, kHardwareMaxBitrate);
  // An unchanged result emits nothing and is not counted. For example, loss 0 with rtt 120 ms
  // matches none of the three cases, so a bitrate already inside the bounds stays as it is.
  if (new_bitrate == current.target_bitrate && fps == current.target_fps && width == current.capture_max_width) return;
  VideoEncodeSettings next = current;
  next.target_bitrate = new_bitrate;
  next.target_fps = fps;
  next.capture_max_width = width;
  ++st.adjustments;
  out.new_settings = next;
  out.snapshot_targets_changed = true;
  out.commands.push_back(encoder_command::Settings{next});
  out.commands.push_back(encoder_command::ForceKeyframe{});
  out.notes.push_back(fmt::format("Hardware adaptive profile changed: loss={}% rtt={}ms bitrate={}kbps fps={} width={} "
                                  "adjustments={}.",
                                  loss, rtt, new_bitrate / 1000, fps, width, st.adjustments));
}

}  // namespace

AdaptiveOutcome adaptive_quality_step(const EgressFeedback& f, const AdaptiveSnapshot& s, const VideoTarget& target,
                                      const VideoEncodeSettings& settings, AdaptiveState& st, SteadyTime now) {
  AdaptiveOutcome out;
  if (f.pli || f.fir || f.nack) {
    out.notes.push_back(fmt::format("Video egress feedback pli={} fir={} nack={} loss={}.", f.pli, f.fir, f.nack,
                                    fmt_opt(f.loss)));
  }
  // Runs before the manual and timing gates, so a hardware restart can come even with manual
  // settings or inside the two-second gap.
  if (s.encoder_backend == kBackendHardware) decode_pressure(f, s, st, now, out);
  if (settings.manual) return out;
  // The time is stamped before the rule runs, so a step that changes nothing still starts a new
  // two-second wait.
  if (st.last_adjustment && now - *st.last_adjustment < kAdjustmentGap) return out;
  st.last_adjustment = now;
  // Only the software backend takes the software rule; every other backend takes the hardware
  // rule.
  if (s.encoder_backend == kBackendSoftware) software_rule(f, s, target, settings, st, now, out);
  else hardware_rule(f, s, settings, st, out);
  return out;
}

}  // namespace korvanel::media
