// The rows that need a desktop, on a private X server: the clipboard, a
// click done here, and the preview that falls back to a local capture.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/xvfb_display.hpp"
#include "proxy/helper_double.hpp"
#include "proxy/proxy_fixture.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace korvanel::proxy::testing {
namespace {

using json::Json;

class ProxyOnX11 : public ProxyTest {
 protected:
  // Starts a private server and points DISPLAY at it; false when it cannot.
  bool start_display() {
    xvfb_ = std::make_unique<korvanel::testing::XvfbDisplay>("640x480x24");
    if (!xvfb_->started()) return false;
    env_.set("DISPLAY", xvfb_->name());
    return true;
  }
  std::string problem() const { return xvfb_ && !xvfb_->problem().empty() ? xvfb_->problem() : "no X server"; }

  std::unique_ptr<korvanel::testing::XvfbDisplay> xvfb_;
};

// What another program gets when it asks the clipboard's owner for `target`:
// the property's type name and its 8-bit bytes or 32-bit atom names.
struct Conversion {
  std::string type;
  std::string bytes;
  std::vector<std::string> atoms;
};

std::optional<Conversion> convert(Display* d, const char* target) {
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "PASTE", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), property, window,
                    CurrentTime);
  XFlush(d);
  for (int i = 0; i < 200; ++i) {
    XEvent event;
    if (XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
      if (event.xselection.property == None) return std::nullopt;
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                         &data);
      Conversion out;
      char* name = XGetAtomName(d, type);
      out.type = name;
      XFree(name);
      if (format == 8) out.bytes.assign(reinterpret_cast<char*>(data), count);
      if (format == 32) {
        for (unsigned long k = 0; k < count; ++k) {
          char* atom = XGetAtomName(d, static_cast<Atom>(reinterpret_cast<long*>(data)[k]));
          out.atoms.emplace_back(atom);
          XFree(atom);
        }
      }
      XFree(data);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

#define START_DISPLAY_OR_SKIP()                                \
  do {                                                         \
    if (!start_display()) KORVANEL_SKIP_OR_FAIL(problem());    \
  } while (0)

TEST_F(ProxyOnX11, TheClipboardKeepsWhatWasSetAndHandsItToOtherPrograms) {
  START_DISPLAY_OR_SKIP();
  EXPECT_EQ(show(call("get_clipboard")), "ok \"\"");
  EXPECT_EQ(show(call("set_clipboard", {{"text", "héllo ✓\nline two"}})), "ok true");
  EXPECT_EQ(show(call("get_clipboard")), "ok \"héllo ✓\\nline two\"");

  // A toolkit asks what we offer, then for UTF-8; text that is not ASCII is
  // never handed out as Latin-1 STRING.
  Display* other = XOpenDisplay(xvfb_->name().c_str());
  ASSERT_NE(other, nullptr);
  const auto targets = convert(other, "TARGETS");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->type, "ATOM");
  EXPECT_EQ(targets->atoms, (std::vector<std::string>{"TARGETS", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8"}));
  const auto utf8 = convert(other, "UTF8_STRING");
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(utf8->type, "UTF8_STRING");
  EXPECT_EQ(utf8->bytes, "héllo ✓\nline two");
  EXPECT_FALSE(convert(other, "STRING").has_value());
  EXPECT_FALSE(convert(other, "image/png").has_value());
  XCloseDisplay(other);
  EXPECT_EQ(show(call("set_clipboard", {{"text", ""}})), "ok true");
  EXPECT_EQ(show(call("get_clipboard")), "ok \"\"");
  EXPECT_EQ(show(call("set_clipboard", {{"text", "second"}})), "ok true");
  EXPECT_EQ(show(call("get_clipboard")), "ok \"second\"");
}

TEST_F(ProxyOnX11, AnotherProgramTakingTheClipboardEndsOursQuietly) {
  START_DISPLAY_OR_SKIP();
  ASSERT_EQ(show(call("set_clipboard", {{"text", "ours"}})), "ok true");
  Display* other = XOpenDisplay(xvfb_->name().c_str());
  ASSERT_NE(other, nullptr);
  const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, clipboard, window, CurrentTime);
  XSync(other, False);
  // The new owner answers nobody: the read says so instead of hanging.
  const auto read = call("get_clipboard");
  EXPECT_EQ(show(read), "ok \"\"");
  XCloseDisplay(other);
  EXPECT_EQ(show(call("set_clipboard", {{"text", "ours again"}})), "ok true");
  EXPECT_EQ(show(call("get_clipboard")), "ok \"ours again\"");
}

TEST_F(ProxyOnX11, TheClipboardSurvivesItsXServerGoingAway) {
  START_DISPLAY_OR_SKIP();
  ASSERT_EQ(show(call("set_clipboard", {{"text", "first server"}})), "ok true");
  xvfb_.reset();
  EXPECT_EQ(show(call("get_clipboard")), "ok \"\"");
  START_DISPLAY_OR_SKIP();
  EXPECT_EQ(show(call("set_clipboard", {{"text", "second server"}})), "ok true");
  EXPECT_EQ(show(call("get_clipboard")), "ok \"second server\"");
}

TEST_F(ProxyOnX11, WithoutADisplayTheClipboardIsEmptyAndCannotBeSet) {
  EXPECT_EQ(show(call("get_clipboard")), "ok \"\"");
  EXPECT_EQ(show(call("set_clipboard", {{"text", "x"}})), "error Cannot connect to the X display: DISPLAY is not set");
}

TEST_F(ProxyOnX11, ATopLevelClickIsDoneHereWithTheLeftButton) {
  START_DISPLAY_OR_SKIP();
  EXPECT_EQ(show(call("ui_click_cmd", {{"x", 10}, {"y", 20}})),
            R"(ok {"button":"left","doubleClick":false,"native":true,"ok":true,"x":10,"y":20})");
  Display* probe = XOpenDisplay(xvfb_->name().c_str());
  ASSERT_NE(probe, nullptr);
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  XQueryPointer(probe, DefaultRootWindow(probe), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  XCloseDisplay(probe);
  EXPECT_EQ(root_x, 10);
  EXPECT_EQ(root_y, 20);
}

TEST_F(ProxyOnX11, APreviewTheHelperFailsIsCapturedHere) {
  START_DISPLAY_OR_SKIP();
  HelperDouble helper;
  helper.answer("/capture-screen-preview", {500, "{}"});
  options_.session_helper_status = [status = helper.ready_status()]() -> Result<Json> { return status; };

  const auto preview = call("capture_screen_preview_cmd", {{"maxWidth", 320}, {"quality", 50}});
  ASSERT_TRUE(preview) << preview.error();
  // The server's one monitor, copied by X11 after the accelerated backends.
  EXPECT_TRUE(preview->at("captureMethod").get<std::string>().starts_with("monitor_x11_region_"));
  EXPECT_EQ(preview->at("mimeType"), "image/jpeg");
  EXPECT_EQ(preview->at("encodedWidth"), 320);
  EXPECT_EQ(helper.requests().size(), 1u);
  // Any other command passes the helper's error on.
  helper.answer("/capture-screen", {500, "{}"});
  EXPECT_EQ(show(call("capture_screen_cmd")), "error Session helper request failed: 500 Internal Server Error");
}

}  // namespace
}  // namespace korvanel::proxy::testing
