// Element trees of real windows: a GTK window read through the
// accessibility bus (the test runs inside a private session bus), and plain
// X11 windows read from the window tree when no bus answers.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process.hpp"
#include "capture/capture.hpp"
#include "capture/x11_desktop.hpp"

namespace korvanel::capture::testing {
namespace {

// The probe's first line, within `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Reads one byte at a time, so nothing past the newline is taken from the pipe. It polls in 50
  // ms slices so the deadline is checked even while the probe is silent. The newline is dropped,
  // and a line still unfinished at the deadline is thrown away.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails just loops again until the deadline passes.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    // End of file or a failed read ends the wait at once, with no line.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// The rectangle is half-open: left and top are inside, right and bottom are not. With left 100 and
// right 700, x = 700 is outside. A value that is not an object, such as null, is never inside.
bool inside(const json::Json& rect, int x, int y) {
  return rect.is_object() && rect["left"].get<int>() <= x && x < rect["right"].get<int>() &&
         rect["top"].get<int>() <= y && y < rect["bottom"].get<int>();
}

using UiTreesOnX11 = X11Desktop;

TEST_F(UiTreesOnX11, AGtkWindowAnswersThroughTheAccessibilityBus) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) KORVANEL_SKIP_OR_FAIL("no session bus (dbus-run-session)");
  START_DESKTOP_OR_SKIP();
  ProcessOptions probe_options;
  probe_options.argv = {KORVANEL_GTK_PROBE};
  // DISPLAY points the probe at the private server, so its window appears on the desktop this
  // fixture reads.
  probe_options.env = {{"DISPLAY", xvfb_->name()}, {"NO_AT_BRIDGE", std::nullopt}, {"GTK_A11Y", std::nullopt}};
  probe_options.stderr_mode = OutputMode::Discard;
  auto probe = start_process(probe_options);
  ASSERT_TRUE(probe) << probe.error();
  // The descriptor is closed right after the first line; the probe's later output is not read.
  const int out = (*probe)->take_stdout();
  const auto ready = read_line(out, std::chrono::seconds(20));
  ::close(out);
  ASSERT_TRUE(ready) << "the GTK window did not come up";
  int bx = 0, by = 0, bw = 0, bh = 0;
  ASSERT_EQ(std::sscanf(ready->c_str(), "ready %d %d %d %d", &bx, &by, &bw, &bh), 4) << *ready;
  // The title is given in lower case while the window is named "Probe Window", and the selector is
  // still expected to find it.
  auto found = resolve_window_selector(std::nullopt, "probe window");
  // Both the call and the optional window inside its result must be present.
  ASSERT_TRUE(found && *found);
  const std::string window_id = std::to_string((*found)->id);
  focus(static_cast<Window>((*found)->id));

