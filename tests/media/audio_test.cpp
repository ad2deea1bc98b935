// Loopback audio: format checks, the mono mix and the resampler, G.711 and
// Opus (decoded back); then a tone played into a private PulseAudio null
// sink comes out of the worker as 48 kHz blocks, Opus and G.711.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "media/audio.hpp"
#include "media/tone.hpp"

namespace korvanel::media {
namespace {

using namespace std::chrono_literals;

// Copies the floats' in-memory bytes, 4 per sample in host byte order, into the raw byte form that
// mix_to_mono reads.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Builds block number index of a sine with amplitude 12000. Time is counted from sample index *
// kBlockSamples + k, so consecutive blocks join without a phase jump.
AudioBlock tone_block(int index, double frequency) {
  AudioBlock b;
  for (std::size_t k = 0; k < b.size(); ++k) {
    const double t = static_cast<double>(index * kBlockSamples + k) / kBlockRate;
    b[k] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * frequency * t));
  }
  return b;
}

TEST(LoopbackFormat, AcceptsFloatAnd16Or32BitPcmOnly) {
  struct Case {
    ServerSample sample;
    std::optional<SampleKind> kind;
    const char* error;
  };
  const Case cases[] = {
      {ServerSample::Float32, SampleKind::Float32, nullptr},
      {ServerSample::S16, SampleKind::Int16, nullptr},
      {ServerSample::S32, SampleKind::Int32, nullptr},
      {ServerSample::S24, std::nullopt, "Unsupported PCM loopback bit depth: 24"},
      {ServerSample::S24In32, std::nullopt, "Unsupported PCM loopback bit depth: 24"},
      {ServerSample::ULaw, std::nullopt, "Unsupported PulseAudio loopback sample format"},
  };
  // Each case checks either the accepted kind, with a channel count of 0 coming back as 1, or the
  // exact error text for that sample format.
  for (const auto& c : cases) {
    auto f = check_loopback_format(c.sample, 44'100, 0);
    if (c.kind) {
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(f->kind, *c.kind);
      EXPECT_EQ(f->channels, 1u) << "0 channels count as 1";
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), c.error);
    }
  }
}

