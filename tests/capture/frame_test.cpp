// The frame rules without a display: sizes, scaling, the backend switches,
// the failure codes, the session rules on a hand-driven clock and the
// monitor the remote video picks.
#include <array>

#include <gtest/gtest.h>

#include <deque>

#include "capture/frame_source.hpp"
#include "capture/session.hpp"
#include "support/test_env.hpp"

namespace korvanel::capture {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Each case is checked through its worked numbers. 1920x1080 under a 1280 limit keeps its 16:9
// shape at 1280x720. Odd sides drop a pixel, so 1365x767 becomes 1364x766. A 1-pixel side grows to
// 2, but 0x0 stays 0x0. A limit wider than the frame changes nothing. 1000x3 under 500 comes out
// 500x2, not 500x1.
TEST(CaptureFrames, SizeFollowsTheLimitAndIsAlwaysEven) {
  struct Case {
    std::uint32_t width, height;
    std::optional<std::uint32_t> limit;
    Size want;
  };
  const Case cases[] = {
      {1920, 1080, 1280, {1280, 720}}, {1366, 768, std::nullopt, {1366, 768}}, {1365, 767, std::nullopt, {1364, 766}},
      {100, 100, 1, {2, 2}},           {3, 3, std::nullopt, {2, 2}},          {1, 1, std::nullopt, {2, 2}},
      {0, 0, std::nullopt, {0, 0}},    {1920, 1080, 4000, {1920, 1080}},      {2560, 1440, 1600, {1600, 900}},
      {1000, 3, 500, {500, 2}},        {1601, 901, 1601, {1600, 900}},
  };
  for (const auto& c : cases) {
    // The failing size goes into the message because the cases share one loop.
    EXPECT_EQ(video_frame_size(c.width, c.height, c.limit), c.want) << c.width << "x" << c.height;
  }
}

// Every pixel says where it came from: blue = x, green = y.
std::vector<std::uint8_t> coordinates(std::uint32_t width, std::uint32_t height) {
  // Four bytes a pixel, tightly packed. The byte count is built in size_t so that large test
  // images do not wrap the 32-bit product.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      // The high bytes of x and y go into red and alpha, so coordinates up to 65535 survive. For
      // the 3840-wide image, x = 3839 stores 255 in blue and 14 in red.
      p[2] = static_cast<std::uint8_t>(x >> 8);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return pixels;
}

// Reads the frame as tightly packed rows of f.width pixels, so it only suits frames whose buffer
// has no row padding.
std::pair<std::uint32_t, std::uint32_t> source_of(const CaptureFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.pixels[(static_cast<std::size_t>(y) * f.width + x) * 4];
  // Undoes the packing in coordinates(). For x = 700, blue holds 188 and red holds 2, and 188 | 2
  // << 8 gives back 700.
  return {p[0] | (p[2] << 8), p[1] | (p[3] << 8)};
}

TEST(CaptureFrames, ScalingPicksTheNearestSourcePixel) {
  // An exact halving takes every second pixel of every second row.
  const auto big = coordinates(3840, 2160);
  // The label argument is carried into the result. The last argument is the context that error
  // texts name.
  auto half = scale_bgra(3840, 2160, big, "monitor_wgc", 1920, 1080, "monitor frame");
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->label, "monitor_wgc");
  ASSERT_EQ(half->pixels.size(), 1920u * 1080 * 4);
  for (const auto& [x, y] : {Size{0, 0}, {1, 1}, {1919, 1079}, {700, 300}}) {
    // With an exact halving, output pixel 1919 shows source column 3838, never 3839.
    EXPECT_EQ(source_of(*half, x, y), (Size{2 * x, 2 * y}));
  }
  // Otherwise column i takes i * width / newWidth (and rows likewise).
  const auto odd = coordinates(1365, 767);
  // With no limit, finish_video_frame only makes the sides even, so this goes through the general
  // scaling rule.
  auto even = finish_video_frame(1365, 767, odd, "x", std::nullopt, "desktop frame");
  ASSERT_TRUE(even) << even.error();
  EXPECT_EQ(even->width, 1364u);
  EXPECT_EQ(even->height, 766u);
  // Integer division truncates. 1363 * 1365 / 1364 = 1860495 / 1364 = 1363, and 765 * 767 / 766 =
  // 765, so the last source column and row are the ones dropped.
  EXPECT_EQ(source_of(*even, 1363, 765), (Size{1363 * 1365 / 1364, 765 * 767 / 766}));
  EXPECT_EQ(source_of(*even, 500, 400), (Size{500 * 1365 / 1364, 400 * 767 / 766}));
}

