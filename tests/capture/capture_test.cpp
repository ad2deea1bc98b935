// The parts of capture and input that need no X server: sizes, pixel
// conversion, JPEG encoding, the monitor and window pickers, the drag path
// and the preview command's choice between the session helper and itself.
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "capture/capture.hpp"
#include "capture/commands.hpp"
#include "capture/image.hpp"
#include "capture/input.hpp"
#include "support/test_env.hpp"

namespace korvanel::capture {
namespace {

std::vector<std::uint8_t> decode_rgb(const std::string& jpeg, int& width, int& height) {
  std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
  int subsampling = 0, colourspace = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(decoder.get(), bytes, jpeg.size(), &width, &height, &subsampling, &colourspace) != 0) {
    return {};
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  if (tjDecompress2(decoder.get(), bytes, jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) return {};
  return rgb;
}

TEST(CaptureImage, JpegSizeFollowsTheWidthLimit) {
  struct Case {
    std::uint32_t width, height;
    std::optional<std::int32_t> limit;
    std::uint32_t out_width, out_height;
  };
  const Case cases[] = {
      {2560, 1440, 1600, 1600, 900},  // ratio kept
      {1280, 800, 1600, 1280, 800},   // a limit above the width leaves it
      {1280, 800, std::nullopt, 1280, 800},
      {1000, 3, 500, 500, 2},   // 1.5 rounds half away from zero
      {1000, 1, 10, 10, 1},     // never below one row
      {100, 100, 0, 1, 1},      // a limit below 2 becomes 1
      {100, 100, -5, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpeg_size(c.width, c.height, c.limit), std::make_pair(c.out_width, c.out_height))
        << c.width << "x" << c.height << " limit " << c.limit.value_or(-1);
  }
}

TEST(CaptureImage, RgbDropsAlphaAndTrailingBytes) {
  const std::vector<std::uint8_t> bgra = {10, 20, 30, 255, 1, 2, 3, 0, 9, 9};
  EXPECT_EQ(bgra_to_rgb(bgra), (std::vector<std::uint8_t>{30, 20, 10, 3, 2, 1}));
}

// The encoder's own refusal (a side beyond what JPEG can hold) is a failed
// image with its reason, and the encoder it left behind makes the next one.
TEST(CaptureImage, ImageTheEncoderRefusesFailsAndTheNextStillEncodes) {
  constexpr std::uint32_t kTooWide = 70000;
  auto refused = encode_jpeg_frame(std::vector<std::uint8_t>(kTooWide * 3, 128), kTooWide, 1, std::nullopt, 85);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("JPEG encoding failed: "), std::string::npos) << refused.error();
  EXPECT_GT(refused.error().size(), std::string("JPEG encoding failed: ").size());

  std::vector<std::uint8_t> rgb(64 * 48 * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 220;
  auto jpeg = encode_jpeg_frame(rgb, 64, 48, std::nullopt, 85);
  ASSERT_TRUE(jpeg) << jpeg.error();
  int w = 0, h = 0;
  const auto pixels = decode_rgb(jpeg->bytes, w, h);
  ASSERT_EQ(w, 64);
  ASSERT_EQ(h, 48);
  EXPECT_NEAR(pixels[(20 * 64 + 30) * 3], 220, 10);
  EXPECT_NEAR(pixels[(20 * 64 + 30) * 3 + 2], 0, 10);
}

// Noise compresses badly: its JPEG outgrows the encoder's first output
// buffer several times over and still decodes whole, pixel for pixel near
// what went in; the smooth image after it comes out of the grown buffer.
TEST(CaptureImage, JpegLargerThanTheFirstBufferComesOutWhole) {
  constexpr std::uint32_t kSide = 1024;
  std::vector<std::uint8_t> rgb(kSide * kSide * 3);
  std::uint32_t seed = 12345;
  for (auto& byte : rgb) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  // A grey square in the noise, to find again.
  for (std::uint32_t y = 500; y < 600; ++y) {
    for (std::uint32_t x = 500; x < 600; ++x) {
      for (int c = 0; c < 3; ++c) rgb[(y * kSide + x) * 3 + c] = 90;
    }
  }
  auto noisy = encode_jpeg_frame(rgb, kSide, kSide, std::nullopt, 95);
  ASSERT_TRUE(noisy) << noisy.error();
  EXPECT_GT(noisy->bytes.size(), std::size_t{1} << 20);
  int w = 0, h = 0;
  const auto pixels = decode_rgb(noisy->bytes, w, h);
  ASSERT_EQ(w, static_cast<int>(kSide));
  ASSERT_EQ(h, static_cast<int>(kSide));
  EXPECT_NEAR(pixels[(550 * kSide + 550) * 3 + 1], 90, 10);

  std::vector<std::uint8_t> flat(64 * 64 * 3, 90);
  auto smooth = encode_jpeg_frame(flat, 64, 64, std::nullopt, 95);
  ASSERT_TRUE(smooth) << smooth.error();
  const auto grey = decode_rgb(smooth->bytes, w, h);
  ASSERT_EQ(w, 64);
  EXPECT_NEAR(grey[(32 * 64 + 32) * 3], 90, 10);
}

TEST(CaptureImage, EncodedJpegKeepsColoursAndScalesDown) {
  // Left half red, right half blue.
  constexpr std::uint32_t kWidth = 640, kHeight = 320;
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgb[(y * kWidth + x) * 3];
      p[0] = x < kWidth / 2 ? 220 : 0;
      p[2] = x < kWidth / 2 ? 0 : 200;
    }
  }
  for (const auto limit : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{320}}) {
    auto jpeg = encode_jpeg_frame(rgb, kWidth, kHeight, limit, 85);
    ASSERT_TRUE(jpeg) << jpeg.error();
    const std::uint32_t expected_width = limit ? 320 : kWidth;
    EXPECT_EQ(jpeg->width, expected_width);
    EXPECT_EQ(jpeg->height, expected_width / 2);
    int w = 0, h = 0;
    const auto pixels = decode_rgb(jpeg->bytes, w, h);
    ASSERT_EQ(w, static_cast<int>(expected_width));
    ASSERT_EQ(h, static_cast<int>(expected_width / 2));
    const auto at = [&](int x, int y) { return &pixels[(static_cast<std::size_t>(y) * w + x) * 3]; };
    EXPECT_NEAR(at(w / 4, h / 2)[0], 220, 8);
    EXPECT_NEAR(at(w / 4, h / 2)[2], 0, 8);
    EXPECT_NEAR(at(3 * w / 4, h / 2)[0], 0, 8);
    EXPECT_NEAR(at(3 * w / 4, h / 2)[2], 200, 8);
  }
  EXPECT_FALSE(encode_jpeg_frame(std::vector<std::uint8_t>(10), kWidth, kHeight, std::nullopt, 85));
  EXPECT_FALSE(encode_jpeg_frame({}, 0, 0, std::nullopt, 85));
}

