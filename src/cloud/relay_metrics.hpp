#pragma once
// Reliability counters of the relay host and its neighbours: reconnects,
// re-authentication and heartbeat failures, each with the time of the last
// one, and the number of such events in the last five minutes.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

inline constexpr std::uint64_t kMetricsWindowMs = 300000;

struct MetricCounter {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> last_at_ms;
};

struct RelayOperationalMetrics {
  MetricCounter relay_host_reconnects;
  MetricCounter relay_client_reconnects;
  MetricCounter relay_client_disconnects;
  MetricCounter room_fanout_failures;
  MetricCounter room_client_prunes;
  MetricCounter room_reauth_failures;
  MetricCounter workstation_reauth_failures;
  MetricCounter controller_reauth_failures;
  MetricCounter heartbeat_failures;
  std::vector<std::uint64_t> reconnect_window;
  std::vector<std::uint64_t> heartbeat_failure_window;
  std::vector<std::uint64_t> reauth_failure_window;
};

void record_relay_host_reconnect(app::AppState& state);
void record_relay_client_reconnect(app::AppState& state);
void record_relay_client_disconnect(app::AppState& state);
void record_workstation_reauth_failure(app::AppState& state);
void record_controller_reauth_failure(app::AppState& state);
void record_heartbeat_failure(app::AppState& state);

// A copy of the metrics with the three windows pruned against now (the
// stored windows are pruned only when an event is recorded).
RelayOperationalMetrics relay_operational_metrics_snapshot(app::AppState& state);
// The nine counts, the three five-minute rates and the nine last times.
json::Json serialize_relay_operational_metrics(const RelayOperationalMetrics& metrics);

}  // namespace korvanel::cloud
