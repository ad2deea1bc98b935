// The relay status before any relay ran, and the reliability counters with
// their five-minute windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "cloud/relay_metrics.hpp"
#include "cloud/relay_status.hpp"
#include "cloud/fake_clock.hpp"

namespace korvanel::cloud {
namespace {

using namespace std::chrono_literals;

// A fresh state reports nulls for the three optional fields, connected false and an empty event
// list. It also reports 21 operational metrics: every key starting with "last" is null and every
// other key is zero.
TEST(RelayStatus, BeforeTheRelayEverRan) {
  auto state = app::new_app_state();
  const auto status = get_relay_status(*state);
  ASSERT_TRUE(status.has_value());
  const auto& metrics = (*status)["operationalMetrics"];
  for (const char* key : {"backoffSeconds", "lastError", "lastEventAt"}) EXPECT_TRUE((*status)[key].is_null()) << key;
  EXPECT_EQ((*status)["connected"], false);
  EXPECT_EQ((*status)["recentEvents"], json::Json::array());
  ASSERT_EQ(metrics.size(), 21u) << metrics.dump();
  for (const auto& [key, value] : metrics.items()) {
    if (key.starts_with("last")) {
      EXPECT_TRUE(value.is_null()) << key;
    } else {
      EXPECT_EQ(value, 0) << key;
    }
  }
  // Keys come out sorted, like every object the program builds at run time.
  EXPECT_EQ(json::dump_compact(*status).substr(0, 40), R"({"backoffSeconds":null,"connected":false)");
}

// Each state field set here appears under its own status key. The backoff prints as a bare number.
TEST(RelayStatus, ReportsTheStateFields) {
  auto state = app::new_app_state();
  state->relay_connected = true;
  state->relay_backoff_secs.set(8);
  state->relay_last_error.set("Relay closed");
  state->relay_last_event_at.set(1234);
  state->relay_recent_events.set({"[1.000] one", "[2.000] two"});
  const auto status = *get_relay_status(*state);
  EXPECT_EQ(json::dump_compact(status.at("backoffSeconds")), "8");
  EXPECT_EQ(status.at("connected"), true);
  EXPECT_EQ(status.at("lastError"), "Relay closed");
  EXPECT_EQ(status.at("lastEventAt"), 1234);
  EXPECT_EQ(status.at("recentEvents"), (json::Json{"[1.000] one", "[2.000] two"}));
}

// The first failure is at 1,000,000 ms and the second at 1,301,000 ms. That is 301,000 ms apart,
// more than the 300,000 ms window, so the total is 2 but the windowed rate is 1. Host and client
// reconnects both count into reconnectRate5m, and workstation and controller re-auth failures both
// count into reauthFailureRate5m, so each of those rates is 2.
TEST(RelayMetrics, CountsTimesAndFiveMinuteWindows) {
  FakeClock clock;
  auto state = app::new_app_state();
  clock.set(1'000'000);
  record_heartbeat_failure(*state);
  clock.set(1'000'000 + 301'000);
  record_heartbeat_failure(*state);
  record_relay_host_reconnect(*state);
  record_relay_client_reconnect(*state);
  record_relay_client_disconnect(*state);
  record_workstation_reauth_failure(*state);
  record_controller_reauth_failure(*state);
  auto m = serialize_relay_operational_metrics(relay_operational_metrics_snapshot(*state));
  EXPECT_EQ(m["heartbeatFailuresTotal"], 2);
  EXPECT_EQ(m["heartbeatFailureRate5m"], 1) << "the first failure left the window";
  EXPECT_EQ(m["lastHeartbeatFailureAtMs"], 1'301'000);
  EXPECT_EQ(m["reconnectRate5m"], 2) << "host and client reconnects share a window";
  EXPECT_EQ(m["reauthFailureRate5m"], 2);
  EXPECT_EQ(m["relayClientDisconnectsTotal"], 1);
  EXPECT_EQ(m["lastRelayClientDisconnectAtMs"], 1'301'000);
  EXPECT_TRUE(m["lastRoomFanoutFailureAtMs"].is_null());

  // The snapshot prunes its copy against the time it is taken.
  clock.set(1'301'000 + 300'001);
  // Taken at 1,601,001 ms, which is 300,001 ms after the latest events. Every windowed rate drops
  // to 0 while the totals stay.
  m = serialize_relay_operational_metrics(relay_operational_metrics_snapshot(*state));
  EXPECT_EQ(m["reconnectRate5m"], 0);
  EXPECT_EQ(m["heartbeatFailureRate5m"], 0);
  EXPECT_EQ(m["relayHostReconnectsTotal"], 1) << "counts never expire";
}

// The total is forced to the largest uint64 after one real failure. The next failure must leave it
// there rather than wrap to 0.
TEST(RelayMetrics, CountsSaturate) {
  auto state = app::new_app_state();
  record_heartbeat_failure(*state);
  // Edits the stored counters in place through the state's accessor.
  state->relay_metrics.with([](auto& m) { m->heartbeat_failures.total = std::numeric_limits<std::uint64_t>::max(); });
  record_heartbeat_failure(*state);
  EXPECT_EQ(relay_operational_metrics_snapshot(*state).heartbeat_failures.total,
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace korvanel::cloud