  // The application registers on the bus on its own time: wait for it.
  Result<json::Json> tree = fail("not asked");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    tree = read_window_ui(window_id, std::nullopt);
    // Only a bus answer (it has "uia") whose focused element already holds the keyboard focus ends
    // the wait. Otherwise it retries every 100 ms for up to 20 s, and the last result is what gets
    // checked.
    if (tree && tree->contains("uia") && (*tree)["focusedElement"]["hasKeyboardFocus"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ((*tree)["uia"], true) << tree->dump();
  const auto& window = (*tree)["windowElement"];
  EXPECT_EQ(window["name"], "Probe Window");
  EXPECT_EQ(window["controlType"], "ControlType.Window");
  EXPECT_EQ(window["frameworkId"], "gtk");  // the toolkit, as the bus names it
  EXPECT_EQ(window["nativeWindowHandle"], window_id);
  EXPECT_EQ(window["processId"], (*probe)->pid());
  // The button's top-left corner must lie within the window's rectangle.
  EXPECT_TRUE(inside(window["boundingRect"], bx, by)) << window.dump();
  const auto& focused = (*tree)["focusedElement"];
  EXPECT_EQ(focused["controlType"], "ControlType.Edit") << focused.dump();
  EXPECT_EQ(focused["hasKeyboardFocus"], true);
  EXPECT_EQ(focused["isKeyboardFocusable"], true);
  EXPECT_EQ(focused["isEnabled"], true);
  // The edit field is not an X window of its own, so it has no native handle.
  EXPECT_EQ(focused["nativeWindowHandle"], nullptr);
  EXPECT_EQ(focused["boundingRect"]["width"].get<int>() > 0, true);
  // On the bus path these X11-only parts stay empty arrays, and inputDesktop stays null.
  EXPECT_EQ((*tree)["windowChildren"], json::Json::array());
  EXPECT_EQ((*tree)["ancestors"], json::Json::array());
  EXPECT_EQ((*tree)["inputDesktop"], nullptr);

  auto now_focused = read_focused_ui();
  ASSERT_TRUE(now_focused);
  EXPECT_EQ((*now_focused)["uia"], true);
  EXPECT_EQ((*now_focused)["foregroundWindowId"], window_id);
  EXPECT_EQ((*now_focused)["foregroundTitle"], "Probe Window");
  EXPECT_EQ((*now_focused)["focusedElement"]["controlType"], "ControlType.Edit");

  // This is the button's centre: with bx = 10 and bw = 80, cx = 50.
  const int cx = bx + bw / 2, cy = by + bh / 2;
  auto at = read_ui_at_point(cx, cy, std::nullopt, std::nullopt);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ((*at)["uia"], true);
  EXPECT_EQ((*at)["x"], cx);
  EXPECT_EQ((*at)["element"]["name"], "Press me") << at->dump();
  EXPECT_EQ((*at)["element"]["controlType"], "ControlType.Button");
  // The rectangle is the one the probe printed, turned into right and bottom edges by rect_json.
  EXPECT_EQ((*at)["element"]["boundingRect"],
            rect_json(ScreenRect{bx, by, bx + bw, by + bh}));
  EXPECT_EQ((*at)["windowElement"]["name"], "Probe Window");
  (*probe)->kill();
  (*probe)->wait();
}

TEST_F(UiTreesOnX11, WithoutABusTheX11TreeAnswers) {
  // With no bus address, the reader falls back to the X11 window tree.
  env_.unset("DBUS_SESSION_BUS_ADDRESS");
  START_DESKTOP_OR_SKIP();
  const Window window = make_window({.x = 100, .y = 100, .width = 600, .height = 400, .colour = {200, 200, 200},
                                     .title = "Form", .class_name = "Forms", .pid = 4321});
  // 30 child controls, two rows of 15; one unmapped child is not counted.
  std::vector<Window> children;
  for (int i = 0; i < 30; ++i) {
    // Child i sits at column i % 15 and row i / 15, 40 px apart and 30 px square. Child 20 is at
    // (200, 40) in the window, which is (300, 140) on screen.
    children.push_back(XCreateSimpleWindow(display_, window, (i % 15) * 40, (i / 15) * 40, 30, 30, 0, 0, 0xffffff));
    XMapWindow(display_, children.back());
  }
  // This child is never mapped, so it must not show up among the children.
  XCreateSimpleWindow(display_, window, 500, 300, 30, 30, 0, 0, 0);
  focus(children[3]);

  auto tree = read_window_ui(std::nullopt, "form");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_FALSE(tree->contains("uia"));
  // Only the first 12 of the 30 mapped children are expected in the tree.
  ASSERT_EQ((*tree)["windowChildren"].size(), 12u);
  EXPECT_EQ((*tree)["windowChildren"][0]["nativeWindowHandle"], std::to_string(children[0]));
  EXPECT_EQ((*tree)["windowChildren"][0]["controlType"], "ControlType.Pane");
  // Only the focused child is typed Document; the others are Pane.
  EXPECT_EQ((*tree)["windowChildren"][3]["controlType"], "ControlType.Document");  // the focus
  const auto& w = (*tree)["windowElement"];
  // The rectangle is x to x + width and y to y + height: 100..700 by 100..500.
  EXPECT_EQ(w, (json::Json{{"name", "Form"},
                           {"className", "Forms"},
                           {"controlType", "ControlType.Window"},
                           {"frameworkId", "X11"},
                           {"processId", 4321},
                           {"processName", nullptr},
                           {"nativeWindowHandle", std::to_string(window)},
                           {"hasKeyboardFocus", false},
                           {"isKeyboardFocusable", true},
                           {"isEnabled", true},
                           {"value", nullptr},
                           {"boundingRect", rect_json(ScreenRect{100, 100, 700, 500})}}));
  EXPECT_EQ((*tree)["focusedElement"]["nativeWindowHandle"], std::to_string(children[3]));
  EXPECT_EQ((*tree)["focusedElement"]["hasKeyboardFocus"], true);
  // The X11 path gives elements no automationId member at all.
  EXPECT_FALSE((*tree)["focusedElement"].contains("automationId"));
  // A child holding the focus has the window as its one ancestor.
  ASSERT_EQ((*tree)["ancestors"].size(), 1u);
  EXPECT_EQ((*tree)["ancestors"][0]["nativeWindowHandle"], std::to_string(window));

  // The window itself focused: still "Window", with the focus; no ancestor.
  focus(window);
  // This time the window is chosen by its id instead of by title.
  tree = read_window_ui(std::to_string(window), std::nullopt);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ((*tree)["windowElement"]["controlType"], "ControlType.Window");
  EXPECT_EQ((*tree)["windowElement"]["hasKeyboardFocus"], true);
  EXPECT_EQ((*tree)["ancestors"], json::Json::array());

  auto focused = read_focused_ui();
  ASSERT_TRUE(focused);
  EXPECT_FALSE(focused->contains("uia"));
  EXPECT_EQ((*focused)["foregroundWindowId"], std::to_string(window));
  EXPECT_EQ((*focused)["foregroundTitle"], "Form");
  EXPECT_EQ((*focused)["windowElement"]["nativeWindowHandle"], std::to_string(window));

  // A point over a child: that child, inside its window.
  auto at = read_ui_at_point(100 + 5 * 40 + 10, 100 + 40 + 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ((*at)["element"]["nativeWindowHandle"], std::to_string(children[20]));
  EXPECT_EQ((*at)["windowElement"]["nativeWindowHandle"], std::to_string(window));
  EXPECT_EQ((*at)["ancestors"].size(), 1u);
  // Over the bare background, with no selector: the foreground window.
  auto background = read_ui_at_point(1000, 700, std::nullopt, std::nullopt);
  ASSERT_TRUE(background) << background.error();
  EXPECT_EQ((*background)["windowElement"]["nativeWindowHandle"], std::to_string(window));
  EXPECT_EQ((*background)["element"]["nativeWindowHandle"], std::to_string(window));

  // A window id that is not listed: the foreground window instead.
  auto unknown = read_window_ui("12345", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["windowElement"]["nativeWindowHandle"], std::to_string(window));
}

TEST_F(UiTreesOnX11, NoWindowAtAllIsNotFound) {
  env_.unset("DBUS_SESSION_BUS_ADDRESS");
  START_DESKTOP_OR_SKIP();
  // With no window on the server, both the window and the point readers fail with this exact text.
  EXPECT_EQ(read_window_ui(std::nullopt, std::nullopt).error(), "Window not found");
  EXPECT_EQ(read_ui_at_point(10, 10, std::nullopt, std::nullopt).error(), "Window not found");
  // The focus reader still succeeds here, reporting nulls instead of failing.
  auto focused = read_focused_ui();
  ASSERT_TRUE(focused);
  EXPECT_EQ((*focused)["foregroundWindowId"], nullptr);
  EXPECT_EQ((*focused)["focusedElement"], nullptr);
  // DISPLAY is pointed at :4093, where the test expects no server, and the error must name that
  // display.
  env_.set("DISPLAY", ":4093");
  EXPECT_EQ(read_window_ui(std::nullopt, std::nullopt).error(), "Cannot connect to the X display :4093");
}

}  // namespace
}  // namespace korvanel::capture::testing
