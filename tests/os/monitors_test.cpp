#include "os/monitors.hpp"

#include <gtest/gtest.h>

#include "os/xvfb_display.hpp"
#include "support/test_env.hpp"

// Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace korvanel::os {
namespace {

TEST(Monitors, WithoutADisplayEnumerationFails) {
  testing::ScopedEnv env;
  for (const char* display : {"", ":4095"}) {
    if (*display) env.set("DISPLAY", display);
    else env.unset("DISPLAY");
    auto monitors = enum_monitors();
    ASSERT_FALSE(monitors) << display;
    EXPECT_EQ(monitors.error(), "EnumDisplayMonitors failed");
  }
}

class MonitorsOnXvfb : public ::testing::Test {
 protected:
  void start(const std::string& geometry) {
    xvfb_ = std::make_unique<testing::XvfbDisplay>(geometry);
    if (!xvfb_->started()) return;
    env_.set("DISPLAY", xvfb_->name());
    control_ = XOpenDisplay(xvfb_->name().c_str());
  }
  void TearDown() override {
    if (control_) XCloseDisplay(control_);
  }
  // A monitor of our own; the server keeps it while this connection lives.
  void add_monitor(const char* name, int x, int width, int height, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(control_, 0);
    m->name = XInternAtom(control_, name, False);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = 0;
    m->width = width;
    m->height = height;
    m->mwidth = 300;
    m->mheight = 200;
    XRRSetMonitor(control_, DefaultRootWindow(control_), m);
    XFree(m);
  }
  std::vector<std::string> server_order() {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(control_, DefaultRootWindow(control_), True, &count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      char* n = XGetAtomName(control_, list[i].name);
      names.emplace_back(n);
      XFree(n);
    }
    XRRFreeMonitors(list);
    return names;
  }

  testing::ScopedEnv env_;
  std::unique_ptr<testing::XvfbDisplay> xvfb_;
  Display* control_ = nullptr;
};

TEST_F(MonitorsOnXvfb, OneScreenIsOnePrimaryMonitor) {
  start("1280x800x24");
  if (!xvfb_->started()) KORVANEL_SKIP_OR_FAIL(xvfb_->problem());
  auto monitors = enum_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const MonitorRecord& m = monitors->front();
  EXPECT_EQ(m.id, "1");
  EXPECT_EQ(m.device_name, "screen");
  // Xvfb names no primary output; the only monitor still counts as primary.
  EXPECT_TRUE(m.is_primary);
  EXPECT_EQ(m.bounds, (ScreenRect{0, 0, 1280, 800}));
  EXPECT_EQ(m.work_area, m.bounds);
}

TEST_F(MonitorsOnXvfb, SeveralMonitorsKeepServerOrderDenseIdsAndTheirWorkAreas) {
  start("2560x800x24");
  if (!xvfb_->started()) KORVANEL_SKIP_OR_FAIL(xvfb_->problem());
  ASSERT_NE(control_, nullptr);
  add_monitor("LEFT-1", 0, 1280, 800, false);
  add_monitor("RIGHT-2", 1280, 1280, 800, true);
  // A panel of 30 pixels along the top of the whole desktop.
  const long work_area[4] = {0, 30, 2560, 770};
  XChangeProperty(control_, DefaultRootWindow(control_), XInternAtom(control_, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(work_area), 4);
  XSync(control_, False);
  const auto expected_order = server_order();
  ASSERT_EQ(expected_order.size(), 3u);

  auto monitors = enum_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 3u);
  int primaries = 0;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const MonitorRecord& m = (*monitors)[i];
    EXPECT_EQ(m.id, std::to_string(i + 1));
    EXPECT_EQ(m.device_name, expected_order[i]);
    primaries += m.is_primary;
    if (m.device_name == "RIGHT-2") {
      EXPECT_TRUE(m.is_primary);
      EXPECT_EQ(m.bounds, (ScreenRect{1280, 0, 2560, 800}));
      EXPECT_EQ(m.work_area, (ScreenRect{1280, 30, 2560, 800}));
    }
    if (m.device_name == "LEFT-1") {
      EXPECT_FALSE(m.is_primary);
      EXPECT_EQ(m.work_area, (ScreenRect{0, 30, 1280, 800}));
    }
  }
  EXPECT_EQ(primaries, 1);
}

}  // namespace
}  // namespace korvanel::os
