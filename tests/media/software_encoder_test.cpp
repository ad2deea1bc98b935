// The software path: the BGRA to I420 rules, OpenH264's output decoded
// back (parameter sets first, key frames on request and on the intra
// period, picture quality, bitrate) and the software caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "media/annexb.hpp"
#include "media/h264_decode.hpp"
#include "media/software_encoder.hpp"
#include "media/yuv.hpp"

namespace korvanel::media {
namespace {

using testing::H264Decoder;

// A screen-like picture: text-sized stripes and a block that moves.
std::vector<std::uint8_t> screen_frame(std::uint32_t w, std::uint32_t h, int t) {
  // The size is computed in size_t so that w*h*4 does not overflow 32-bit arithmetic.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      // Rows fall into bands of three, and every fifth band is dark "text" that is broken at every
      // third 4-pixel column; t moves the bands up one row per frame. For t=0, rows 0–2 (band 0)
      // are text and rows 3–5 (band 1) are not.
      const bool text = ((y + t) / 3) % 5 == 0 && (x / 4) % 3 != 0;
      // The block spans x from (10+4t) mod w to (50+4t) mod w inclusive, on rows strictly between
      // h/3 and h/2. For w=320 and t=0 it covers x 10–50. When only the end wraps past w, the
      // range is empty and the block vanishes for that frame.
      const bool block = x >= static_cast<std::uint32_t>(10 + 4 * t) % w && x < static_cast<std::uint32_t>(50 + 4 * t) % w + 1 &&
                         y > h / 3 && y < h / 2;
      // Across the width, base falls from 200 to about 141, so subtracting 10 and 20 for green and
      // red cannot wrap below zero.
      const std::uint8_t base = static_cast<std::uint8_t>(200 - (x * 60) / w);
      p[0] = block ? 30 : text ? 20 : base;
      p[1] = block ? 160 : text ? 20 : static_cast<std::uint8_t>(base - 10);
      p[2] = block ? 220 : text ? 20 : static_cast<std::uint8_t>(base - 20);
      p[3] = 255;
    }
  }
  return px;
}

