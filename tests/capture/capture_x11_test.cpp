// Captures, lists and activation against a private X server whose windows
// the test paints itself: the pixels in every JPEG are checked.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/commands.hpp"
#include "capture/x11_desktop.hpp"

namespace korvanel::capture::testing {
namespace {


using CaptureOnX11 = X11Desktop;

// The shared-memory segments this process has attached.
int attached_segments() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find("/SYSV") != std::string::npos;
  return count;
}

// The sockets this process holds open.
int open_sockets() {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    count += std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:");
  }
  return count;
}

TEST_F(CaptureOnX11, ScreenCaptureShowsTheWindowsWhereTheyAre) {
  START_DESKTOP_OR_SKIP();
  make_window({.x = 100, .y = 100, .width = 200, .height = 150, .colour = kRed, .title = "Red"});
  make_window({.x = 600, .y = 400, .width = 300, .height = 200, .colour = kBlue, .title = "Blue"});

  auto capture = capture_screen();
  ASSERT_TRUE(capture) << capture.error();
  const auto& c = *capture;
  EXPECT_EQ(c["mimeType"], "image/jpeg");
  EXPECT_EQ(c["mode"], "desktop");
  // The one monitor of the server, copied after both accelerated backends
  // failed.
  EXPECT_EQ(c["captureMethod"],
            "monitor_x11_region_monitor_wgc_windows_graphics_capture_is_not__monitor_dxgi_dxgi_duplication");
  EXPECT_EQ(c["width"], 1280);
  EXPECT_EQ(c["height"], 800);
  EXPECT_EQ(c["encodedWidth"], 1280);
  EXPECT_EQ(c["encodedHeight"], 800);
  EXPECT_EQ(c["left"], 0);
  EXPECT_EQ(c["top"], 0);
  EXPECT_EQ(c["windowId"], nullptr);
  EXPECT_EQ(c["processId"], 0);
  EXPECT_EQ(c["title"], nullptr);
  EXPECT_EQ(c["inputDesktop"], nullptr);
  EXPECT_EQ(c["sessionLocked"], nullptr);
  EXPECT_FALSE(c.contains("monitorId"));

  const auto image = decode(c);
  ASSERT_EQ(image.width, 1280);
  ASSERT_EQ(image.height, 800);
  EXPECT_TRUE(near(image.at(200, 175), kRed));
  EXPECT_TRUE(near(image.at(750, 500), kBlue));
  EXPECT_TRUE(near(image.at(50, 50), kRootColour));
  EXPECT_TRUE(near(image.at(1200, 750), kRootColour));
}

TEST_F(CaptureOnX11, PreviewScalesDownWithItsLimitsAndClampsTheQuality) {
  START_DESKTOP_OR_SKIP();
  make_window({.x = 0, .y = 0, .width = 640, .height = 800, .colour = kGreen, .title = "Left half"});

  // Without arguments: at most 1600 wide, so a 1280 screen stays whole.
  auto plain = capture_screen_preview_cmd(std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["encodedWidth"], 1280);

  // A width below 320 is raised to 320; the composite is made that small.
  model::CapturePreviewArgs small;
  small.max_width = 200;
  auto preview = capture_screen_preview_cmd(small);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["width"], 320);
  EXPECT_EQ((*preview)["height"], 200);
  EXPECT_EQ((*preview)["encodedWidth"], 320);
  EXPECT_EQ((*preview)["encodedHeight"], 200);
  const auto image = decode(*preview);
  ASSERT_EQ(image.width, 320);
  ASSERT_EQ(image.height, 200);
  EXPECT_TRUE(near(image.at(80, 100), kGreen));
  EXPECT_TRUE(near(image.at(240, 100), kRootColour));

  // Qualities outside 30..90 give the same picture as the nearest limit.
  const auto bytes_at = [](std::optional<std::int32_t> quality) {
    auto c = capture_screen_preview(std::nullopt, quality);
    return c ? (*c)["base64"].get<std::string>() : c.error();
  };
  EXPECT_EQ(bytes_at(5), bytes_at(30));
  EXPECT_EQ(bytes_at(99), bytes_at(90));
  EXPECT_NE(bytes_at(30), bytes_at(90));
  EXPECT_EQ(bytes_at(std::nullopt), bytes_at(70));
}