// One thread keeps its encoder and output buffer between images: each
// image, larger or smaller than the one before, is encoded whole. Noise
// makes the JPEGs large, near the most their size allows.
TEST(CaptureImage, OneThreadEncodesImagesOfEverySizeInTurn) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t red;  // of the band across the top
  };
  const Case cases[] = {{64, 48, 200}, {1600, 900, 40}, {16, 16, 120}, {1920, 1088, 230}, {640, 360, 90}};
  std::uint32_t seed = 12345;
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(c.width) * c.height * 3);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * c.width + x) * 3];
        if (y < 32) {
          p[0] = c.red;
          continue;
        }
        for (int i = 0; i < 3; ++i) {
          seed = seed * 1103515245u + 12345u;
          p[i] = static_cast<std::uint8_t>(seed >> 24);
        }
      }
    }
    auto jpeg = encode_jpeg_frame(rgb, c.width, c.height, std::nullopt, 90);
    ASSERT_TRUE(jpeg) << c.width << "x" << c.height << ": " << jpeg.error();
    int w = 0, h = 0;
    const auto pixels = decode_rgb(jpeg->bytes, w, h);
    ASSERT_EQ(w, static_cast<int>(c.width));
    ASSERT_EQ(h, static_cast<int>(c.height));
    EXPECT_NEAR(pixels[(8 * static_cast<std::size_t>(w) + w / 2) * 3], c.red, 12) << c.width << "x" << c.height;
  }
}

