// The monitor capture probe of the real program against a private X server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/korvanel_process.hpp"
#include "os/xvfb_display.hpp"
#include "support/test_env.hpp"

namespace korvanel::testing {
namespace {

// The report must be identical in the file and on standard output, and both Windows capture paths
// must fail with their platform messages.
TEST(MonitorCaptureProbeOnX11, ReportsTheRealMonitorAndBothHonestCaptureFailures) {
  ASSERT_KORVANEL_BUILT();
  IsolatedHome home;
  TempDir dir;
  XvfbDisplay xvfb("1280x800x24");
  // Without a running server the probe would see no display, so the test stops here with the
  // server's own problem text.
  if (!xvfb.started()) KORVANEL_SKIP_OR_FAIL(xvfb.problem());
  const auto out = dir / "probe.json";
  const auto run = run_korvanel({"--monitor-capture-probe", "--headless-output-path", out.string()},
                                {{"DISPLAY", xvfb.name()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(file_text(out), run.out);
  // parse_or_null gives null for text that isn't JSON, so a malformed report fails this comparison
  // instead of throwing.
  EXPECT_EQ(parse_or_null(run.out),
            (nlohmann::json{
                {"deviceName", "screen"},
                {"monitorId", "1"},
                {"wgc", {{"error", "Windows Graphics Capture is not available on this platform"}, {"ok", false}}},
                {"dxgi", {{"error", "DXGI desktop duplication is not available on this platform"}, {"ok", false}}},
            }));
}

}  // namespace
}  // namespace korvanel::testing
