#pragma once
// The slice of Media Foundation that the hardware H.264 path and the probe
// program use, as an interface: the platform (start-up, enumeration of
// hardware encoder transforms, media types), activation objects and
// transforms. Linux has no Media Foundation: its platform reports itself
// absent, its start-up fails with that text and it enumerates nothing.
// Tests drive the same code through a fake (synchronous and asynchronous
// transforms).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::media::mf {

// A failed call: the system's message and its code.
struct Error {
  std::uint32_t code = 0;
  std::string message;
  // "{message} (0xXXXXXXXX)", the code alone without a message, the
  // message alone for a platform without codes.
  std::string text() const;
};

template <class T>
using MfResult = std::expected<T, Error>;
using MfStatus = MfResult<void>;

inline std::unexpected<Error> mf_fail(std::uint32_t code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}

inline constexpr std::uint32_t kNoMoreTypes = 0xC00D36B9;         // MF_E_NO_MORE_TYPES
inline constexpr std::uint32_t kNotAccepting = 0xC00D36B5;        // MF_E_NOTACCEPTING
inline constexpr std::uint32_t kNeedMoreInput = 0xC00D6D72;       // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr std::uint32_t kStreamChange = 0xC00D6D61;        // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr std::uint32_t kNoSuitableTransform = 0xC00D5212;  // MF_E_TOPO_CODEC_NOT_FOUND

// Subtype GUIDs in the upper-case 8-4-4-4-12 form.
inline constexpr const char* kVideoMajorType = "73646976-0000-0010-8000-00AA00389B71";
inline constexpr const char* kSubtypeH264 = "34363248-0000-0010-8000-00AA00389B71";
inline constexpr const char* kSubtypeNV12 = "3231564E-0000-0010-8000-00AA00389B71";
inline constexpr const char* kSubtypeRGB32 = "00000016-0000-0010-8000-00AA00389B71";
inline constexpr const char* kSubtypeARGB32 = "00000015-0000-0010-8000-00AA00389B71";
inline constexpr const char* kSubtypeYUY2 = "32595559-0000-0010-8000-00AA00389B71";

// Media-type attribute names.
inline constexpr const char* kMajorType = "MF_MT_MAJOR_TYPE";
inline constexpr const char* kSubtype = "MF_MT_SUBTYPE";
inline constexpr const char* kFrameSize = "MF_MT_FRAME_SIZE";
inline constexpr const char* kFrameRate = "MF_MT_FRAME_RATE";
inline constexpr const char* kAvgBitrate = "MF_MT_AVG_BITRATE";
inline constexpr const char* kInterlaceMode = "MF_MT_INTERLACE_MODE";
inline constexpr const char* kMpeg2Profile = "MF_MT_MPEG2_PROFILE";
inline constexpr std::uint32_t kProgressive = 2;
inline constexpr std::uint32_t kH264Main = 77;

inline std::uint64_t pack_pair(std::uint32_t high, std::uint32_t low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

class MediaType {
 public:
  virtual ~MediaType() = default;
  virtual MfStatus set_guid(std::string_view key, std::string_view value) = 0;
  virtual MfStatus set_uint32(std::string_view key, std::uint32_t value) = 0;
  virtual MfStatus set_uint64(std::string_view key, std::uint64_t value) = 0;
  virtual MfResult<std::string> get_guid(std::string_view key) const = 0;
};

struct OutputStreamInfo {
  bool provides_samples = false;
  std::uint32_t buffer_size = 0;
};

enum class CodecProperty { RealTime, LowLatency, RateControlMode, BPictureCount, GopSize, ForceKeyFrame };
enum class Message { BeginStreaming, StartOfStream };
inline constexpr int kEventNeedInput = 601;  // METransformNeedInput
inline constexpr int kEventHaveOutput = 602;  // METransformHaveOutput

struct InputSample {
  std::vector<std::uint8_t> bytes;
  std::int64_t time = 0;      // 100-ns units
  std::int64_t duration = 0;  // 100-ns units
};

class Transform {
 public:
  virtual ~Transform() = default;
  // MF_TRANSFORM_ASYNC from the attribute store; an error when the store
  // or the value cannot be read.
  virtual MfResult<bool> is_async() = 0;
  virtual MfStatus unlock_async() = 0;
  // The asynchronous transform's event generator.
  virtual MfStatus query_event_generator() = 0;
  virtual MfStatus set_output_type(const MediaType& type) = 0;
  // kNoMoreTypes past the last type.
  virtual MfResult<std::unique_ptr<MediaType>> input_available_type(std::uint32_t index) = 0;
  virtual MfStatus set_input_type(const MediaType& type) = 0;
  virtual MfResult<OutputStreamInfo> output_stream_info() = 0;
  // MF_MT_MPEG_SEQUENCE_HEADER of the current output type, none when absent.
  virtual std::optional<std::vector<std::uint8_t>> sequence_header() = 0;
  // Codec properties through ICodecAPI; results are not looked at.
  virtual void set_codec_property(CodecProperty property, std::uint32_t value) = 0;
  virtual MfStatus process_message(Message message) = 0;
  virtual MfStatus process_input(const InputSample& sample) = 0;
  // One output sample's bytes. `buffer_size` is the buffer the caller
  // provides (none when the transform provides its samples).
  virtual MfResult<std::vector<std::uint8_t>> process_output(std::optional<std::uint32_t> buffer_size) = 0;
  // The next queued event type of an asynchronous transform without
  // waiting; none when nothing is queued.
  virtual MfResult<std::optional<int>> poll_event() = 0;
};

class Activation {
 public:
  virtual ~Activation() = default;
  virtual MfResult<std::string> friendly_name() = 0;
  virtual MfResult<std::string> clsid() = 0;
  virtual MfResult<std::unique_ptr<Transform>> activate() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Whether Media Foundation exists on this system at all.
  virtual bool present() const = 0;
  // COM for the thread, then MFStartup; the texts name the failed call.
  virtual Status startup() = 0;
  virtual void shutdown() = 0;
  // MFTEnumEx over hardware video encoders with H.264 output.
  virtual MfResult<std::vector<std::unique_ptr<Activation>>> enumerate_h264_encoders() = 0;
  virtual MfResult<std::unique_ptr<MediaType>> create_media_type() = 0;
};

// The platform of this build: on Linux the absent one.
Platform& default_platform();

inline constexpr const char* kNotPresent = "Media Foundation is not present on this system";

}  // namespace korvanel::media::mf