// Nearest neighbour written the plain way, one pixel at a time: what every
// faster path must reproduce byte for byte.
std::vector<std::uint8_t> plain_nearest(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(new_width) * new_height * 4);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    // The product is taken in 64 bits, so y * height cannot overflow even for large frames.
    const std::uint64_t sy = std::min<std::uint64_t>(height - 1, static_cast<std::uint64_t>(y) * height / new_height);
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const std::uint64_t sx = std::min<std::uint64_t>(width - 1, static_cast<std::uint64_t>(x) * width / new_width);
      for (int c = 0; c < 4; ++c) {
        // All four bytes are copied, alpha included, so this reference never alters alpha.
        out[(static_cast<std::size_t>(y) * new_width + x) * 4 + c] = pixels[(sy * width + sx) * 4 + c];
      }
    }
  }
  return out;
}

// A drawn pattern no two neighbours share: every byte depends on x and y.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  // Byte i holds (i * 7 + (i / 4) * 13) mod 256. For example, bytes 0, 1 and 4 are 0, 7 and 41, so
  // a pixel taken from the wrong column or row differs.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4 * 13);
  return pixels;
}

struct ScaleCase {
  std::uint32_t width, height, new_width, new_height;
};
// Odd sizes, the exact halving (by width only and by both), 6:5 as 1920 to
// 1600 is, upscaling (a 1-pixel frame made even), and tall frames that go
// through the row pool.
constexpr ScaleCase kScaleCases[] = {
    {37, 23, 20, 12}, {41, 37, 30, 27}, {40, 30, 20, 15}, {40, 31, 20, 30}, {30, 18, 25, 15},
    {1, 1, 2, 2},     {3, 3, 2, 2},     {5, 301, 4, 300}, {96, 200, 48, 100}, {97, 130, 80, 120},
};

TEST(CaptureFrames, ScalingMatchesPlainNearestNeighbourPixelForPixel) {
  for (const auto& c : kScaleCases) {
    const auto source = pattern(c.width, c.height);
    // The label is irrelevant here. Only the pixel bytes are compared.
    auto scaled = scale_bgra(c.width, c.height, source, "l", c.new_width, c.new_height, "test frame");
    ASSERT_TRUE(scaled) << scaled.error();
    // Byte-for-byte equality with the plain loop covers every case in kScaleCases, including the
    // upscale 1x1 to 2x2.
    EXPECT_EQ(scaled->pixels, plain_nearest(source, c.width, c.height, c.new_width, c.new_height))
        << c.width << "x" << c.height << " to " << c.new_width << "x" << c.new_height;
  }
}