TEST_F(CaptureOnX11, WindowCaptureCopiesItsAreaAndFallsBackToTheDesktop) {
  START_DESKTOP_OR_SKIP();
  const Window red = make_window({.x = 50, .y = 60, .width = 200, .height = 120, .colour = kRed,
                                  .title = "Red Square", .class_name = "Painter", .pid = 4242});
  // Half beyond the right edge: only what is on the screen is copied.
  make_window({.x = 1180, .y = 300, .width = 200, .height = 100, .colour = kBlue, .title = "Off the edge"});

  model::UiWindowSelector by_title;
  by_title.title_query = "  red SQUARE ";
  auto capture = capture_window_cmd(by_title);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ((*capture)["mode"], "window");
  EXPECT_EQ((*capture)["captureMethod"], "window_x11_region");
  EXPECT_EQ((*capture)["windowId"], std::to_string(red));
  EXPECT_EQ((*capture)["processId"], 4242);
  EXPECT_EQ((*capture)["title"], "Red Square");
  EXPECT_EQ((*capture)["left"], 50);
  EXPECT_EQ((*capture)["top"], 60);
  EXPECT_EQ((*capture)["width"], 200);
  EXPECT_EQ((*capture)["height"], 120);
  const auto image = decode(*capture);
  ASSERT_EQ(image.width, 200);
  ASSERT_EQ(image.height, 120);
  for (const auto& [x, y] : {std::pair{5, 5}, {100, 60}, {194, 114}}) EXPECT_TRUE(near(image.at(x, y), kRed)) << x;

  model::UiWindowSelector edge;
  edge.title_query = "off the edge";
  auto clipped = capture_window_cmd(edge);
  ASSERT_TRUE(clipped) << clipped.error();
  EXPECT_EQ((*clipped)["left"], 1180);
  EXPECT_EQ((*clipped)["width"], 100);
  EXPECT_TRUE(near(decode(*clipped).at(50, 50), kBlue));

  // A window id that is not listed (even with a matching title) and a title
  // that matches nothing answer the whole desktop.
  model::UiWindowSelector unknown;
  unknown.window_id = "12345";
  unknown.title_query = "Red";
  model::UiWindowSelector nothing;
  nothing.title_query = "no such window";
  for (const auto& selector : {unknown, nothing}) {
    auto fallback = capture_window_cmd(selector);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ((*fallback)["mode"], "desktop");
    EXPECT_EQ((*fallback)["width"], 1280);
  }
}

