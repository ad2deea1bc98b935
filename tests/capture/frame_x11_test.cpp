// Raw frames against a private X server with two monitors: the fallback
// chain's labels, sizes under the width limit, the monitor the video
// follows, the composite's black gaps, the mask switch and the pointer.
#include <unistd.h>

#include "capture/frame_source.hpp"
#include "capture/x11_desktop.hpp"

#include <X11/extensions/Xfixes.h>

namespace korvanel::capture::testing {
namespace {

// What the fallback label carries after both accelerated backends failed.
constexpr const char* kFailures = "monitor_wgc_windows_graphics_capture_is_not__monitor_dxgi_dxgi_duplication";

Rgb pixel_at(const CaptureFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.pixels[(static_cast<std::size_t>(y) * f.width + x) * 4];
  return {p[2], p[1], p[0]};
}

const MonitorRecord* by_name(const std::vector<MonitorRecord>& monitors, const char* name) {
  for (const auto& m : monitors) {
    if (m.device_name == name) return &m;
  }
  return nullptr;
}

// A white pointer, opaque in its first solid_width columns and clear in
// the rest, with its hotspot at (hot_x, hot_y), moved to (x, y).
struct PointerSpec {
  unsigned width, height, solid_width;
  unsigned hot_x, hot_y;
  int x, y;
};
void show_pointer(Display* d, const PointerSpec& p) {
  const Window root = DefaultRootWindow(d);
  const Pixmap bits = XCreatePixmap(d, root, p.width, p.height, 1);
  GC gc = XCreateGC(d, bits, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, bits, gc, 0, 0, p.width, p.height);
  XSetForeground(d, gc, 1);
  XFillRectangle(d, bits, gc, 0, 0, p.solid_width, p.height);
  XColor white{}, black{};
  white.red = white.green = white.blue = 0xffff;
  const Cursor cursor = XCreatePixmapCursor(d, bits, bits, &white, &black, p.hot_x, p.hot_y);
  XDefineCursor(d, root, cursor);
  XFreeGC(d, gc);
  XFreePixmap(d, bits);
  XWarpPointer(d, None, root, 0, 0, 0, 0, p.x, p.y);
  XSync(d, False);
}

using FramesOnX11 = X11Desktop;

TEST_F(FramesOnX11, VideoFramesFollowTheForegroundWindowsMonitor) {
  START_DESKTOP_OR_SKIP("1600x600x24");
  two_monitors();
  const Window left = make_window({.x = 100, .y = 100, .width = 300, .height = 200, .colour = kRed, .title = "L"});
  const Window right =
      make_window({.x = 1000, .y = 300, .width = 200, .height = 100, .colour = kBlue, .title = "R", .pid = 999999});
  auto monitors = os::enum_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  const MonitorRecord* right_monitor = by_name(*monitors, "RIGHT-2");
  ASSERT_NE(right_monitor, nullptr);
  EXPECT_TRUE(right_monitor->is_primary);

  struct Case {
    Window foreground;
    std::optional<std::uint32_t> limit;
    std::uint32_t width, height;
    Rgb at_window;
    std::uint32_t wx, wy;  // a point of the window in the frame
  };
  const Case cases[] = {
      {right, std::nullopt, 800, 500, kBlue, 300, 250},
      {left, std::nullopt, 800, 600, kRed, 250, 200},
      // 401 wide: the limit makes 401x301 (rounded), both made even.
      {left, 401, 400, 300, kRed, 125, 100},
      {right, 1601, 800, 500, kBlue, 300, 250},
  };
  for (const auto& c : cases) {
    focus(c.foreground);
    auto frame = video_capture_frame(c.limit);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->label, std::string("monitor_x11_region_") + kFailures);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->width % 2, 0u);
    EXPECT_EQ(frame->height % 2, 0u);
    ASSERT_EQ(frame->pixels.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    EXPECT_TRUE(near(pixel_at(*frame, c.wx, c.wy), c.at_window, 0));
    EXPECT_TRUE(near(pixel_at(*frame, 2, 2), kRootColour, 0));
  }