TEST(CaptureFrames, ScalingFromPaddedRowsSetsTheGivenBitsAndIgnoresThePadding) {
  // Rows three pixels longer than the image, the padding bright: it must
  // never show, and every pixel comes out with its alpha byte set.
  for (const auto& c : kScaleCases) {
    const auto tight = pattern(c.width, c.height);
    // Each row is three pixels longer than the image. For the 37-wide case the stride is 160
    // bytes, of which 12 are padding.
    const std::size_t stride = (static_cast<std::size_t>(c.width) + 3) * 4;
    // The whole buffer starts as 0xee, so any padding byte that leaked into the output would show
    // as 0xee.
    std::vector<std::uint8_t> padded(stride * c.height, 0xee);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      // Copies each tight row to the start of its padded row, leaving the last three pixels of the
      // row as padding.
      std::copy_n(tight.begin() + static_cast<std::ptrdiff_t>(y) * c.width * 4, c.width * 4,
                  padded.begin() + static_cast<std::ptrdiff_t>(y * stride));
    }
    auto want = plain_nearest(tight, c.width, c.height, c.new_width, c.new_height);
    // The expected alpha byte of every pixel is 0xff. The test expects the 0xff000000 argument
    // below to land in the fourth byte of each output pixel.
    for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 0xff;
    std::vector<std::uint8_t> got(want.size());
    // The source is read through its stride, while the destination is written tightly packed at
    // new_width * 4 bytes a row, matching got's size.
    scale_into(padded.data(), stride, ScaleMap(c.width, c.height, c.new_width, c.new_height), got.data(), 0xff000000u);
    EXPECT_EQ(got, want) << c.width << "x" << c.height << " to " << c.new_width << "x" << c.new_height;
  }
}

TEST(CaptureFrames, AScaleMapFindsTheOutputPixelsShowingASourceStretch) {
  // 1920 to 1600 in small (6:5), an exact halving and an upscale; stretches
  // that start before the image, end past it or are empty.
  const ScaleMap maps[] = {{30, 18, 25, 15}, {40, 30, 20, 15}, {1, 1, 2, 2}};
  const std::pair<std::int64_t, std::int64_t> stretches[] = {{0, 1},  {2, 9},   {-5, 3}, {7, 100},
                                                             {-9, -1}, {50, 60}, {4, 4},  {5, 2}};
  for (const auto& map : maps) {
    // Each axis is treated as a list giving, for every output index, the source index it reads.
    // The brute force below depends on that.
    for (const auto& axis : {map.columns, map.rows}) {
      for (const auto& [from, to] : stretches) {
        std::vector<std::uint32_t> want;
        for (std::uint32_t i = 0; i < axis.size(); ++i) {
          // Brute force: every output index whose source index lies in the half-open stretch
          // [from, to).
          if (axis[i] >= from && axis[i] < to) want.push_back(i);
        }
        // showing must answer with one contiguous range [first, last) of output indices. For an
        // empty stretch such as {4, 4}, a reversed one such as {5, 2}, or one wholly off the
        // image, it must yield no index at all.
        const auto [first, last] = ScaleMap::showing(axis, from, to);
        std::vector<std::uint32_t> got;
        for (std::uint32_t i = first; i < last; ++i) got.push_back(i);
        EXPECT_EQ(got, want) << map.width << " [" << from << ", " << to << ")";
      }
    }
  }
}

TEST(CaptureFrames, AScaledFrameKeepsTheScreenAreaItShows) {
  // A monitor at 3840, 0 limited to 1920 wide: the pixels halve, the area
  // on the screen they stand for does not.
  CaptureFrame monitor{coordinates(3840, 2160), "monitor_x11_region", 3840, 2160, 3840, 0, 3840, 2160};
  // This overload takes a whole frame and a width limit, halving 3840x2160 to 1920 wide.
  auto limited = finish_video_frame(std::move(monitor), 1920, "monitor frame");
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(limited->width, 1920u);
  // Only the pixel size shrinks. The screen rectangle still spans 3840x2160 at (3840, 0), so
  // screen positions stay mappable.
  EXPECT_EQ((std::array{limited->screen_left, limited->screen_top, limited->screen_width, limited->screen_height}),
            (std::array{3840, 0, 3840, 2160}));
}

