#include "media/encode_worker.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/utf8.hpp"
#include "capture/frame_source.hpp"
#include "media/software_encoder.hpp"
#include "media/yuv.hpp"

namespace korvanel::media {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr const char* kThreadName = "remote-webrtc-encoder";
constexpr std::uint32_t kMinHardwareBitrate = 600'000;
constexpr const char* kUnreadableMarker = "produced no readable H.264 bytes";

double ms_between(SteadyTime a, SteadyTime b) { return duration<double, std::milli>(b - a).count(); }

template <class T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

std::optional<std::string> selector_from_env() {
  const char* raw = std::getenv(kMftSelectorVariable);
  if (!raw) return std::nullopt;
  const std::string_view trimmed = trim_utf8(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

class Worker {
 public:
  Worker(EncodeWorkerStart start, EncodeWorkerDeps deps)
      : deps_(std::move(deps)),
        clock_(*deps_.clock),
        state_(*deps_.hardware.state),
        commands_(std::move(start.commands)),
        events_(std::move(start.events)),
        target_(std::move(start.target)),
        settings_(start.settings),
        started_at_(clock_.now()) {}

  void run() {
    // COM and Media Foundation exist only where the platform has them;
    // elsewhere there is nothing to start and nothing to report.
    mf::Platform& platform = *deps_.hardware.mf;
    bool media_started = false;
    if (platform.present()) {
      if (auto started = platform.startup(); started) {
        media_started = true;
      } else {
        status("Video worker Media Foundation init failed: " + started.error());
      }
    }
    while (drain_commands() && step()) {
    }
    if (media_started) platform.shutdown();
  }

 private:
  void status(std::string text) { events_->send(encoder_event::Status{std::move(text)}); }

  std::optional<std::string> hardware_detail() const {
    if (!hw_) return std::nullopt;
    if (hw_->profile != kProfileTransform) return hw_->profile;
    return fmt::format("{}/{}/{}", hw_->profile, hw_->friendly_name, input_kind_name(hw_->input_kind));
  }

  void backend_changed(std::string reason) {
    events_->send(encoder_event::BackendChanged{backend_, std::move(reason), hardware_detail()});
  }

  bool retry_passed(SteadyTime now) const { return !retry_at_ || *retry_at_ <= now; }
  bool process_disabled(SteadyTime now) const {
    return state_.disabled_at(now) || state_.all_profiles_unsupported();
  }

  void forget_frames() {
    previous_fingerprint_.reset();
    last_handover_.reset();
  }
  void forget_hardware_history() {
    hw_failures_ = 0;
    hw_successes_ = 0;
    failed_profiles_.clear();
  }

  void reset() {
    hw_.reset();
    sw_.reset();
    forget_frames();
    input_until_.reset();
    forget_hardware_history();
    pinned_ = false;
    force_keyframe_ = true;
  }

  void hardware_restart(const std::string& reason) {
    hw_.reset();
    sw_.reset();
    backend_ = kBackendUninitialized;
    retry_at_.reset();
    pinned_ = false;
    session_hw_disabled_ = false;
    forget_frames();
    forget_hardware_history();
    force_keyframe_ = true;
    std::string label = reason;
    std::ranges::replace(label, ' ', '_');
    backend_changed("hardware_retry_" + label);
  }

  // False when the worker must end.
  bool drain_commands() {
    while (auto command = commands_->try_receive()) {
      if (!apply(*command)) return false;
    }
    return !commands_->closed();
  }

  bool apply(EncoderCommand& command) {
    using namespace encoder_command;
    if (auto* s = std::get_if<Settings>(&command)) {
      const bool changed = s->settings != settings_;
      settings_ = s->settings;
      if (changed) reset();
    } else if (auto* t = std::get_if<Target>(&command)) {
      target_ = t->target;
      reset();
    } else if (std::holds_alternative<InputActivity>(command)) {
      input_until_ = clock_.now() + deps_.timings.input_activity_window;
    } else if (std::holds_alternative<ForceKeyframe>(command)) {
      force_keyframe_ = true;
    } else if (auto* r = std::get_if<HardwareRestart>(&command)) {
      hardware_restart(r->reason);
    } else if (std::holds_alternative<Stop>(command)) {
      return false;
    }
    return true;
  }

  // One pass of the main loop; false when the worker must end.
  bool step() {
    SteadyTime now = clock_.now();
    if (next_deadline_ && now < *next_deadline_) {
      clock_.sleep_for(std::clamp<nanoseconds>(*next_deadline_ - now, milliseconds(1), milliseconds(5)));
      return true;
    }
    const nanoseconds interval = frame_interval(settings_.target_fps);
    next_deadline_ = next_deadline_ && *next_deadline_ + interval >= now ? *next_deadline_ + interval : now + interval;

    const SteadyTime captured_at = clock_.now();
    auto frame = deps_.capture(target_, settings_.capture_max_width);
    const SteadyTime captured = clock_.now();
    if (!frame) {
      if (frame.error().find("did not yield a frame yet") != std::string::npos) return true;
      status("Capture failed: " + frame.error());
      clock_.sleep_for(deps_.timings.capture_failure_pause);
      return true;
    }
    if (frame->width == 0 || frame->height == 0) return true;
    capture_method_ = frame->label;

    const std::uint32_t fingerprint = frame_fingerprint(frame->pixels, frame->width, frame->height);
    const SteadyTime fingerprinted = clock_.now();
    const bool input_active = input_until_ && *input_until_ > captured_at;
    if (should_skip_duplicate({.input_active = input_active,
                               .force_keyframe = force_keyframe_,
                               .previous_fingerprint = previous_fingerprint_,
                               .fingerprint = fingerprint,
                               .manual = settings_.manual,
                               .desktop = target_.kind == VideoTarget::Kind::Desktop,
                               .target_fps = settings_.target_fps,
                               .since_last_handover = last_handover_
                                                          ? std::optional<nanoseconds>(captured_at - *last_handover_)
                                                          : std::nullopt,
                               .dedup_window = deps_.timings.dedup_window})) {
      dedup_skips_ = saturating_add<std::uint64_t>(dedup_skips_, 1);
      return true;
    }

    now = clock_.now();
    if (session_hw_disabled_ && retry_passed(now) && !state_.disabled_at(now)) {
      session_hw_disabled_ = false;
      retry_at_.reset();
    }
    if (sw_ && retry_passed(now) && hardware_encoder_preferred_now(state_, now)) hardware_restart("from_software");

    // A frame of another size than the live encoder's (a resized window,
    // a new screen mode) would be read past its end by the encoder: make a
    // new encoder for it, starting with a key frame.
    if (encoder_size() && *encoder_size() != std::pair(frame->width, frame->height)) {
      hw_.reset();
      sw_.reset();
      force_keyframe_ = true;
    }
    if (!hw_ && !sw_ && !select_encoder(*frame)) return true;
    return encode(*frame, fingerprint, captured_at, captured, fingerprinted);
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> encoder_size() const {
    if (sw_) return std::pair(sw_->config().width, sw_->config().height);
    if (hw_) return std::pair(hw_->width, hw_->height);
    return std::nullopt;
  }

  // False when no encoder could be made this time.
  bool select_encoder(const capture::CaptureFrame& frame) {
    const SteadyTime now = clock_.now();
    if (!hardware_encoder_enabled_by_env()) {
      backend_changed(kReasonConfigDisabled);
    } else if (session_hw_disabled_) {
      backend_changed(kReasonSessionDisabled);
    } else if (retry_passed(now) && !state_.all_profiles_unsupported()) {
      HardwareEncoderRequest request{.width = frame.width,
                                     .height = frame.height,
                                     .bitrate = std::max(settings_.target_bitrate, kMinHardwareBitrate),
                                     .fps = std::max<std::uint32_t>(settings_.target_fps, 1),
                                     .preferred_profile = preferred_profile_,
                                     .pinned = pinned_,
                                     .selector = selector_from_env()};
      if (const char* input = std::getenv(kMftInputVariable)) request.input_preference = input;
      auto created = create_hardware_h264_encoder(deps_.hardware, request);
      if (created) {
        hw_ = std::move(*created);
        backend_ = kBackendHardware;
        retry_at_.reset();
        preferred_profile_ = hw_->profile;
        pinned_ = false;
        sample_time_ = 0;
        force_keyframe_ = true;
        backend_changed(kReasonHardwareInitialized);
        return true;
      }
      const SteadyTime after = clock_.now();
      const auto view = state_.view();
      if (view.disabled_until && *view.disabled_until > after) {
        retry_at_ = *view.disabled_until;
        session_hw_disabled_ = true;
      } else {
        retry_at_ = after + deps_.timings.hardware_retry;
      }
      status("Hardware encoder unavailable, falling back to software: " + created.error());
    } else {
      // Also when no profile can work in this process (no Media Foundation):
      // an attempt that cannot succeed would fail, wait 20 s, tear the
      // software encoder down for the retry and start again with a key
      // frame, over and over.
      backend_changed(process_disabled(now) ? kReasonProcessDisabled : kReasonRetryPending);
    }
    return start_software(frame);
  }

  bool start_software(const capture::CaptureFrame& frame) {
    pinned_ = false;
    settings_ = apply_software_caps(settings_, software_caps(target_, capture_method_));
    auto created = SoftwareH264Encoder::create(
        {.width = frame.width, .height = frame.height, .bitrate = settings_.target_bitrate, .fps = settings_.target_fps});
    if (!created) {
      status("Encoder init failed: Failed to initialize OpenH264 desktop encoder: " + created.error());
      clock_.sleep_for(deps_.timings.init_failure_pause);
      return false;
    }
    sw_ = std::move(*created);
    backend_ = kBackendSoftware;
    sample_time_ = 0;
    force_keyframe_ = true;
    backend_changed(kReasonSoftwareEngaged);
    return true;
  }

  bool encode(const capture::CaptureFrame& frame, std::uint32_t fingerprint, SteadyTime captured_at,
              SteadyTime captured, SteadyTime fingerprinted) {
    if (!hw_ && !sw_) {
      status("Encoder missing after initialization");
      return true;
    }
    std::int64_t sample_time = 0;
    if (hw_) {
      sample_time = sample_time_;
      const std::int64_t step = std::max<std::int64_t>(10'000'000 / std::max<std::uint32_t>(settings_.target_fps, 60), 1);
      sample_time_ = saturating_add<std::int64_t>(sample_time_, step);
    }
    const bool needs_yuv = sw_ || (hw_->profile == kProfileTransform && hw_->input_kind == InputKind::Nv12);
    std::optional<I420Frame> i420;
    const SteadyTime yuv_start = clock_.now();
    if (needs_yuv) {
      auto converted = bgra_to_i420(frame.pixels, frame.width, frame.height);
      if (!converted) {
        status("YUV conversion failed: " + converted.error());
        return true;
      }
      i420 = std::move(*converted);
    }
    const SteadyTime encode_start = clock_.now();
    const bool keyframe = force_keyframe_;
    Result<Bytes> bytes = fail("");
    if (hw_) {
      bytes = encode_frame_hardware(*hw_, frame.pixels, i420 ? &*i420 : nullptr, keyframe, sample_time);
    } else if (!i420) {
      bytes = fail("OpenH264 encoder requires a YUV frame but none was provided.");
    } else {
      if (keyframe) sw_->force_intra_frame();
      const auto timestamp = std::chrono::duration_cast<milliseconds>(captured_at - started_at_).count();
      bytes = sw_->encode(*i420, timestamp);
      if (!bytes) bytes = fail("Failed to encode H.264 desktop frame: " + bytes.error());
    }
    const SteadyTime encoded = clock_.now();
    if (!bytes) {
      encode_failed(bytes.error());
      return true;
    }
    if (bytes->empty()) return true;
    encoder_event::EncodedFrame event{.bytes = std::move(*bytes),
                                      .backend = backend_,
                                      .capture_method = capture_method_,
                                      .captured_at = captured_at,
                                      .dedup_skips = dedup_skips_,
                                      .capture_ms = ms_between(captured_at, captured),
                                      .fingerprint_ms = ms_between(captured, fingerprinted),
                                      .yuv_ms = ms_between(yuv_start, encode_start),
                                      .encode_ms = ms_between(encode_start, encoded),
                                      .pipeline_ms = ms_between(captured_at, encoded),
                                      .width = frame.width,
                                      .height = frame.height,
                                      .screen_left = frame.screen_left,
                                      .screen_top = frame.screen_top,
                                      .screen_width = frame.screen_width,
                                      .screen_height = frame.screen_height,
                                      .keyframe = keyframe};
    if (!events_->send(std::move(event))) return false;
    previous_fingerprint_ = fingerprint;
    last_handover_ = captured_at;
    if (backend_ == kBackendHardware) {
      hw_successes_ = saturating_add<std::uint32_t>(hw_successes_, 1);
      if (hw_successes_ >= deps_.timings.hardware_successes_to_forgive) {
        hw_failures_ = 0;
        failed_profiles_.clear();
      }
    }
    force_keyframe_ = false;
    return true;
  }

  void encode_failed(const std::string& error) {
    if (hw_) hardware_failed(hw_->profile, error);
    status("Encode failed: " + error);
    hw_.reset();
    sw_.reset();
    force_keyframe_ = true;
  }

  void hardware_failed(const std::string& profile, const std::string& error) {
    const SteadyTime now = clock_.now();
    hw_failures_ = saturating_add<std::uint32_t>(hw_failures_, 1);
    hw_successes_ = 0;
    failed_profiles_.insert(profile);
    const bool unreadable = error.find(kUnreadableMarker) != std::string::npos;
    if (unreadable) state_.mark_profile_unsupported(profile, error);
    const auto unsupported = state_.view().unsupported;
    for (const char* next : kHardwareProfiles) {
      if (unsupported.contains(next) || failed_profiles_.contains(next)) continue;
      preferred_profile_ = next;
      pinned_ = true;
      retry_at_ = now + deps_.timings.alternate_profile_retry;
      status(unreadable ? fmt::format("Windows hardware encoder profile '{}' produced unreadable H.264 bytes; retrying "
                                      "alternate profile '{}' before disabling hardware.",
                                      profile, next)
                        : fmt::format("Windows hardware encoder runtime failed on profile '{}'; retrying alternate "
                                      "profile '{}' before software fallback.",
                                      profile, next));
      return;
    }
    session_hw_disabled_ = true;
    preferred_profile_.reset();
    pinned_ = false;
    if (unreadable) {
      const auto secs = deps_.timings.exhausted_process_disable;
      state_.set_temporary_disable(
          now + secs, fmt::format("All hardware encoder profiles exhausted after '{}' produced no readable H.264 bytes "
                                  "during live encode",
                                  profile));
      retry_at_ = now + secs;
      status(fmt::format("Windows hardware encoder runtime exhausted all profiles after '{}' produced unreadable H.264 "
                         "bytes; disabling hardware retries for {}s and falling back to software.",
                         profile, secs.count()));
    } else {
      const auto secs = deps_.timings.exhausted_session_fallback;
      retry_at_ = now + secs;
      status(fmt::format("Windows hardware encoder runtime failed on profile '{}'; forcing software fallback for {}s "
                         "after exhausting hardware profiles.",
                         profile, secs.count()));
    }
  }

  EncodeWorkerDeps deps_;
  MediaClock& clock_;
  HardwareEncoderState& state_;
  ChannelPtr<EncoderCommand> commands_;
  ChannelPtr<EncoderEvent> events_;
  VideoTarget target_;
  VideoEncodeSettings settings_;
  SteadyTime started_at_;
  std::string backend_ = kBackendUninitialized;
  std::unique_ptr<HardwareEncoder> hw_;
  std::unique_ptr<SoftwareH264Encoder> sw_;
  std::optional<SteadyTime> next_deadline_;
  std::string capture_method_;
  std::optional<std::uint32_t> previous_fingerprint_;
  std::optional<SteadyTime> last_handover_;
  std::uint64_t dedup_skips_ = 0;
  bool force_keyframe_ = true;
  std::optional<SteadyTime> input_until_;
  std::optional<SteadyTime> retry_at_;
  std::optional<std::string> preferred_profile_;
  bool pinned_ = false;
  bool session_hw_disabled_ = false;
  std::uint32_t hw_failures_ = 0;
  std::uint32_t hw_successes_ = 0;
  std::set<std::string> failed_profiles_;
  std::int64_t sample_time_ = 0;
};

void crc_update(uLong& crc, const std::uint8_t* data, std::size_t size) {
  crc = crc32_z(crc, data, size);
}

}  // namespace

Result<capture::CaptureFrame> capture_video_target(const VideoTarget& target, std::uint32_t max_width) {
  switch (target.kind) {
    case VideoTarget::Kind::Window:
      return capture::capture_window_wgc(target.id, std::nullopt, max_width);
    case VideoTarget::Kind::Monitor:
      return capture::monitor_frame(target.id, max_width);
    case VideoTarget::Kind::Desktop:
      break;
  }
  return capture::video_capture_frame(max_width);
}

EncodeWorkerDeps default_encode_worker_deps() {
  return {.clock = &real_media_clock(), .capture = capture_video_target, .hardware = default_hardware_backends()};
}

void run_encode_worker(EncodeWorkerStart start, EncodeWorkerDeps deps) { Worker(std::move(start), std::move(deps)).run(); }

std::thread start_encode_worker(EncodeWorkerStart start, EncodeWorkerDeps deps) {
  return std::thread([start = std::move(start), deps = std::move(deps)]() mutable {
    // Linux keeps 15 bytes of a thread's name: the worker shows as its
    // first 15 characters in ps and debuggers.
    const std::string name = std::string(kThreadName).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    run_encode_worker(std::move(start), std::move(deps));
  });
}

std::uint32_t frame_fingerprint(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  uLong crc = crc32_z(0, nullptr, 0);
  const std::uint8_t size[8] = {
      static_cast<std::uint8_t>(width),        static_cast<std::uint8_t>(width >> 8),
      static_cast<std::uint8_t>(width >> 16),  static_cast<std::uint8_t>(width >> 24),
      static_cast<std::uint8_t>(height),       static_cast<std::uint8_t>(height >> 8),
      static_cast<std::uint8_t>(height >> 16), static_cast<std::uint8_t>(height >> 24)};
  crc_update(crc, size, sizeof size);
  const std::uint64_t rows = std::clamp<std::uint32_t>(height, 8, 27);
  const std::uint64_t columns = std::clamp<std::uint32_t>(width, 12, 48);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t y = std::min<std::uint64_t>(height == 0 ? 0 : height - 1, height * (2 * i + 1) / (2 * rows));
    for (std::uint64_t j = 0; j < columns; ++j) {
      const std::uint64_t x = std::min<std::uint64_t>(width == 0 ? 0 : width - 1, width * (2 * j + 1) / (2 * columns));
      const std::uint64_t at = (y * width + x) * 4;
      if (at + 4 <= bgra.size()) crc_update(crc, &bgra[at], 4);
    }
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (row > 0 && bgra.size() >= row) {
    crc_update(crc, bgra.data(), row);
    const std::size_t middle = std::min<std::size_t>(row * (height / 2), bgra.size() - row);
    crc_update(crc, bgra.data() + middle, row);
    crc_update(crc, bgra.data() + bgra.size() - row, row);
  }
  return static_cast<std::uint32_t>(crc);
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return nanoseconds(1'000'000'000 / fps);
}

bool should_skip_duplicate(const SkipInputs& in) {
  return !in.input_active && !in.force_keyframe && in.previous_fingerprint && *in.previous_fingerprint == in.fingerprint &&
         !in.manual && in.desktop && in.target_fps < 8 && in.since_last_handover &&
         *in.since_last_handover < in.dedup_window;
}

}  // namespace korvanel::media