TEST_F(CaptureOnX11, MonitorCaptureTakesTheMonitorsBounds) {
  START_DESKTOP_OR_SKIP("1600x600x24");
  add_monitor("LEFT-1", 0, 0, 800, 600, false);
  add_monitor("RIGHT-2", 800, 100, 800, 500, true);
  make_window({.x = 900, .y = 200, .width = 200, .height = 200, .colour = kGreen, .title = "Green"});

  // The server lists its own "screen" monitor as well, in an order of its
  // choosing: ours are found by name.
  auto monitors = list_ui_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ((*monitors)["monitors"].size(), 3u);
  std::string right_id;
  for (const auto& m : (*monitors)["monitors"]) {
    if (m["deviceName"] != "RIGHT-2") continue;
    right_id = m["id"];
    EXPECT_EQ(m["isPrimary"], true);
    EXPECT_EQ(m["bounds"], (json::Json{{"left", 800}, {"top", 100}, {"right", 1600}, {"bottom", 600}, {"width", 800},
                                       {"height", 500}}));
  }
  ASSERT_FALSE(right_id.empty());

  // Blank: the primary monitor; an id is trimmed.
  for (const auto& id : {std::optional<std::string>{}, std::optional<std::string>{" " + right_id + " "}}) {
    auto capture = capture_monitor_cmd(id);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ((*capture)["mode"], "monitor");
    EXPECT_EQ((*capture)["monitorId"], right_id);
    EXPECT_EQ((*capture)["deviceName"], "RIGHT-2");
    EXPECT_EQ((*capture)["title"], "RIGHT-2");
    EXPECT_EQ((*capture)["captureMethod"],
              "monitor_x11_region_monitor_wgc_windows_graphics_capture_is_not__monitor_dxgi_dxgi_duplication");
    EXPECT_EQ((*capture)["left"], 800);
    EXPECT_EQ((*capture)["top"], 100);
    EXPECT_FALSE(capture->contains("windowId"));
    const auto image = decode(*capture);
    ASSERT_EQ(image.width, 800);
    ASSERT_EQ(image.height, 500);
    EXPECT_TRUE(near(image.at(200, 200), kGreen));  // the window at (900, 200) on the screen
    EXPECT_TRUE(near(image.at(600, 50), kRootColour));
  }

  auto unknown = capture_monitor_cmd("7");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ((*unknown)["mode"], "desktop");
  EXPECT_EQ((*unknown)["width"], 1600);
}

TEST_F(CaptureOnX11, OwnRemoteDesktopWindowsAreBlackInDesktopAndMonitorCaptures) {
  START_DESKTOP_OR_SKIP();
  const auto self = static_cast<unsigned long>(::getpid());
  make_window({.x = 100, .y = 100, .width = 200, .height = 200, .colour = kRed,
               .title = "Korvanel REMOTE Desktop - office", .pid = self});
  // Another program's window of the same title, and one of ours with another.
  make_window({.x = 400, .y = 100, .width = 200, .height = 200, .colour = kBlue,
               .title = "Remote Desktop Viewer", .pid = self + 1});
  make_window({.x = 700, .y = 100, .width = 200, .height = 200, .colour = kGreen, .title = "Korvanel", .pid = self});

  auto screen = capture_screen();
  ASSERT_TRUE(screen) << screen.error();
  const auto desktop = decode(*screen);
  EXPECT_TRUE(near(desktop.at(200, 200), Rgb{0, 0, 0}));
  EXPECT_TRUE(near(desktop.at(500, 200), kBlue));
  EXPECT_TRUE(near(desktop.at(800, 200), kGreen));

  auto monitor = capture_monitor(std::nullopt);
  ASSERT_TRUE(monitor) << monitor.error();
  EXPECT_TRUE(near(decode(*monitor).at(200, 200), Rgb{0, 0, 0}));

  // A capture of that very window is what the user asked for: not masked.
  auto window = capture_window(std::nullopt, "korvanel remote");
  ASSERT_TRUE(window) << window.error();
  EXPECT_TRUE(near(decode(*window).at(100, 100), kRed));
}

// Captures are asked for from whichever blocking thread a request lands on;
// those threads live on. However many of them ask, the copy goes through one
// connection and one shared-memory image, made by the first capture.
TEST_F(CaptureOnX11, CapturesFromManyLiveThreadsShareOneConnectionAndOneImage) {
  START_DESKTOP_OR_SKIP();
  make_window({.x = 100, .y = 100, .width = 200, .height = 150, .colour = kRed, .title = "Red"});
  auto first = capture_screen();
  ASSERT_TRUE(first) << first.error();
  const int segments = attached_segments();
  const int sockets = open_sockets();
  ASSERT_GE(segments, 1);

  constexpr int kCallers = 4;
  std::latch captured(kCallers), counted(1);
  std::vector<Result<json::Json>> shots(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      shots[i] = i % 2 == 0 ? capture_screen() : capture_window(std::nullopt, std::string("Red"));
      captured.count_down();
      counted.wait();
    });
  }
  captured.wait();
  EXPECT_EQ(attached_segments(), segments);
  EXPECT_EQ(open_sockets(), sockets);
  counted.count_down();
  for (auto& caller : callers) caller.join();
  for (const auto& shot : shots) {
    ASSERT_TRUE(shot) << shot.error();
    const auto image = decode(*shot);
    const bool window = (*shot)["mode"] == "window";
    EXPECT_TRUE(near(image.at(window ? 100 : 200, window ? 75 : 175), kRed));
  }
}