TEST(CaptureFrames, BadBuffersAndSizesAreRefusedWithTheirContext) {
  // 3x2 pixels at 4 bytes need 24 bytes, and 20 are refused with the context named.
  EXPECT_EQ(finish_video_frame(3, 2, std::vector<std::uint8_t>(20), "l", std::nullopt, "desktop frame").error(),
            "Invalid BGRA frame size for desktop frame: expected 24 bytes, got 20");
  // A frame that keeps its size is handed back as it is, buffer unchecked.
  auto kept = finish_video_frame(2, 2, std::vector<std::uint8_t>(3), "l", std::nullopt, "desktop frame");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pixels.size(), 3u);
  // 32768 * 32768 * 4 = 2^32 bytes, one past what 32 bits hold, so the source size is refused
  // before the empty buffer is looked at.
  EXPECT_EQ(scale_bgra(1u << 15, 1u << 15, {}, "l", 2, 2, "WGC frame").error(),
            "BGRA frame dimensions overflow for WGC frame");
  const std::vector<std::uint8_t> four(16);
  // The 16-byte source is a valid 2x2 frame. Only the requested output size overflows, and it gets
  // its own message.
  EXPECT_EQ(scale_bgra(2, 2, four, "l", 1u << 15, 1u << 15, "window frame").error(),
            "Resized BGRA dimensions overflow for window frame");
}

TEST(CaptureFrames, BackendOrderIsReadAtEveryCall) {
  using B = CaptureBackend;
  struct Case {
    std::optional<std::string> force, backend;
    std::vector<B> want;
  };
  // The cases show that the force switch is trimmed and read without regard to case. " Yes "
  // forces WGC alone, even with dxgi asked for. Several spellings of duplication put DXGI first.
  // Unknown or empty values keep the default order.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {B::Wgc, B::Dxgi}},
      {" Yes ", "dxgi", {B::Wgc}},
      {"0", " DDA ", {B::Dxgi, B::Wgc}},
      {std::nullopt, "desktop_duplication", {B::Dxgi, B::Wgc}},
      {std::nullopt, "Duplication", {B::Dxgi, B::Wgc}},
      {"maybe", "gdi", {B::Wgc, B::Dxgi}},
      {"", "", {B::Wgc, B::Dxgi}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    // Every case sets or clears both variables, so nothing carries over from the case before.
    c.force ? env.set(kForceWgcVariable, *c.force) : env.unset(kForceWgcVariable);
    c.backend ? env.set(kMonitorBackendVariable, *c.backend) : env.unset(kMonitorBackendVariable);
    // The order is read from the environment on each call. This test relies on that, since it
    // never rebuilds anything between cases.
    EXPECT_EQ(capture_backend_order(), c.want) << c.force.value_or("-") << " " << c.backend.value_or("-");
  }
}

TEST(CaptureFrames, ErrorCodesNameTheFailure) {
  // Both a WGC no-frame text and an acquire timeout map to dxgi_no_frame. Texts that match no rule
  // are lowercased, runs of other characters become one underscore, the ends are trimmed, and the
  // result is cut at 32 characters, which is why two codes end in an underscore.
  const std::pair<const char*, const char*> cases[] = {
      {"WGC monitor capture did not yield a frame yet", "dxgi_no_frame"},
      {"Acquire timeout", "dxgi_no_frame"},
      {"DXGI duplication failed after reset: Access Lost", "dxgi_access_lost"},
      {"Failed to resolve DXGI monitor 3: invalid raw monitor handle", "dxgi_monitor_lookup"},
      {"Failed to initialize DXGI duplication for monitor 1: E_ACCESSDENIED", "dxgi_init"},
      // The earlier rows are tested first, whatever the system said.
      {"Failed to initialize DXGI duplication for monitor 1: access lost", "dxgi_access_lost"},
      {"Failed to map DXGI frame buffer: bad", "dxgi_map"},
      {kDxgiUnavailable, "dxgi_duplication"},
      {"Unsupported WGC color format 28; expected Bgra8", "unsupported_wgc_color_format_28_"},
      {kWgcUnavailable, "windows_graphics_capture_is_not_"},
      {"  --Weird//: text!  ", "weird_text"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(capture_error_code(text), code) << text;
  // The check is case-sensitive and works for window and monitor texts alike. Only the upper-case
  // WGC prefix counts.
  EXPECT_TRUE(is_wgc_no_frame_error("WGC window capture did not yield a frame yet"));
  EXPECT_FALSE(is_wgc_no_frame_error("DXGI duplication did not yield a frame yet"));
  EXPECT_FALSE(is_wgc_no_frame_error("wgc monitor capture did not yield a frame yet"));
}

TEST(CaptureFrames, TheAcceleratedBackendsFailAtOnceOnX11) {
  // Only the id is set. The X11 build fails these backends without looking at the monitor.
  MonitorRecord m;
  m.id = "1";
  EXPECT_EQ(monitor_backend_frame(m, CaptureBackend::Wgc).error(), kWgcUnavailable);
  EXPECT_EQ(monitor_backend_frame(m, CaptureBackend::Dxgi).error(), kDxgiUnavailable);
}

// ---- Session rules on a fake clock and a scripted supplier -----------------

struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  // The returned closures hold this, so the FakeTime must outlive the session that uses the clock.
  // Rig keeps them both alive together.
  SessionClock clock() {
    return SessionClock{[this] { return now; },
                        [this](std::chrono::milliseconds d) {
                          // Sleeping only moves the clock forward and counts the call, so polling
                          // loops finish at once and their waits can be counted.
                          now += d;
                          ++sleeps;
                        }};
  }
};

CaptureFrame raw(std::uint8_t shade, std::uint32_t width = 4, std::uint32_t height = 2) {
  // The default is 4x2 pixels, giving 32 bytes all set to shade, with an empty label.
  return CaptureFrame{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, shade), "", width,
                      height};
}

