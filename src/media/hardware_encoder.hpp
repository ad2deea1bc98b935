#pragma once
// The hardware H.264 encoder of a video worker and of the self-test: the
// profile order, the transform set-up and its encode loop, the transcoder
// profiles, all over the platform interfaces (absent on Linux).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <span>
#include <string>

#include "base/result.hpp"
#include "media/annexb.hpp"
#include "media/clock.hpp"
#include "media/hardware_state.hpp"
#include "media/media_foundation.hpp"
#include "media/transcoder.hpp"
#include "media/yuv.hpp"

namespace korvanel::media {

inline constexpr const char* kMftInputVariable = "KORVANEL_REMOTE_H264_MFT_INPUT";
inline constexpr auto kAsyncEventTimeout = std::chrono::milliseconds(250);
inline constexpr auto kAsyncEventPoll = std::chrono::milliseconds(2);
inline constexpr std::uint32_t kMinOutputBuffer = 65'536;

// Everything a hardware encoder is made from; the defaults are this
// machine's platforms and the process-wide state.
struct HardwareBackends {
  mf::Platform* mf = nullptr;
  transcode::Platform* transcoder = nullptr;
  HardwareEncoderState* state = nullptr;
  MediaClock* clock = nullptr;
};
HardwareBackends default_hardware_backends();

enum class InputKind { Argb32, Nv12 };
const char* input_kind_name(InputKind kind);

struct HardwareEncoderRequest {
  std::uint32_t width = 0, height = 0, bitrate = 0, fps = 0;
  std::optional<std::string> preferred_profile;
  bool pinned = false;
  std::optional<std::string> selector;
  // KORVANEL_REMOTE_H264_MFT_INPUT as read by the caller.
  std::optional<std::string> input_preference;
};

// One live hardware encoder: a transform driven directly, or a transcoder.
class HardwareEncoder {
 public:
  std::string profile;
  // The transform profile.
  std::unique_ptr<mf::Transform> transform;
  bool async = false;
  InputKind input_kind = InputKind::Argb32;
  mf::OutputStreamInfo stream_info;
  std::uint32_t width = 0, height = 0;
  std::int64_t sample_duration = 0;
  Bytes parameter_sets;
  std::string friendly_name, clsid;
  MediaClock* clock = nullptr;
  // The transcoder profiles.
  std::unique_ptr<transcode::TranscoderEncoder> transcoder;
};

// The profile order for a preferred profile and its pinned flag, without
// the unsupported profiles.
std::vector<std::string> hardware_profile_order(const std::optional<std::string>& preferred, bool pinned,
                                                const std::set<std::string>& unsupported);

Result<std::unique_ptr<HardwareEncoder>> create_hardware_h264_encoder(const HardwareBackends& backends,
                                                                      const HardwareEncoderRequest& request);

Result<Bytes> encode_frame_hardware(HardwareEncoder& encoder, std::span<const std::uint8_t> bgra,
                                    const I420Frame* i420, bool force_keyframe, std::int64_t sample_time);

}  // namespace korvanel::media
