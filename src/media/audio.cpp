/*
 * Converts and encodes loopback audio. check_loopback_format maps the server's sample type to one
 * of three kinds that mix_to_mono can read, and mix_to_mono averages each frame to one float.
 * BlockResampler interpolates those floats into 960-sample 16-bit blocks at 48 kHz, and
 * encode_block_for_codec makes each block into Opus or G.711 bytes. The caller's unique_ptr owns
 * the Opus encoder: it is created on the first Opus block and reset when another codec is used.
 */
#include "media/audio.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvanel::media {

Result<LoopbackFormat> check_loopback_format(ServerSample sample, std::uint32_t rate, std::uint32_t channels) {
  // Zero channels counts as one, so the frame size in mix_to_mono is never zero.
  LoopbackFormat format{.rate = rate, .channels = channels == 0 ? 1u : channels};
  switch (sample) {
    case ServerSample::Float32:
      format.kind = SampleKind::Float32;
      return format;
    case ServerSample::S16:
      format.kind = SampleKind::Int16;
      return format;
    case ServerSample::S32:
      format.kind = SampleKind::Int32;
      return format;
    case ServerSample::S24:
    case ServerSample::S24In32:
      return fail("Unsupported PCM loopback bit depth: 24");
    case ServerSample::U8:
      return fail("Unsupported PCM loopback bit depth: 8");
    case ServerSample::ALaw:
    case ServerSample::ULaw:
    case ServerSample::Other:
      break;
  }
  return fail("Unsupported PulseAudio loopback sample format");
}

void mix_to_mono(std::span<const std::uint8_t> packet, const LoopbackFormat& format, bool silent,
                 std::vector<float>& out) {
  // Float32 and Int32 both take 4 bytes.
  const std::size_t bytes_per_sample = format.kind == SampleKind::Int16 ? 2 : 4;
  const std::size_t frame_bytes = bytes_per_sample * format.channels;
  // A trailing partial frame is ignored. Example: stereo Int16 has 4-byte frames, so 10 bytes give
  // 2 frames.
  const std::size_t frames = packet.size() / frame_bytes;
  // A silent packet may have null data but a size, and it yields that many frames of zeros.
  if (silent || packet.empty()) {
    out.insert(out.end(), frames, 0.0f);
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::uint32_t c = 0; c < format.channels; ++c) {
      const std::uint8_t* p = packet.data() + f * frame_bytes + c * bytes_per_sample;
      switch (format.kind) {
        case SampleKind::Float32: {
          float v;
          std::memcpy(&v, p, 4);
          sum += v;
          break;
        }
        case SampleKind::Int16: {
          std::int16_t v;
          std::memcpy(&v, p, 2);
          // -32768 maps just below -1; the clamp at the end of the frame bounds it.
          sum += v / 32767.0;
          break;
        }
        case SampleKind::Int32: {
          std::int32_t v;
          std::memcpy(&v, p, 4);
          // Scales by 2^-31 into -1..1.
          sum += v * std::ldexp(1.0, -31);
          break;
        }
      }
    }
    out.push_back(static_cast<float>(std::clamp(sum / format.channels, -1.0, 1.0)));
  }
}

void BlockResampler::push(std::span<const float> mono) { buffer_.insert(buffer_.end(), mono.begin(), mono.end()); }

std::optional<AudioBlock> BlockResampler::next_block() {
  // The last interpolation point, position_ + 959·step_, needs a neighbour after it. Example: with
  // step 1 and position 0 the buffer needs 961 samples.
  if (!(static_cast<double>(buffer_.size()) > position_ + (kBlockSamples - 1) * step_ + 1)) return std::nullopt;
  AudioBlock block;
  for (std::size_t k = 0; k < kBlockSamples; ++k) {
    const double p = position_ + k * step_;
    const std::size_t i = static_cast<std::size_t>(std::floor(p));
    const double a = buffer_[i];
    const double b = i + 1 < buffer_.size() ? buffer_[i + 1] : a;
    const double v = std::clamp(a + (b - a) * (p - i), -1.0, 1.0) * 32767.0;
    block[k] = static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
  }
  // After a block, fully consumed samples are dropped except one, and position_ is rebased.
  // Example: at 44.1 kHz the step is 0.91875, position moves to 882, 881 samples are erased, and
  // position becomes 1.
  position_ += kBlockSamples * step_;
  const auto n = static_cast<std::size_t>(std::floor(position_));
  // With n of 0 or 1 there is nothing to erase.
  if (n > 1) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n - 1));
    position_ -= static_cast<double>(n - 1);
  }
  return block;
}

std::array<std::int16_t, 160> downsample_to_8khz(std::span<const std::int16_t> block) {
  std::array<std::int16_t, 160> out{};
  if (block.empty()) return out;
  // 48 kHz to 8 kHz keeps every sixth sample with no filtering, and the index is clamped for short
  // input.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = block[std::min(6 * i, block.size() - 1)];
  return out;
}

