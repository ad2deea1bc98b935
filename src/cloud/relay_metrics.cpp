/*
 * Counts relay reliability events in the metrics held by AppState, under that state's lock. Each
 * recorder passes a counter and, for most, a window as member pointers, so one record function
 * serves all six. Host and client reconnects share one window, as do the two re-authentication
 * failures. Snapshots copy the metrics and prune the copy; serialization turns each counter into a
 * total and a last time.
 */
#include "cloud/relay_metrics.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "base/clock.hpp"

namespace korvanel::cloud {
namespace {

using Counter = MetricCounter RelayOperationalMetrics::*;
using Window = std::vector<std::uint64_t> RelayOperationalMetrics::*;

void prune(std::vector<std::uint64_t>& window, std::uint64_t now) {
  // With now=400000, t=99999 goes (difference 300001) and t=100000 stays. The now > t check keeps
  // times later than now instead of letting the unsigned subtraction wrap.
  std::erase_if(window, [now](std::uint64_t t) { return now > t && now - t > kMetricsWindowMs; });
}

void record(app::AppState& state, Counter counter, Window window) {
  const std::uint64_t now = now_ms();
  state.relay_metrics.with([&](std::shared_ptr<RelayOperationalMetrics>& metrics) {
    // Created on the first record; until then readers get zero defaults.
    if (!metrics) metrics = std::make_shared<RelayOperationalMetrics>();
    MetricCounter& c = (*metrics).*counter;
    // Saturates at the largest uint64 instead of wrapping to zero.
    if (c.total < std::numeric_limits<std::uint64_t>::max()) ++c.total;
    c.last_at_ms = now;
    // A null window, as for client disconnects, updates only the counter.
    if (window) {
      auto& times = (*metrics).*window;
      times.push_back(now);
      // Pruning on each record keeps the stored window to about five minutes of events.
      prune(times, now);
    }
  });
}

json::Json optional_time(const std::optional<std::uint64_t>& t) { return t ? json::Json(*t) : json::Json(nullptr); }

}  // namespace

void record_relay_host_reconnect(app::AppState& state) {
  record(state, &RelayOperationalMetrics::relay_host_reconnects, &RelayOperationalMetrics::reconnect_window);
}
void record_relay_client_reconnect(app::AppState& state) {
  record(state, &RelayOperationalMetrics::relay_client_reconnects, &RelayOperationalMetrics::reconnect_window);
}
void record_relay_client_disconnect(app::AppState& state) {
  record(state, &RelayOperationalMetrics::relay_client_disconnects, nullptr);
}
void record_workstation_reauth_failure(app::AppState& state) {
  record(state, &RelayOperationalMetrics::workstation_reauth_failures, &RelayOperationalMetrics::reauth_failure_window);
}
void record_controller_reauth_failure(app::AppState& state) {
  record(state, &RelayOperationalMetrics::controller_reauth_failures, &RelayOperationalMetrics::reauth_failure_window);
}
void record_heartbeat_failure(app::AppState& state) {
  record(state, &RelayOperationalMetrics::heartbeat_failures, &RelayOperationalMetrics::heartbeat_failure_window);
}

RelayOperationalMetrics relay_operational_metrics_snapshot(app::AppState& state) {
  const std::uint64_t now = now_ms();
  auto copy = state.relay_metrics.with([](const std::shared_ptr<RelayOperationalMetrics>& metrics) {
    // Copied under the lock and pruned outside it, so old entries left in the stored windows never
    // reach the output.
    return metrics ? *metrics : RelayOperationalMetrics{};
  });
  prune(copy.reconnect_window, now);
  prune(copy.heartbeat_failure_window, now);
  prune(copy.reauth_failure_window, now);
  return copy;
}

json::Json serialize_relay_operational_metrics(const RelayOperationalMetrics& m) {
  // Counter name stem → its counter: "<stem>Total" and "last<Stem>AtMs".
  const std::pair<const char*, const MetricCounter*> counters[] = {
      {"relayHostReconnects", &m.relay_host_reconnects},
      {"relayClientReconnects", &m.relay_client_reconnects},
      {"relayClientDisconnects", &m.relay_client_disconnects},
      {"roomFanoutFailures", &m.room_fanout_failures},
      {"roomClientPrunes", &m.room_client_prunes},
      {"roomReauthFailures", &m.room_reauth_failures},
      {"workstationReauthFailures", &m.workstation_reauth_failures},
      {"controllerReauthFailures", &m.controller_reauth_failures},
      {"heartbeatFailures", &m.heartbeat_failures},
  };
  json::Json out = json::Json::object();
  for (const auto& [stem, counter] : counters) {
    std::string name = stem;
    out[name + "Total"] = counter->total;
    // "relayHostReconnects" → "lastRelayHostReconnectAtMs": the last time
    // names one event, so the plural "s" goes.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    name.pop_back();
    out["last" + name + "AtMs"] = optional_time(counter->last_at_ms);
  }
  // Each rate is the number of events in the last five minutes, not a per-second figure.
  out["reconnectRate5m"] = m.reconnect_window.size();
  out["heartbeatFailureRate5m"] = m.heartbeat_failure_window.size();
  out["reauthFailureRate5m"] = m.reauth_failure_window.size();
  return out;
}

}  // namespace korvanel::cloud
