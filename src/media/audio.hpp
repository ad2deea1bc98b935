#pragma once
// Loopback audio of a remote-desktop session: the worker on its own thread
// ("remote-webrtc-audio") records what the workstation plays from the
// default sink's monitor source (PulseAudio), mixes it to mono, resamples
// it to 48 kHz and hands 20 ms blocks to the session, which encodes them
// as Opus or G.711.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "media/channel.hpp"
#include "media/clock.hpp"

struct OpusEncoder;

namespace korvanel::media {

inline constexpr std::size_t kBlockSamples = 960;  // 20 ms at 48 kHz
inline constexpr std::uint32_t kBlockRate = 48'000;
inline constexpr const char* kLoopbackBackend = "pulse_monitor_loopback";
inline constexpr const char* kLoopbackStartedDetail = "audio_loopback_worker_started";

using AudioBlock = std::array<std::int16_t, kBlockSamples>;

namespace audio_event {
struct Started {
  std::string backend;
  std::string detail;
};
struct Block {
  SteadyTime captured_at;
  AudioBlock samples;
};
struct Failed {
  std::string error;
};
}  // namespace audio_event
using AudioWorkerEvent = std::variant<audio_event::Started, audio_event::Block, audio_event::Failed>;

// --- Formats and conversion.

enum class SampleKind { Float32, Int16, Int32 };
struct LoopbackFormat {
  SampleKind kind = SampleKind::Float32;
  std::uint32_t rate = 48'000;
  std::uint32_t channels = 2;
};

// What the sound server reports of the monitor, checked: float, or signed
// PCM of 16 or 32 bits; other depths and encodings fail with their texts.
enum class ServerSample { Float32, S16, S32, S24, S24In32, U8, ALaw, ULaw, Other };
Result<LoopbackFormat> check_loopback_format(ServerSample sample, std::uint32_t rate, std::uint32_t channels);

// Each frame's channels averaged to one sample in -1..1; a silent packet
// is its frame count of zeros.
void mix_to_mono(std::span<const std::uint8_t> packet, const LoopbackFormat& format, bool silent,
                 std::vector<float>& out);

// Linear interpolation to 48 kHz in whole 960-sample blocks, keeping one
// sample of history between calls.
class BlockResampler {
 public:
  explicit BlockResampler(std::uint32_t device_rate) : step_(static_cast<double>(device_rate) / kBlockRate) {}
  void push(std::span<const float> mono);
  // The next finished block, if the pending samples make one.
  std::optional<AudioBlock> next_block();
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::vector<float> buffer_;
  double position_ = 0;
  double step_;
};

// Sample 6·i of the block for i in 0..159; the last sample past the end;
// 160 zeros for an empty input.
std::array<std::int16_t, 160> downsample_to_8khz(std::span<const std::int16_t> block);
std::uint8_t linear_to_ulaw(std::int16_t sample);
std::uint8_t linear_to_alaw(std::int16_t sample);
std::vector<std::uint8_t> encode_g711(std::span<const std::int16_t> block, bool alaw);

// One Opus encoder per session: 48 kHz mono, 32 kbit/s, full band, VBR,
// in-band FEC, no DTX, complexity 6.
class OpusBlockEncoder {
 public:
  static Result<std::unique_ptr<OpusBlockEncoder>> create();
  ~OpusBlockEncoder();
  OpusBlockEncoder(const OpusBlockEncoder&) = delete;
  OpusBlockEncoder& operator=(const OpusBlockEncoder&) = delete;
  Result<std::vector<std::uint8_t>> encode(const AudioBlock& block);

 private:
  explicit OpusBlockEncoder(::OpusEncoder* encoder) : encoder_(encoder) {}
  ::OpusEncoder* encoder_;
};

// The codec the viewer negotiated, by its RTP name.
Result<std::vector<std::uint8_t>> encode_block_for_codec(std::string_view codec, const AudioBlock& block,
                                                         std::unique_ptr<OpusBlockEncoder>& opus);

// --- The worker.

inline constexpr auto kAudioPollInterval = std::chrono::milliseconds(5);

// Runs until a failure (after sending Failed) or until the session closes
// its channel. `server` is the PulseAudio server to use (none: the
// default one).
void run_audio_worker(ChannelPtr<AudioWorkerEvent> events, std::optional<std::string> server = std::nullopt);
std::thread start_audio_worker(ChannelPtr<AudioWorkerEvent> events);

}  // namespace korvanel::media