// Answers the scripted outcomes in turn, then timeouts; counts its calls.
class Script : public FrameSupplier {
 public:
  // Holds pointers into the Rig's deque and counter, so a test can rescript the steps between
  // calls. This works even after the session has opened a new supplier.
  explicit Script(std::deque<Acquired>* steps, int* reopens) : steps_(steps), reopens_(reopens) {}
  Acquired acquire(std::chrono::milliseconds) override {
    // Once the script runs out, a default Acquired is returned, which the sessions treat as a
    // timeout.
    if (steps_->empty()) return {};
    auto next = std::move(steps_->front());
    steps_->pop_front();
    return next;
  }
  Result<void> reopen() override {
    ++*reopens_;
    // The reopen counter is bumped before the outcome is chosen, so failed reopens are counted
    // too.
    if (fail_reopen) return fail("device removed");
    return {};
  }
  bool fail_reopen = false;

 private:
  std::deque<Acquired>* steps_;
  int* reopens_;
};

using O = FrameSupplier::Outcome;

// Wraps a frame as a successful acquire with an empty message.
FrameSupplier::Acquired got(CaptureFrame f) { return {O::Frame, std::move(f), ""}; }

struct Rig {
  FakeTime time;
  std::deque<FrameSupplier::Acquired> steps;
  int reopens = 0;
  int opens = 0;
  std::vector<std::string> opened;
  bool refuse_open = false;
  // The opener counts every attempt but records only the targets it opened. Each open builds a
  // fresh Script over the same steps and reopen counter.
  CaptureSession make(CaptureSession::Kind kind, SessionTexts texts) {
    return CaptureSession(
        kind, std::move(texts),
        [this](const std::string& target) -> Result<std::unique_ptr<FrameSupplier>> {
          ++opens;
          // This text is what the session's init-failure message ends with, as the tests check.
          if (refuse_open) return fail("no adapter");
          opened.push_back(target);
          return std::unique_ptr<FrameSupplier>(std::make_unique<Script>(&steps, &reopens));
        },
        time.clock());
  }
};