  // With nothing in front, the primary monitor.
  focus(PointerRoot);
  auto primary = video_capture_frame(std::nullopt);
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(primary->height, 500u);
}

TEST_F(FramesOnX11, MonitorFramesAndLookups) {
  START_DESKTOP_OR_SKIP("1600x600x24");
  two_monitors();
  make_window({.x = 850, .y = 150, .width = 100, .height = 100, .colour = kRed, .title = "On the right"});
  auto monitors = os::enum_monitors();
  ASSERT_TRUE(monitors && monitors->size() == 2u);
  const MonitorRecord* right = by_name(*monitors, "RIGHT-2");
  ASSERT_NE(right, nullptr);

  auto frame = monitor_frame(" " + right->id + " ", std::nullopt);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->label, std::string("monitor_x11_region_") + kFailures);
  EXPECT_EQ(frame->width, 800u);
  EXPECT_EQ(frame->height, 500u);
  EXPECT_TRUE(near(pixel_at(*frame, 100, 100), kRed, 0));  // (900, 200) on the screen
  // An unknown monitor gives the desktop frame: both monitors on one canvas.
  auto unknown = monitor_frame("9", std::nullopt);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->label, "desktop_monitor_composite_or_x11");
  EXPECT_EQ(unknown->width, 1600u);

  auto plain = gdi_monitor_frame(*right);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->label, "monitor_x11_region");
  MonitorRecord empty = *right;
  empty.bounds.right = empty.bounds.left;
  EXPECT_EQ(gdi_monitor_frame(empty).error(), "Monitor bounds are invalid");

  // The exact id only; the virtual screen is the root window.
  EXPECT_EQ(monitor_rect_by_id(right->id), (PlainRect{800, 100, 800, 500}));
  EXPECT_FALSE(monitor_rect_by_id(" " + right->id + " "));
  EXPECT_FALSE(monitor_rect_by_id("9"));
  EXPECT_EQ(virtual_screen_rect(), (PlainRect{0, 0, 1600, 600}));
}

TEST_F(FramesOnX11, TheDesktopCompositeLeavesTheGapsBlack) {
  START_DESKTOP_OR_SKIP("1600x600x24");
  two_monitors();
  make_window({.x = 1500, .y = 0, .width = 100, .height = 300, .colour = kRed, .title = "Across the gap"});
  auto monitors = os::enum_monitors();
  ASSERT_TRUE(monitors);
  auto frame = composite_desktop_frame(*monitors, std::nullopt);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->label, "desktop_monitor_composite_or_x11");
  ASSERT_EQ(frame->width, 1600u);
  ASSERT_EQ(frame->height, 600u);
  // Above the right monitor nothing is shown, though the window is there.
  const Rgb black{0, 0, 0};
  EXPECT_TRUE(near(pixel_at(*frame, 1550, 50), black, 0));
  EXPECT_TRUE(near(pixel_at(*frame, 900, 99), black, 0));
  EXPECT_TRUE(near(pixel_at(*frame, 1550, 150), kRed, 0));
  EXPECT_TRUE(near(pixel_at(*frame, 10, 10), kRootColour, 0));

  // And in the JPEG of the desktop the same.
  auto jpeg = capture_screen();
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ((*jpeg)["captureMethod"], "desktop_monitor_composite_or_x11");
  const auto image = decode(*jpeg);
  EXPECT_TRUE(near(image.at(1550, 40), black));
  EXPECT_TRUE(near(image.at(1550, 150), kRed));

  EXPECT_EQ(composite_desktop_frame({}, std::nullopt).error(), "No active monitors available");
}