TEST(CaptureImage, BlackOutPaintsOnlyTheCoveredPartOpaque) {
  CaptureFrame frame;
  frame.width = 4;
  frame.height = 3;
  frame.pixels.assign(4 * 3 * 4, 7);
  // The frame starts at (100, 50); the area covers its columns 2..3 of row
  // 1..2 and reaches past its edges.
  black_out(frame, 100, 50, ScreenRect{102, 51, 200, 90});
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::uint8_t* p = &frame.pixels[(y * 4 + x) * 4];
      const bool covered = x >= 2 && y >= 1;
      EXPECT_EQ(p[0], covered ? 0 : 7) << x << "," << y;
      EXPECT_EQ(p[3], covered ? 255 : 7) << x << "," << y;
    }
  }
  // Beyond the 32-bit range on either side nothing wraps around.
  CaptureFrame edge = frame;
  black_out(edge, 2147483640, 0, ScreenRect{-2147483647 - 1, 0, 10, 3});
  EXPECT_EQ(edge.pixels, frame.pixels);
}

MonitorRecord monitor(const char* id, bool primary) {
  MonitorRecord m;
  m.id = id;
  m.is_primary = primary;
  m.bounds = ScreenRect{0, 0, 100, 100};
  return m;
}

TEST(CaptureSelectors, MonitorIdIsTrimmedAndBlankMeansPrimary) {
  const std::vector<MonitorRecord> two = {monitor("1", false), monitor("2", true)};
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> picked;
  };
  const Case cases[] = {{std::nullopt, "2"}, {"", "2"}, {"   ", "2"}, {" 2 ", "2"},
                        {"1", "1"},          {"3", std::nullopt}, {"01", std::nullopt}};
  for (const auto& c : cases) {
    const auto m = pick_monitor(two, c.id);
    EXPECT_EQ(m ? std::optional<std::string>(m->id) : std::nullopt, c.picked) << c.id.value_or("<absent>");
  }
  // Without a primary one the first counts; without any there is none.
  EXPECT_EQ(pick_monitor({monitor("1", false), monitor("2", false)}, std::nullopt)->id, "1");
  EXPECT_FALSE(pick_monitor({}, std::nullopt));
}

WindowEntry window(std::uint64_t id, const char* title) {
  WindowEntry w;
  w.id = id;
  w.title = title;
  w.rect = ScreenRect{0, 0, 10, 10};
  return w;
}

TEST(CaptureSelectors, WindowSelectorRule) {
  WindowList list;
  list.windows = {window(68156, "Notes - Notepad"), window(7, "Editor"), window(9, "notepad help")};
  list.foreground = 7;
  struct Case {
    std::optional<std::string> id, title;
    std::optional<std::uint64_t> picked;
  };
  const Case cases[] = {
      {"68156", std::nullopt, 68156},
      {" 9 ", std::nullopt, 9},
      {"12345", "Editor", std::nullopt},  // an id that is not listed wins over the title
      {std::nullopt, "  NOTEPAD ", 68156},  // first match in stacking order
      {std::nullopt, "HELP", 9},
      {std::nullopt, "nothing like it", std::nullopt},
      {std::nullopt, std::nullopt, 7},  // the foreground window
      {"  ", "", 7},
  };
  for (const auto& c : cases) {
    const auto w = pick_window(list, c.id, c.title);
    EXPECT_EQ(w ? std::optional<std::uint64_t>(w->id) : std::nullopt, c.picked)
        << c.id.value_or("<absent>") << " / " << c.title.value_or("<absent>");
  }
  // A foreground window that is not listed (no title) leaves the first one.
  list.foreground = 4242;
  EXPECT_EQ(pick_window(list, std::nullopt, std::nullopt)->id, 68156u);
  EXPECT_FALSE(pick_window(WindowList{}, std::nullopt, std::nullopt));
}