TEST(CaptureSessions, StreamWaitsForAFrameThenAnswersTheCachedOne) {
  Rig rig;
  auto session = rig.make(CaptureSession::Kind::Stream, SessionTexts::wgc_monitor());
  // Before the first frame: 16 polls 1 ms apart, then the no-frame text.
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "WGC monitor capture did not yield a frame yet");
  // Sixteen sleeps show that the stream polls 16 times before giving up.
  EXPECT_EQ(rig.time.sleeps, 16);
  // A frame arrives during the wait: returned at once, labelled.
  rig.steps = {{}, {}, got(raw(9))};
  rig.time.sleeps = 0;
  auto first = session.frame("1", "1", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->label, "monitor_wgc");
  EXPECT_EQ(first->pixels[0], 9);
  EXPECT_EQ(rig.time.sleeps, 2);
  // No new frame: the cached copy of the same picture after the full wait.
  rig.time.sleeps = 0;
  auto again = session.frame("1", "1", std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pixels, first->pixels);
  EXPECT_EQ(again->label, "monitor_wgc");
  // With no new frame, the full 16-poll wait is spent before the cached picture is returned.
  EXPECT_EQ(rig.time.sleeps, 16);
  // The same target reuses the open supplier, so only one open happens.
  EXPECT_EQ(rig.opens, 1);
  // Another target restarts the session and forgets the cached frame.
  EXPECT_EQ(session.frame("2", "2", std::nullopt).error(), "WGC monitor capture did not yield a frame yet");
  // Target 2 caused a second open and did not get target 1's cached frame.
  EXPECT_EQ(rig.opened, (std::vector<std::string>{"1", "2"}));
  rig.refuse_open = true;
  EXPECT_EQ(session.frame("3", "3", std::nullopt).error(), "Failed to initialize WGC monitor capture for 3: no adapter");
}

TEST(CaptureSessions, StreamAppliesTheWidthLimitToNewAndCachedFrames) {
  Rig rig;
  auto session = rig.make(CaptureSession::Kind::Stream, SessionTexts::wgc_window());
  rig.steps = {got(raw(5, 1920, 1080))};
  // 1920x1080 under a 1280 limit comes back as 1280x720.
  auto fresh = session.frame("77|1280", "77", 1280);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->width, 1280u);
  EXPECT_EQ(fresh->label, "window_wgc");
  // The cached frame goes through the same limit, so the second answer is also 1280x720.
  auto cached = session.frame("77|1280", "77", 1280);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->width, 1280u);
  EXPECT_EQ(cached->height, 720u);
}

TEST(CaptureSessions, DuplicationRepeatsTheLastFrameAndReopensOnceAfterAccessLoss) {
  Rig rig;
  auto session = rig.make(CaptureSession::Kind::Duplication, SessionTexts::dxgi_monitor());
  // With nothing scripted, the no-frame text comes back at once, without polling.
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "DXGI duplication did not yield a frame yet");
  rig.steps = {got(raw(3)), {}};
  auto first = session.frame("1", "1", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "monitor_dxgi");
  // Timeout: the screen did not change, the last frame again.
  auto same = session.frame("1", "1", std::nullopt);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->pixels, first->pixels);
  // A duplication timeout repeats the last frame without any sleep of the session's own.
  EXPECT_EQ(rig.time.sleeps, 0);  // the backend waits, not the session

  // Access lost: one re-open, the last frame forgotten, a second acquire.
  rig.steps = {{O::AccessLost, {}, ""}, got(raw(8))};
  auto after = session.frame("1", "1", std::nullopt);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->pixels[0], 8);
  EXPECT_EQ(rig.reopens, 1);
  rig.steps = {{O::AccessLost, {}, ""}, {}};
  // A timeout after the reset finds no last frame, because access loss cleared it.
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "DXGI duplication did not yield a frame yet");
  rig.steps = {{O::AccessLost, {}, ""}, {O::MapFailed, {}, "E_FAIL"}};
  // Failures on the acquire after a reset carry "after reset" in their text.
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "Failed to map DXGI frame buffer after reset: E_FAIL");
  rig.steps = {{O::AccessLost, {}, ""}, {O::AccessLost, {}, "access lost again"}};
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "DXGI duplication failed after reset: access lost again");
  // Four reopens have happened, one for each AccessLost first step above.
  EXPECT_EQ(rig.reopens, 4);
  rig.steps = {{O::Failed, {}, "E_INVALIDARG"}};
  // A failure without access loss has no reopen and no "after reset".
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "DXGI duplication failed: E_INVALIDARG");
  rig.steps = {{O::MapFailed, {}, "E_OUTOFMEMORY"}};
  EXPECT_EQ(session.frame("1", "1", std::nullopt).error(), "Failed to map DXGI frame buffer: E_OUTOFMEMORY");

  // A monitor that cannot be opened keeps the old session.
  rig.steps = {got(raw(6))};
  ASSERT_TRUE(session.frame("1", "1", std::nullopt));
  rig.refuse_open = true;
  EXPECT_EQ(session.frame("2", "2", std::nullopt).error(),
            "Failed to initialize DXGI duplication for monitor 2: no adapter");
  auto kept = session.frame("1", "1", std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  // The script is empty, so this timeout answers monitor 1's last frame, shade 6, proving the old
  // session survived.
  EXPECT_EQ(kept->pixels[0], 6);
}