TEST_F(FramesOnX11, OwnRemoteDesktopWindowsAreMaskedInVideoOnlyWhenSwitchedOn) {
  START_DESKTOP_OR_SKIP("1600x600x24");
  two_monitors();
  const Window own = make_window({.x = 900, .y = 200, .width = 200, .height = 200, .colour = kRed,
                                  .title = "Korvanel remote DESKTOP", .pid = static_cast<unsigned long>(::getpid())});
  focus(PointerRoot);  // the primary monitor, on the right
  (void)own;
  const Rgb black{0, 0, 0};
  struct Case {
    const char* value;
    Rgb want;
  };
  for (const auto& c : {Case{nullptr, kRed}, Case{" ON ", black}, Case{"off", kRed}}) {
    c.value ? env_.set(kMaskSelfWindowsVariable, c.value) : env_.unset(kMaskSelfWindowsVariable);
    // Every backend failing ends in the X11 copy, which masks regardless;
    // a backend frame would be masked only with the switch on.
    auto backend_like = mask_frame_if_enabled(*gdi_monitor_frame(*by_name(*os::enum_monitors(), "RIGHT-2")),
                                              *by_name(*os::enum_monitors(), "RIGHT-2"), std::nullopt);
    ASSERT_TRUE(backend_like) << backend_like.error();
    EXPECT_TRUE(near(pixel_at(*backend_like, 200, 200), c.want, 0)) << (c.value ? c.value : "unset");
    auto video = video_capture_frame(std::nullopt);
    ASSERT_TRUE(video) << video.error();
    EXPECT_TRUE(near(pixel_at(*video, 200, 200), black, 0));
  }
  // Scaled, the mask covers exactly the pixels that show the window: the
  // full frame masked, then scaled.
  const MonitorRecord right = *by_name(*os::enum_monitors(), "RIGHT-2");
  auto full = gdi_monitor_frame(right);
  ASSERT_TRUE(full) << full.error();
  mask_own_windows(right.bounds.left, right.bounds.top, full->width, full->height, full->pixels);
  for (const std::uint32_t limit : {333u, 400u}) {
    auto want = finish_video_frame(*full, limit, "monitor frame");
    ASSERT_TRUE(want) << want.error();
    auto video = video_capture_frame(limit);
    ASSERT_TRUE(video) << video.error();
    EXPECT_EQ(video->width, want->width);
    EXPECT_EQ(video->pixels, want->pixels) << limit;
  }
}

TEST_F(FramesOnX11, ThePointerIsDrawnAtItsHotspot) {
  START_DESKTOP_OR_SKIP();
  make_window({.x = 0, .y = 0, .width = 1280, .height = 800, .colour = kBlue, .title = "Backdrop"});
  // A solid 8x8 white pointer whose hotspot is its pixel (2, 3).
  show_pointer(display_, {.width = 8, .height = 8, .solid_width = 8, .hot_x = 2, .hot_y = 3, .x = 500, .y = 300});

  auto pixels = gdi_capture_rect(480, 280, 40, 40);
  ASSERT_TRUE(pixels) << pixels.error();
  const CaptureFrame frame{std::move(*pixels), "", 40, 40};
  // The pointer covers (498..505, 297..304) on the screen.
  const Rgb white_rgb{255, 255, 255};
  EXPECT_TRUE(near(pixel_at(frame, 18, 17), white_rgb, 0));
  EXPECT_TRUE(near(pixel_at(frame, 25, 24), white_rgb, 0));
  EXPECT_TRUE(near(pixel_at(frame, 17, 17), kBlue, 0));
  EXPECT_TRUE(near(pixel_at(frame, 26, 24), kBlue, 0));
  EXPECT_TRUE(near(pixel_at(frame, 18, 25), kBlue, 0));

  // The same rectangle again (the kept image), then another one.
  auto again = gdi_capture_rect(480, 280, 40, 40);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, frame.pixels);
  auto other = gdi_capture_rect(0, 0, 10, 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(near(pixel_at(CaptureFrame{*other, "", 10, 10}, 5, 5), kBlue, 0));
  EXPECT_EQ(gdi_capture_rect(0, 0, 0, 10).error(), "The capture area is empty");
}

// The desktop JPEG is encoded where the server copied the screen, with the
// pointer drawn in there: the next capture shows it where it is then, and
// nothing of where it was.
TEST_F(FramesOnX11, TheScreenCaptureShowsThePointerWhereItIsNow) {
  START_DESKTOP_OR_SKIP();
  make_window({.x = 0, .y = 0, .width = 1280, .height = 800, .colour = kBlue, .title = "Backdrop"});
  show_pointer(display_, {.width = 16, .height = 16, .solid_width = 16, .hot_x = 0, .hot_y = 0, .x = 500, .y = 300});
  const Rgb white_rgb{255, 255, 255};

  auto first = capture_screen();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["captureMethod"], std::string("monitor_x11_region_") + kFailures);
  const auto before = decode(*first);
  EXPECT_TRUE(near(before.at(508, 308), white_rgb));
  EXPECT_TRUE(near(before.at(708, 508), kBlue));

  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 700, 500);
  XSync(display_, False);
  auto second = capture_screen();
  ASSERT_TRUE(second) << second.error();
  const auto after = decode(*second);
  EXPECT_TRUE(near(after.at(708, 508), white_rgb));
  EXPECT_TRUE(near(after.at(508, 308), kBlue));
}

