#pragma once
// What the session and the video encode worker say to each other: the
// target, the settings, the commands and the events.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media/clock.hpp"

namespace korvanel::media {

struct VideoTarget {
  enum class Kind { Desktop, Window, Monitor };
  Kind kind = Kind::Desktop;
  std::string id;  // window or monitor id; empty for the desktop
  static VideoTarget desktop() { return {}; }
  static VideoTarget window(std::string id) { return {Kind::Window, std::move(id)}; }
  static VideoTarget monitor(std::string id) { return {Kind::Monitor, std::move(id)}; }
  bool operator==(const VideoTarget&) const = default;
};

struct VideoEncodeSettings {
  std::uint32_t target_fps = 60;
  std::uint32_t target_bitrate = 10'000'000;
  std::uint32_t capture_max_width = 1920;
  bool manual = false;
  bool operator==(const VideoEncodeSettings&) const = default;
};

inline constexpr const char* kBackendUninitialized = "uninitialized";
inline constexpr const char* kBackendHardware = "windows_media_hardware";
inline constexpr const char* kBackendSoftware = "openh264_software";

namespace encoder_command {
struct Settings {
  VideoEncodeSettings settings;
};
struct Target {
  VideoTarget target;
};
struct InputActivity {};
struct ForceKeyframe {};
struct HardwareRestart {
  std::string reason;
};
struct Stop {};
}  // namespace encoder_command

using EncoderCommand =
    std::variant<encoder_command::Settings, encoder_command::Target, encoder_command::InputActivity,
                 encoder_command::ForceKeyframe, encoder_command::HardwareRestart, encoder_command::Stop>;

namespace encoder_event {
struct EncodedFrame {
  std::vector<std::uint8_t> bytes;  // one Annex-B access unit
  std::string backend;
  std::string capture_method;
  SteadyTime captured_at;
  std::uint64_t dedup_skips = 0;
  double capture_ms = 0, fingerprint_ms = 0, yuv_ms = 0, encode_ms = 0, pipeline_ms = 0;
  std::uint32_t width = 0, height = 0;
  // The screen area the frame shows (width 0: not known), so pointer
  // positions in the frame map back to the screen.
  std::int32_t screen_left = 0, screen_top = 0, screen_width = 0, screen_height = 0;
  bool keyframe = false;
};
struct Status {
  std::string text;
};
struct BackendChanged {
  std::string backend;
  std::string reason;
  std::optional<std::string> detail;
};
}  // namespace encoder_event

using EncoderEvent = std::variant<encoder_event::EncodedFrame, encoder_event::Status, encoder_event::BackendChanged>;

inline constexpr const char* kReasonConfigDisabled = "software_fallback_config_disabled";
inline constexpr const char* kReasonSessionDisabled = "software_fallback_hardware_session_disabled";
inline constexpr const char* kReasonRetryPending = "software_fallback_hardware_retry_pending";
inline constexpr const char* kReasonProcessDisabled = "software_fallback_hardware_process_disabled";
inline constexpr const char* kReasonHardwareInitialized = "hardware_encoder_initialized";
inline constexpr const char* kReasonSoftwareEngaged = "software_fallback_engaged";

}  // namespace korvanel::media