TEST(CaptureRecords, RectangleWidthIsNeverNegative) {
  EXPECT_EQ(rect_json(ScreenRect{10, 20, 5, 30}),
            (json::Json{{"left", 10}, {"top", 20}, {"right", 5}, {"bottom", 30}, {"width", 0}, {"height", 10}}));
}

TEST(CaptureInput, ButtonsAndDragSteps) {
  EXPECT_EQ(mouse_button_name("RIGHT"), "right");
  EXPECT_EQ(mouse_button_name("Middle"), "middle");
  EXPECT_EQ(mouse_button_name("back"), "left");
  EXPECT_EQ(mouse_button_name(""), "left");

  EXPECT_EQ(drag_step_count(std::nullopt), 10u);
  EXPECT_EQ(drag_step_count(0), 1u);
  EXPECT_EQ(drag_step_count(64), 64u);
  EXPECT_EQ(drag_step_count(1000), 64u);
  EXPECT_EQ(drag_step_count(4294967295u), 64u);

  // 3 steps from 0 to 10: 3.33 -> 3, 6.67 -> 7, then exactly the end.
  EXPECT_EQ(drag_coordinate(0, 10, 1, 3), 3);
  EXPECT_EQ(drag_coordinate(0, 10, 2, 3), 7);
  EXPECT_EQ(drag_coordinate(0, 10, 3, 3), 10);
  // Half a pixel rounds away from zero in both directions.
  EXPECT_EQ(drag_coordinate(0, 5, 1, 2), 3);
  EXPECT_EQ(drag_coordinate(0, -5, 1, 2), -3);
  EXPECT_EQ(drag_coordinate(-2147483647 - 1, 2147483647, 2, 2), 2147483647);
}

// A helper whose answers the test chooses, counting its requests.
struct FakeHelper {
  std::optional<std::string> endpoint;
  std::function<Result<json::Json>()> answer;
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<json::Json> last_body = std::make_shared<json::Json>();

  PreviewHelper helper() const {
    return PreviewHelper{
        .endpoint = [e = endpoint]() -> Result<std::string> {
          if (!e) return fail("Session helper is not ready");
          return *e;
        },
        .request_preview = [a = answer, r = requests, b = last_body](const std::string&, const json::Json& body) {
          ++*r;
          *b = body;
          return a();
        },
    };
  }
};

TEST(CapturePreviewCommand, AHelperFrameIsTheAnswerAndGetsTheRequestAsGiven) {
  FakeHelper fake{"http://127.0.0.1:5000", [] { return Result<json::Json>(json::Json{{"mode", "desktop"}, {"helper", true}}); }};
  model::CapturePreviewArgs args;
  args.max_width = 100;
  auto answer = capture_screen_preview_with(fake.helper(), args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["helper"], true);
  EXPECT_EQ(*fake.last_body, (json::Json{{"maxWidth", 100}, {"quality", nullptr}}));
}

TEST(CapturePreviewCommand, WithoutAHelperFrameItCapturesHere) {
  // No display here, so the local capture's own error shows that it ran;
  // the helper's failure is never reported.
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  const std::string local_error = "Cannot connect to the X display: DISPLAY is not set";
  const FakeHelper cases[] = {
      {std::nullopt, [] { return Result<json::Json>(json::Json::object()); }},  // not ready: never asked
      {"http://127.0.0.1:5000", [] { return Result<json::Json>(fail("HTTP 500")); }},
      {"http://127.0.0.1:5000", [] { return Result<json::Json>(json::Json{{"ok", false}, {"error", "no frame"}}); }},
      {"http://127.0.0.1:5000", []() -> Result<json::Json> { throw std::runtime_error("request thread died"); }},
  };
  for (const auto& fake : cases) {
    auto answer = capture_screen_preview_with(fake.helper(), model::CapturePreviewArgs{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), local_error);
    EXPECT_EQ(*fake.requests, fake.endpoint ? 1 : 0);
  }
  EXPECT_EQ(capture_screen_preview_cmd(std::nullopt).error(), local_error);
}

}  // namespace
}  // namespace korvanel::capture