TEST_F(FramesOnX11, ScaledCopiesAreTheFullCopyScaledPointerAndAll) {
  START_DESKTOP_OR_SKIP();
  // Stripes one pixel apart and a pointer with a hotspot, so a pixel taken
  // from the wrong column, row or pointer pixel shows.
  for (int i = 0; i < 12; ++i) {
    make_window({.x = 100 + 3 * i, .y = 80 + 2 * i, .width = 1 + i % 3, .height = 90,
                 .colour = Rgb{static_cast<std::uint8_t>(20 * i), static_cast<std::uint8_t>(255 - 15 * i), 90},
                 .title = "Stripe"});
  }
  // White in its left 5 columns, clear in the other 4.
  show_pointer(display_, {.width = 9, .height = 7, .solid_width = 5, .hot_x = 4, .hot_y = 2, .x = 121, .y = 97});

  struct Case {
    std::int32_t x, y, width, height;
    std::uint32_t new_width, new_height;
  };
  const Case cases[] = {
      {90, 70, 80, 60, 40, 30},    // the exact halving
      {91, 71, 61, 47, 50, 39},    // odd sizes, a ratio that is no integer
      {95, 75, 90, 80, 75, 60},    // 6:5, the pointer at the edge of its cells
      {119, 96, 1, 1, 2, 2},       // a 1-pixel window made even
      {0, 0, 1280, 800, 800, 500}, // rows enough for the row pool
  };
  for (const auto& c : cases) {
    auto full = gdi_capture_rect(c.x, c.y, c.width, c.height);
    ASSERT_TRUE(full) << full.error();
    auto want = scale_bgra(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), *full, "",
                           c.new_width, c.new_height, "test frame");
    ASSERT_TRUE(want) << want.error();
    auto got = gdi_capture_rect_scaled(c.x, c.y, c.width, c.height, c.new_width, c.new_height);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want->pixels) << c.width << "x" << c.height << " to " << c.new_width << "x" << c.new_height;
  }
  EXPECT_EQ(gdi_capture_rect_scaled(0, 0, 10, 10, 0, 5).error(), "The capture area is empty");
}

TEST_F(FramesOnX11, WindowFramesAreTheWindowsArea) {
  START_DESKTOP_OR_SKIP();
  const Window w = make_window({.x = 100, .y = 50, .width = 301, .height = 200, .colour = kRed, .title = "Odd"});
  auto frame = capture_window_wgc(std::to_string(w), std::nullopt, std::nullopt);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->label, "window_x11_region");
  EXPECT_EQ(frame->width, 300u);  // made even
  EXPECT_EQ(frame->height, 200u);
  EXPECT_TRUE(near(pixel_at(*frame, 150, 100), kRed, 0));
  auto missing = capture_window_wgc("12345", std::nullopt, 640);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->width, 640u);
  EXPECT_EQ(missing->height, 400u);
}

TEST_F(FramesOnX11, ARestartedServerIsReachedAgain) {
  START_DESKTOP_OR_SKIP();
  ASSERT_TRUE(gdi_capture_rect(0, 0, 16, 16));
  // The kept connection outlives this server; the next one must still work.
  XCloseDisplay(display_);
  display_ = nullptr;
  xvfb_.reset();
  EXPECT_FALSE(gdi_capture_rect(0, 0, 16, 16));
  START_DESKTOP_OR_SKIP("640x480x24");
  auto frame = gdi_capture_rect(0, 0, 16, 16);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(near(pixel_at(CaptureFrame{*frame, "", 16, 16}, 8, 8), kRootColour, 0));
}

TEST_F(FramesOnX11, WithoutADisplayTheFramesSaySo) {
  env_.set("DISPLAY", ":4093");
  EXPECT_EQ(video_capture_frame(1600).error(), "EnumDisplayMonitors failed");
  EXPECT_EQ(gdi_capture_rect(0, 0, 4, 4).error(), "Cannot connect to the X display :4093");
  EXPECT_EQ(gdi_desktop_frame(std::nullopt).error(), "Virtual screen metrics are not available");
  EXPECT_FALSE(virtual_screen_rect());
}

}  // namespace
}  // namespace korvanel::capture::testing