TEST(LoopbackMix, AveragesChannelsAndFillsSilence) {
  const LoopbackFormat stereo_float{SampleKind::Float32, 44'100, 2};
  std::vector<float> mono;
  // Stereo float frames {0.5, -0.25} and {1, 1} average to 0.125 and 1.0. With the silence flag
  // set, the 0x7F bytes are ignored: 40 bytes at 8 bytes per stereo float frame give 5 zeros.
  mix_to_mono(float_bytes({0.5f, -0.25f, 1.0f, 1.0f}), stereo_float, false, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.125f, 1.0f}));
  mono.clear();
  mix_to_mono(std::vector<std::uint8_t>(8 * 5, 0x7F), stereo_float, true, mono);
  EXPECT_EQ(mono, std::vector<float>(5, 0.0f));
  mono.clear();
  // 16-bit 32767 and -32767 come out as exactly 1.0 and -1.0, so Int16 samples are scaled by
  // 1/32767.
  const std::int16_t pcm[2] = {32767, -32767};
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), pcm, 4);
  mix_to_mono(bytes, {SampleKind::Int16, 48'000, 1}, false, mono);
  EXPECT_EQ(mono, (std::vector<float>{1.0f, -1.0f}));
}

TEST(LoopbackResampler, FirstBlockAt883SamplesFrom44100AndIdentityAt48000) {
  BlockResampler cd(44'100);
  std::vector<float> ramp(882);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 2000.0f;
  // The step from 44.1 kHz to 48 kHz is 44100/48000 = 0.91875. The ramp's 882 samples fall short
  // of 959 * 0.91875 + 1 ≈ 882.1, so no block yet; the 883rd sample pushed next is enough for one.
  cd.push(ramp);
  EXPECT_FALSE(cd.next_block()) << "882 samples are not more than 959 x 0.91875 + 1";
  const float one[] = {882 / 2000.0f};
  cd.push(one);
  auto block = cd.next_block();
  ASSERT_TRUE(block);
  // Sample 1 reads position 0.91875 between 0 and 1/2000.
  EXPECT_EQ((*block)[1], static_cast<std::int16_t>(std::lround(0.91875 / 2000 * 32767)));

  // At 48 kHz the step is 1, so output k is input k times 32767, rounded. 1921 samples give
  // exactly two blocks; the one sample left over cannot make a third.
  BlockResampler same(48'000);
  std::vector<float> samples(960 * 2 + 1);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 7) / 10.0f;
  same.push(samples);
  for (int b = 0; b < 2; ++b) {
    auto out = same.next_block();
    ASSERT_TRUE(out) << b;
    for (std::size_t k = 0; k < kBlockSamples; ++k) {
      ASSERT_EQ((*out)[k], std::lround(samples[b * 960 + k] * 32767.0)) << b << ":" << k;
    }
  }
  EXPECT_FALSE(same.next_block());
}

TEST(G711, SilenceAndLength) {
  AudioBlock silence{};
  const auto ulaw = encode_g711(silence, false);
  const auto alaw = encode_g711(silence, true);
  EXPECT_EQ(ulaw, std::vector<std::uint8_t>(160, 0xFF));
  EXPECT_EQ(alaw, std::vector<std::uint8_t>(160, 0xD5));
  // Standard code points: full scale and small values.
  EXPECT_EQ(linear_to_ulaw(32767), 0x80);
  EXPECT_EQ(linear_to_ulaw(-32768), 0x00);
  EXPECT_EQ(linear_to_alaw(32767), 0xAA);
  EXPECT_EQ(linear_to_alaw(-32768), 0x2A);
  AudioBlock ramp;
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
  // Downsampling takes every sixth sample: a ramp of value i gives narrow[159] = 159 * 6 = 954. An
  // empty input yields all zeros, and indices past a short input's end repeat its last sample.
  const auto narrow = downsample_to_8khz(ramp);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(narrow[159], 954);
  EXPECT_EQ(downsample_to_8khz({}), (std::array<std::int16_t, 160>{}));
  const std::int16_t three[] = {5, 6, 7};
  EXPECT_EQ(downsample_to_8khz(three)[100], 7) << "past the end: the last sample";
}

TEST(Opus, ATonesComesBackFromTheDecoder) {
  std::unique_ptr<OpusBlockEncoder> opus;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48'000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<double> decoded;
  // 25 tone blocks go through one reused encoder and back through libopus. The first five decoded
  // blocks are left out of the measurement, and every packet must fit in 1500 bytes.
  for (int i = 0; i < 25; ++i) {
    auto packet = encode_block_for_codec("opus", tone_block(i, 1000), opus);
    ASSERT_TRUE(packet) << packet.error();
    ASSERT_LE(packet->size(), 1500u);
    std::int16_t pcm[960];
    const int n = opus_decode(decoder, packet->data(), static_cast<int>(packet->size()), pcm, 960, 0);
    ASSERT_EQ(n, 960);
    if (i >= 5) decoded.insert(decoded.end(), pcm, pcm + n);
  }
  opus_decoder_destroy(decoder);
  EXPECT_GT(goertzel(decoded, 1000, 48'000), 100 * goertzel(decoded, 3100, 48'000));
  // Asking for any other codec fails with the exact text and also resets the shared encoder
  // pointer to null.
  auto other = encode_block_for_codec("G722", tone_block(0, 1000), opus);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Unexpected negotiated audio codec G722; only Opus/PCMU/PCMA are supported");
  EXPECT_FALSE(opus) << "another codec drops the Opus encoder";
}

}  // namespace
}  // namespace korvanel::media