// Each capture fills the pixels the one before it handed back: nothing of
// an earlier screen may show through, whatever size was copied between.
TEST_F(CaptureOnX11, EachCaptureShowsTheScreenAsItIsNow) {
  START_DESKTOP_OR_SKIP();
  const Window red = make_window({.x = 100, .y = 100, .width = 200, .height = 150, .colour = kRed, .title = "Red"});
  auto before = capture_screen();
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(near(decode(*before).at(200, 175), kRed));

  XDestroyWindow(display_, red);
  XSync(display_, False);
  make_window({.x = 600, .y = 400, .width = 300, .height = 200, .colour = kBlue, .title = "Blue"});
  auto window = capture_window(std::nullopt, std::string("Blue"));
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ((*window)["width"], 300);
  EXPECT_TRUE(near(decode(*window).at(150, 100), kBlue));

  for (int round = 0; round < 2; ++round) {
    auto after = capture_screen();
    ASSERT_TRUE(after) << after.error();
    const auto image = decode(*after);
    ASSERT_EQ(image.width, 1280);
    EXPECT_TRUE(near(image.at(200, 175), kRootColour)) << "round " << round;
    EXPECT_TRUE(near(image.at(750, 500), kBlue)) << "round " << round;
  }
}

// The server copies the screen in bands (51 rows of this 1280-pixel-wide
// screen each): windows across band edges and down to the last row
// show whole, each row where it is, after a capture of the bare screen left
// its own rows in the image to show through any row a band missed.
TEST_F(CaptureOnX11, ScreenCopiedInBandsShowsEveryRowWhereItIs) {
  START_DESKTOP_OR_SKIP();
  auto bare = capture_screen();
  ASSERT_TRUE(bare) << bare.error();
  const Rgb colours[] = {kRed, kGreen, kBlue};
  const int edges[] = {204, 408, 612};
  for (int i = 0; i < 3; ++i) {
    make_window({.x = 100 + 100 * i, .y = edges[i] - 40, .width = 300, .height = 80, .colour = colours[i],
                 .title = "Band " + std::to_string(i)});
  }
  make_window({.x = 900, .y = 760, .width = 200, .height = 40, .colour = kRed, .title = "Bottom"});

  auto capture = capture_screen();
  ASSERT_TRUE(capture) << capture.error();
  const auto image = decode(*capture);
  ASSERT_EQ(image.height, 800);
  for (int i = 0; i < 3; ++i) {
    for (const int dy : {-24, -1, 0, 1, 24}) {
      EXPECT_TRUE(near(image.at(250 + 100 * i, edges[i] + dy), colours[i])) << "row " << edges[i] + dy;
    }
    // Beside the window, the same rows are the root's.
    EXPECT_TRUE(near(image.at(1200, edges[i]), kRootColour)) << "row " << edges[i];
  }
  EXPECT_TRUE(near(image.at(1000, 790), kRed));
  EXPECT_TRUE(near(image.at(1000, 740), kRootColour));
}