// ---- The monitor the video shows --------------------------------------------

MonitorRecord monitor(const char* id, ScreenRect bounds, bool primary) {
  MonitorRecord m;
  m.id = id;
  m.bounds = bounds;
  m.is_primary = primary;
  return m;
}

TEST(CaptureVideoMonitor, FollowsTheForegroundWindow) {
  // Rectangles read left, top, right, bottom. Monitor 1 spans x 0 to 1000, and monitor 2, the
  // primary, spans x 1000 to 2000.
  const std::vector<MonitorRecord> two = {monitor("1", {0, 0, 1000, 800}, false),
                                          monitor("2", {1000, 0, 2000, 800}, true)};
  struct Case {
    const char* what;
    std::optional<ForegroundWindow> foreground;
    const char* want;
  };
  // ForegroundWindow pairs a rectangle with whether the window is our own. The window {400, 0,
  // 1400, 100} has 600 columns on monitor 1 and 400 on monitor 2, so monitor 1 wins.
  const Case cases[] = {
      {"our own window on 1: the other monitor", ForegroundWindow{{100, 100, 600, 600}, true}, "2"},
      {"our own window across both: the primary", ForegroundWindow{{900, 100, 1100, 600}, true}, "2"},
      {"60 percent on 1", ForegroundWindow{{400, 0, 1400, 100}, false}, "1"},
      {"60 percent on 2", ForegroundWindow{{600, 0, 1600, 100}, false}, "2"},
      {"half and half: the later monitor", ForegroundWindow{{500, 0, 1500, 100}, false}, "2"},
      {"off every monitor: the primary", ForegroundWindow{{3000, 0, 3100, 100}, false}, "2"},
      {"no foreground window: the primary", std::nullopt, "2"},
  };
  for (const auto& c : cases) {
    const auto got = default_video_monitor_for(two, c.foreground);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->id, c.want) << c.what;
  }
  std::vector<MonitorRecord> none_primary = two;
  none_primary[1].is_primary = false;
  // With no primary, the fallback is the first monitor in the list.
  EXPECT_EQ(default_video_monitor_for(none_primary, std::nullopt)->id, "1");
  // An empty list gives no monitor.
  EXPECT_FALSE(default_video_monitor_for({}, std::nullopt));
}

TEST(CaptureVideoMonitor, SortKeyPutsTheDefaultFirstThenThePrimary) {
  std::vector<MonitorRecord> monitors = {monitor("2", {}, false), monitor("10", {}, false), monitor("1", {}, true),
                                         monitor("3", {}, false)};
  const auto order = [&](std::optional<std::string> preferred) {
    auto sorted = monitors;
    // stable_sort keeps the list order among equal keys. It sorts a copy, so each call starts from
    // the same list.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      return monitor_sort_key(a, preferred) < monitor_sort_key(b, preferred);
    });
    std::string ids;
    for (const auto& m : sorted) ids += m.id + " ";
    return ids;
  };
  // Ids compare as text: "10" before "2".
  EXPECT_EQ(order("3"), "3 1 10 2 ");
  // Without a preferred id, the primary leads and the rest follow in text order.
  EXPECT_EQ(order(std::nullopt), "1 10 2 3 ");
}

}  // namespace
}  // namespace korvanel::capture
