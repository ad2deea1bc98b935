/*
 * Tests two start-up helpers directly, without launching the program. run_on_large_stack must run
 * its work on a thread other than the caller's, with a stack of at least kConfigurationStackBytes.
 * It must also turn an exception thrown by that work into a Panicked outcome that carries the
 * exception's message. monitor_capture_probe_of builds the probe report from a list of monitor
 * records, or an error when the list is empty.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "main/config_thread.hpp"
#include "main/monitor_probe.hpp"

namespace korvanel::entry {
namespace {

TEST(LargeStackThread, WorkRunsOnAThreadWithTheWholeStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const auto run = run_on_large_stack([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    // The size is read on the thread that runs the work, and checked against the constant only
    // after run_on_large_stack has returned.
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(run.outcome, LargeStackRun::Outcome::Completed);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kConfigurationStackBytes);
}

TEST(LargeStackThread, AThrowingBuildIsReportedWithItsMessage) {
  const auto run = run_on_large_stack([] { throw std::runtime_error("window table is empty"); });
  EXPECT_EQ(run.outcome, LargeStackRun::Outcome::Panicked);
  EXPECT_EQ(run.panic_message, "window table is empty");
}

// Sets only the id, device name and primary flag; every other field keeps its default.
os::MonitorRecord monitor(std::string id, std::optional<std::string> name, bool primary) {
  os::MonitorRecord m;
  m.id = std::move(id);
  m.device_name = std::move(name);
  m.is_primary = primary;
  return m;
}

TEST(MonitorCaptureProbe, TriesBothCapturesOfTheDefaultMonitor) {
  // The primary monitor is chosen even though it is listed second, so the report names HDMI-1 with
  // id 2.
  auto result = monitor_capture_probe_of({monitor("1", "DP-1", false), monitor("2", "HDMI-1", true)});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (nlohmann::json{
                         {"deviceName", "HDMI-1"},
                         {"monitorId", "2"},
                         {"wgc", {{"ok", false}, {"error", "Windows Graphics Capture is not available on this platform"}}},
                         {"dxgi", {{"ok", false}, {"error", "DXGI desktop duplication is not available on this platform"}}},
                     }));
}

TEST(MonitorCaptureProbe, NamelessMonitorGivesNullAndNoMonitorIsAFailure) {
  auto result = monitor_capture_probe_of({monitor("1", std::nullopt, false)});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE((*result)["deviceName"].is_null());
  EXPECT_EQ((*result)["monitorId"], "1");

  // An empty list is an error result, not a report with null fields.
  auto none = monitor_capture_probe_of({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No monitor available for capture probe");
}

}  // namespace
}  // namespace korvanel::entry