TEST_F(CaptureOnX11, WindowListHasTitledShownWindowsTopFirst) {
  START_DESKTOP_OR_SKIP();
  const Window bottom = make_window({.x = 10, .y = 20, .width = 300, .height = 200, .colour = kRed,
                                     .title = "Bottom", .class_name = "Alpha", .pid = 77});
  make_window({.x = 30, .y = 40, .width = 50, .height = 50, .colour = kBlue, .title = "   "});  // blank title
  make_window({.x = 30, .y = 40, .width = 50, .height = 50, .colour = kBlue});                  // no title
  const Window top = make_window({.x = 500, .y = 20, .width = 100, .height = 100, .colour = kGreen, .title = "Top"});
  const Window hidden = make_window({.x = 0, .y = 0, .width = 10, .height = 10, .colour = kGreen, .title = "Hidden"});
  XUnmapWindow(display_, hidden);
  XSetInputFocus(display_, bottom, RevertToParent, CurrentTime);
  XSync(display_, False);

  auto list = list_ui_windows();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["inputDesktop"], nullptr);
  EXPECT_EQ((*list)["sessionLocked"], nullptr);
  const auto& windows = (*list)["windows"];
  ASSERT_EQ(windows.size(), 2u) << windows.dump();
  EXPECT_EQ(windows[0]["id"], std::to_string(top));
  EXPECT_EQ(windows[0]["className"], nullptr);
  EXPECT_EQ(windows[0]["processId"], 0);
  EXPECT_EQ(windows[0]["isForeground"], false);
  EXPECT_EQ(windows[1], (json::Json{{"id", std::to_string(bottom)},
                                    {"title", "Bottom"},
                                    {"processId", 77},
                                    {"processName", nullptr},
                                    {"className", "Alpha"},
                                    {"isForeground", true},
                                    {"bounds",
                                     {{"left", 10}, {"top", 20}, {"right", 310}, {"bottom", 220}, {"width", 300},
                                      {"height", 200}}}}));

  EXPECT_EQ(get_ui_state(), (json::Json{{"inputDesktop", nullptr},
                                        {"sessionLocked", nullptr},
                                        {"foregroundWindowId", std::to_string(bottom)},
                                        {"foregroundTitle", "Bottom"}}));
  // With neither member the selector takes the foreground window.
  auto picked = resolve_window_selector(std::nullopt, std::nullopt);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->id, bottom);
  // Two windows matching the title: the one higher in the stack.
  auto o = resolve_window_selector(std::nullopt, "o");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->id, top);
}

TEST_F(CaptureOnX11, ActivationRaisesAndFocusesTheWindow) {
  START_DESKTOP_OR_SKIP();
  const Window under = make_window({.x = 100, .y = 100, .width = 300, .height = 300, .colour = kRed,
                                    .title = "Under", .pid = 31});
  make_window({.x = 150, .y = 150, .width = 300, .height = 300, .colour = kBlue, .title = "Over"});

  model::UiWindowSelector selector;
  selector.window_id = std::to_string(under);
  auto answer = activate_window_cmd(selector);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"windowId", std::to_string(under)}, {"processId", 31}}));
  EXPECT_EQ(get_ui_state()["foregroundWindowId"], std::to_string(under));
  // Raised: it now covers the overlap.
  EXPECT_TRUE(near(decode(*capture_screen()).at(300, 300), kRed));

  model::UiWindowSelector missing;
  missing.title_query = "nowhere";
  EXPECT_EQ(activate_window_cmd(missing).error(), "Window not found");
}

TEST_F(CaptureOnX11, WithoutADisplayEveryOperationSaysSo) {
  env_.set("DISPLAY", ":4093");
  const std::string error = "Cannot connect to the X display :4093";
  EXPECT_EQ(capture_screen().error(), error);
  EXPECT_EQ(capture_window(std::nullopt, std::nullopt).error(), error);
  EXPECT_EQ(list_ui_windows().error(), error);
  EXPECT_EQ(activate_window(std::nullopt, std::nullopt).error(), error);
  EXPECT_EQ(capture_monitor(std::nullopt).error(), "EnumDisplayMonitors failed");
  EXPECT_EQ(get_ui_state()["foregroundWindowId"], nullptr);
}

}  // namespace
}  // namespace korvanel::capture::testing