// ITU-T G.711 from the 16-bit linear value.
std::uint8_t linear_to_ulaw(std::int16_t sample) {
  // These are the G.711 µ-law bias and clip level.
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  int pcm = sample;
  const int sign = pcm < 0 ? 0x80 : 0;
  if (pcm < 0) pcm = -pcm;
  pcm = std::min(pcm, kClip) + kBias;
  int exponent = 7;
  // The exponent is the position of the highest set bit from bit 14 down to bit 7. Example: sample
  // 1000 gives pcm 1132 and exponent 3, the mantissa is (1132>>6)&15 = 1, and the result is ~0x31
  // = 0xCE.
  for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (pcm >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::uint8_t linear_to_alaw(std::int16_t sample) {
  // The arithmetic shift keeps the sign.
  int pcm = sample >> 3;  // 13-bit magnitude
  int mask;
  if (pcm >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    // A negative value uses its one's-complement magnitude, so -1 maps to 0 under mask 0x55.
    pcm = -pcm - 1;
  }
  static constexpr int kSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int segment = 0;
  while (segment < 8 && pcm > kSegmentEnd[segment]) ++segment;
  if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int value = segment << 4;
  // Segments 0 and 1 share one step size, so their mantissa comes from bits 1-4. Example: sample
  // 1000 gives pcm 125 and segment 2, value 0x2F, and the result is 0x2F^0xD5 = 0xFA.
  value |= segment < 2 ? (pcm >> 1) & 0x0F : (pcm >> segment) & 0x0F;
  return static_cast<std::uint8_t>(value ^ mask);
}

// A 960-sample block becomes 160 bytes, 20 ms at 8 kHz.
std::vector<std::uint8_t> encode_g711(std::span<const std::int16_t> block, bool alaw) {
  const auto narrow = downsample_to_8khz(block);
  std::vector<std::uint8_t> out;
  out.reserve(narrow.size());
  for (std::int16_t s : narrow) out.push_back(alaw ? linear_to_alaw(s) : linear_to_ulaw(s));
  return out;
}

Result<std::unique_ptr<OpusBlockEncoder>> OpusBlockEncoder::create() {
  int error = 0;
  ::OpusEncoder* encoder = opus_encoder_create(kBlockRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (!encoder || error != OPUS_OK) return fail(std::string("Failed to initialize Opus encoder: ") + opus_strerror(error));
  // The owner exists before the ctl calls, so the encoder is destroyed on any failure return.
  std::unique_ptr<OpusBlockEncoder> owner(new OpusBlockEncoder(encoder));
  // Every ctl call runs while the array is built. The first failure in table order is the one
  // reported.
  const struct {
    int result;
    const char* text;
  } steps[] = {
      {opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32'000)), "Failed to set Opus bitrate: "},
      {opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)), "Failed to set Opus bandwidth: "},
      {opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_AUTO)), "Failed to set Opus signal: "},
      {opus_encoder_ctl(encoder, OPUS_SET_VBR(1)), "Failed to enable Opus VBR: "},
      {opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)), "Failed to enable Opus FEC: "},
      {opus_encoder_ctl(encoder, OPUS_SET_DTX(0)), "Failed to configure Opus DTX: "},
      {opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(6)), "Failed to set Opus complexity: "},
  };
  for (const auto& step : steps) {
    if (step.result != OPUS_OK) return fail(std::string(step.text) + opus_strerror(step.result));
  }
  return owner;
}

OpusBlockEncoder::~OpusBlockEncoder() { opus_encoder_destroy(encoder_); }

Result<std::vector<std::uint8_t>> OpusBlockEncoder::encode(const AudioBlock& block) {
  // 1500 bytes bounds the packet, and opus_encode returns the size written or a negative error.
  std::vector<std::uint8_t> packet(1500);
  const int size = opus_encode(encoder_, block.data(), static_cast<int>(block.size()), packet.data(),
                               static_cast<opus_int32>(packet.size()));
  if (size < 0) return fail(std::string("Failed to encode Opus audio frame: ") + opus_strerror(size));
  packet.resize(static_cast<std::size_t>(size));
  return packet;
}

Result<std::vector<std::uint8_t>> encode_block_for_codec(std::string_view codec, const AudioBlock& block,
                                                         std::unique_ptr<OpusBlockEncoder>& opus) {
  // Codec names are compared in ASCII upper case.
  std::string upper(codec);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "OPUS") {
    if (!opus) {
      auto created = OpusBlockEncoder::create();
      if (!created) return fail(created.error());
      opus = std::move(*created);
    }
    return opus->encode(block);
  }
  // Another codec drops the Opus encoder; it is made again when Opus returns.
  opus.reset();
  if (upper == "PCMU") return encode_g711(block, false);
  if (upper == "PCMA") return encode_g711(block, true);
  return fail(fmt::format("Unexpected negotiated audio codec {}; only Opus/PCMU/PCMA are supported", codec));
}

}  // namespace korvanel::media
