#pragma once
// A private X server with windows of known colours, titles and owners, and
// the readers that check what a capture or an injected event did.
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "os/xvfb_display.hpp"
#include "support/test_env.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace korvanel::capture::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The colours the tests paint their windows with.
inline constexpr Rgb kRed{220, 30, 30};
inline constexpr Rgb kGreen{30, 200, 60};
inline constexpr Rgb kBlue{40, 60, 210};

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// The image of a CaptureResult; empty when it is not a JPEG.
inline DecodedJpeg decode(const json::Json& capture) {
  DecodedJpeg out;
  auto bytes = base64_decode(capture.value("base64", std::string()));
  if (!bytes) return out;
  std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
  int subsampling = 0, colourspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  if (tjDecompressHeader3(decoder.get(), data, bytes->size(), &out.width, &out.height, &subsampling, &colourspace)) {
    return {};
  }
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (tjDecompress2(decoder.get(), data, bytes->size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0)) {
    return {};
  }
  return out;
}

// JPEG keeps flat colours within a few steps.
inline ::testing::AssertionResult near(const Rgb& got, const Rgb& want, int tolerance = 10) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "colour (" << got.r << "," << got.g << "," << got.b << ") is not near ("
                                       << want.r << "," << want.g << "," << want.b << ")";
}

struct WindowSpec {
  int x = 0, y = 0, width = 100, height = 100;
  Rgb colour;
  std::string title;        // empty: no name at all
  std::string class_name;   // empty: no WM_CLASS
  std::optional<unsigned long> pid;  // _NET_WM_PID
};

class X11Desktop : public ::testing::Test {
 protected:
  // Starts the server; false (after skipping or failing) when it cannot run.
  bool start(const std::string& geometry = "1280x800x24", std::optional<int> number = std::nullopt) {
    geometry_ = geometry;
    xvfb_ = std::make_unique<korvanel::testing::XvfbDisplay>(geometry, number);
    if (!xvfb_->started()) return false;
    env_.set("DISPLAY", xvfb_->name());
    display_ = XOpenDisplay(xvfb_->name().c_str());
    if (!display_) return false;
    // A root of a known colour: dark grey.
    XSetWindowBackground(display_, root(), pixel(kRootColour));
    XClearWindow(display_, root());
    XSync(display_, False);
    return true;
  }
  // Starts the server on a display number of this process's own, for a test
  // that stops its server and starts it again on the same display: other
  // tests' servers let Xvfb take the lowest free number, and one of them
  // could take ours between the stop and the new start.
  bool start_on_private_display(const std::string& geometry = "1280x800x24") {
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int number = 2000 + (static_cast<int>(::getpid()) * 16 + attempt) % 30000;
      if (start(geometry, number)) return true;
    }
    return false;
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // Stops the server and starts a new one on the same display, as after a
  // crash or a new login; the test's windows are gone with the old one.
  bool restart_server() {
    const int number = xvfb_->number();
    XCloseDisplay(display_);
    display_ = nullptr;
    xvfb_.reset();
    return start(geometry_, number);
  }

  static constexpr Rgb kRootColour{40, 40, 40};

  Window root() const { return DefaultRootWindow(display_); }
  static unsigned long pixel(const Rgb& c) {
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
           static_cast<unsigned long>(c.b);
  }

  Window make_window(const WindowSpec& spec, long events = 0) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel(spec.colour);
    attributes.override_redirect = False;
    attributes.event_mask = events | StructureNotifyMask;
    const Window w = XCreateWindow(display_, root(), spec.x, spec.y, static_cast<unsigned>(spec.width),
                                   static_cast<unsigned>(spec.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWEventMask, &attributes);
    if (!spec.title.empty()) {
      XStoreName(display_, w, spec.title.c_str());
      XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
    }
    if (!spec.class_name.empty()) {
      XClassHint hint{};
      std::string name = spec.class_name;
      hint.res_name = name.data();
      hint.res_class = name.data();
      XSetClassHint(display_, w, &hint);
    }
    if (spec.pid) {
      const long value = static_cast<long>(*spec.pid);
      XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XMapWindow(display_, w);
    XSync(display_, False);
    wait_for_event(w, MapNotify);
    return w;
  }

  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The next event of `type` for `w` within two seconds.
  std::optional<XEvent> wait_for_event(Window w, int type, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent event;
      if (XCheckTypedWindowEvent(display_, w, type, &event)) return event;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  // A monitor of our own; the server keeps it while our connection lives.
  void add_monitor(const char* name, int x, int y, int width, int height, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
    m->name = atom(name);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    m->mwidth = 300;
    m->mheight = 200;
    XRRSetMonitor(display_, root(), m);
    XFree(m);
    XSync(display_, False);
  }

  // Two monitors side by side at different heights, the second one (on
  // the right, 800x500 at (800, 100)) primary. The left one takes over the
  // server's only output, so the server's own whole-screen monitor goes.
  // Needs a 1600x600 screen.
  void two_monitors() {
    XRRScreenResources* resources = XRRGetScreenResources(display_, root());
    XRRMonitorInfo* left = XRRAllocateMonitor(display_, resources && resources->noutput > 0 ? 1 : 0);
    if (resources && resources->noutput > 0) left->outputs[0] = resources->outputs[0];
    left->name = atom("LEFT-1");
    left->width = 800;
    left->height = 600;
    left->mwidth = 300;
    left->mheight = 200;
    XRRSetMonitor(display_, root(), left);
    XFree(left);
    if (resources) XRRFreeScreenResources(resources);
    add_monitor("RIGHT-2", 800, 100, 800, 500, true);
  }

  void focus(Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  korvanel::testing::ScopedEnv env_;
  std::unique_ptr<korvanel::testing::XvfbDisplay> xvfb_;
  Display* display_ = nullptr;
  std::string geometry_;
};

#define START_DESKTOP_OR_SKIP(...)                                                                   \
  do {                                                                                               \
    if (!start(__VA_ARGS__)) {                                                                       \
      KORVANEL_SKIP_OR_FAIL(xvfb_ && !xvfb_->problem().empty() ? xvfb_->problem() : "no X server"); \
    }                                                                                                \
  } while (0)

}  // namespace korvanel::capture::testing