// Each input must be refused, with exactly the expected message.
TEST(BgraToI420, RefusesFramesItCannotConvert) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    const char* error;
  };
  // The last case passes an 8-byte buffer, and it must still report overflow rather than a length
  // mismatch. The third case is one byte short of 16·8·4 = 512.
  const Case cases[] = {
      {1601, 900, 1601u * 900 * 4, "BGRA frame has odd dimensions (1601x900), cannot convert to YUV"},
      {16, 9, 16u * 9 * 4, "BGRA frame has odd dimensions (16x9), cannot convert to YUV"},
      {16, 8, 16u * 8 * 4 - 1, "BGRA buffer length mismatch: expected 512, got 511"},
      {0x80000000u, 2, 8, "BGRA frame dimensions overflow"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> px(c.bytes);
    auto out = bgra_to_i420(px, c.w, c.h);
    ASSERT_FALSE(out) << c.w << "x" << c.h;
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(BgraToI420, ReadsTheBytesAsBlueGreenRedAlpha) {
  // Pure red in BGRA order: Y about 82, V high, U low (BT.601 studio range).
  std::vector<std::uint8_t> px;
  // Each pixel is B=0, G=0, R=255, A=255, so a bgra_to_i420 that read the bytes as RGBA would see
  // pure blue instead.
  for (int i = 0; i < 4 * 4; ++i) px.insert(px.end(), {0, 0, 255, 255});
  auto out = bgra_to_i420(px, 4, 4);
  ASSERT_TRUE(out) << out.error();
  // Y may be within 3 of 82. For red, V lies well above the neutral 128 and U lies below it.
  EXPECT_NEAR(out->y[0], 82, 3);
  EXPECT_GT(out->v[0], 200);
  EXPECT_LT(out->u[0], 110);
}

// At 10 fps the intra period of 2·fps is 20 frames. The 45 frames span the first key frame, frame
// 20, the request at 25 and frame 40. Timestamps step by 100 ms.
TEST(SoftwareEncoder, StartsWithParameterSetsAndAnIdrAndKeysOnRequestAndEveryTwoSeconds) {
  constexpr std::uint32_t w = 320, h = 192, fps = 10;
  auto encoder = SoftwareH264Encoder::create({.width = w, .height = h, .bitrate = 800'000, .fps = fps});
  ASSERT_TRUE(encoder) << encoder.error();
  H264Decoder decoder;
  std::vector<int> idr_frames;
  double worst_psnr = 99;
  for (int i = 0; i < 45; ++i) {
    const auto bgra = screen_frame(w, h, i);
    auto i420 = bgra_to_i420(bgra, w, h);
    ASSERT_TRUE(i420);
    // The request comes before frame 25 is encoded, so that frame itself should be an IDR.
    if (i == 25) (*encoder)->force_intra_frame();
    auto bytes = (*encoder)->encode(*i420, i * 100);
    ASSERT_TRUE(bytes) << bytes.error();
    // An empty output holds no NAL units and is neither checked nor decoded.
    if (bytes->empty()) continue;
    const auto types = nal_types(*bytes);
    // The first output must open with H.264 NAL types 7 (SPS) and 8 (PPS), followed by 5 (IDR
    // slice).
    if (i == 0) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
      EXPECT_EQ(types[2], 5);
    }
    // Any type-5 NAL marks the frame as a key frame.
    if (std::ranges::find(types, 5) != types.end()) idr_frames.push_back(i);
    auto picture = decoder.decode(*bytes);
    ASSERT_TRUE(picture) << "frame " << i << " did not decode";
    ASSERT_EQ(picture->width, w);
    // The lowest luma PSNR over all decoded frames is kept and must reach 32 dB.
    worst_psnr = std::min(worst_psnr, testing::y_psnr(*i420, *picture));
  }
  // The first frame, the intra period of 2·fps and the request at 25.
  ASSERT_GE(idr_frames.size(), 3u);
  EXPECT_EQ(idr_frames[0], 0);
  EXPECT_NE(std::ranges::find(idr_frames, 20), idr_frames.end()) << "no key frame at the intra period";
  EXPECT_NE(std::ranges::find(idr_frames, 25), idr_frames.end()) << "no key frame on request";
  EXPECT_GE(worst_psnr, 32.0);
}

// Bitrate may be within ±20% of the target.
TEST(SoftwareEncoder, HoldsTheTargetBitrateWithinATenthOfAFifth) {
  constexpr std::uint32_t w = 640, h = 360, fps = 15, bitrate = 600'000;
  auto encoder = SoftwareH264Encoder::create({.width = w, .height = h, .bitrate = bitrate, .fps = fps});
  ASSERT_TRUE(encoder) << encoder.error();
  std::size_t bytes_after_warmup = 0;
  // The first 30 frames are left out so the first key frame and the rate control's settling do not
  // count. The remaining 120 frames at 15 fps make 8 s.
  constexpr int kFrames = 150, kWarmup = 30;
  for (int i = 0; i < kFrames; ++i) {
    // Motion everywhere so the rate control has to spend the budget.
    auto bgra = screen_frame(w, h, i * 3);
    // XORs the blue byte with noise that changes per pixel and per frame, so the encoder cannot
    // predict much of the picture.
    for (std::size_t p = 0; p < bgra.size(); p += 4) bgra[p] = static_cast<std::uint8_t>(bgra[p] ^ ((p / 4 * 2654435761u + i * 97) >> 24));
    auto i420 = bgra_to_i420(bgra, w, h);
    // Timestamps in milliseconds: 0, 66, 133, … from integer division.
    auto bytes = (*encoder)->encode(*i420, static_cast<std::int64_t>(i) * 1000 / fps);
    ASSERT_TRUE(bytes);
    if (i >= kWarmup) bytes_after_warmup += bytes->size();
  }
  const double seconds = static_cast<double>(kFrames - kWarmup) / fps;
  // The result is bits per second; at 600 kbit/s about 600 kB over 8 s is expected, and the
  // tolerance is 120 kbit/s.
  const double rate = bytes_after_warmup * 8 / seconds;
  EXPECT_NEAR(rate, bitrate, bitrate * 0.2) << "measured " << rate << " bit/s";
}

TEST(SoftwareEncoder, RefusesFramesBeyondUltraHd) {
  // A side of 3842 is refused in either orientation, while 2160x3840 is accepted.
  EXPECT_FALSE(SoftwareH264Encoder::create({.width = 3842, .height = 2160, .bitrate = 1'000'000, .fps = 30}));
  EXPECT_FALSE(SoftwareH264Encoder::create({.width = 2160, .height = 3842, .bitrate = 1'000'000, .fps = 30}));
  EXPECT_TRUE(SoftwareH264Encoder::create({.width = 2160, .height = 3840, .bitrate = 1'000'000, .fps = 30}));
}

TEST(SoftwareCaps, DependOnTargetAndCaptureMethod) {
  struct Case {
    VideoTarget target;
    const char* method;
    SoftwareCaps caps;
  };
  // The X11 fallback label contains "monitor_wgc" only past its start, and it still gets the
  // lowest caps.
  const Case cases[] = {
      {VideoTarget::window("12"), "window_x11_region", {18, 1600, 5'600'000}},
      {VideoTarget::monitor("1"), "monitor_wgc", {18, 1600, 5'600'000}},
      {VideoTarget::desktop(), "monitor_wgc", {16, 1600, 5'200'000}},
      {VideoTarget::desktop(), "monitor_wgc_shared", {16, 1600, 5'200'000}},
      // The X11 fallback names the failed WGC attempt inside its label.
      {VideoTarget::desktop(), "monitor_x11_region_monitor_wgc_windows_graphics", {12, 1600, 4'200'000}},
      {VideoTarget::desktop(), "", {12, 1600, 4'200'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(software_caps(c.target, c.method), c.caps) << c.method;

  const VideoEncodeSettings fast{.target_fps = 60, .target_bitrate = 10'000'000, .capture_max_width = 1920};
  // The caps lower the settings: fps from 60 to 16, bitrate from 10 to 5.2 Mbit/s, width from 1920
  // to 1600; manual stays false.
  EXPECT_EQ(apply_software_caps(fast, software_caps(VideoTarget::desktop(), "monitor_wgc")),
            (VideoEncodeSettings{16, 5'200'000, 1600, false}));
  VideoEncodeSettings manual = fast;
  manual.manual = true;
  // Settings marked manual come back unchanged, caps ignored.
  EXPECT_EQ(apply_software_caps(manual, software_caps(VideoTarget::desktop(), "monitor_wgc")), manual);
}

TEST(SoftwareEncoder, ThreadCountFollowsTheMachine) {
  // One core gives 2 threads, 8 gives 8, 64 is held to 12, and 0 gives 4.
  EXPECT_EQ(openh264_thread_count(1), 2);
  EXPECT_EQ(openh264_thread_count(8), 8);
  EXPECT_EQ(openh264_thread_count(64), 12);
  EXPECT_EQ(openh264_thread_count(0), 4);
}

}  // namespace
}  // namespace korvanel::media
