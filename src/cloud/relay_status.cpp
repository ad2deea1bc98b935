/*
 * Builds the relay panel's JSON from separate AppState fields and the pruned metrics snapshot.
 */
#include "cloud/relay_status.hpp"

#include "app/app_state.hpp"
#include "cloud/relay_metrics.hpp"

namespace korvanel::cloud {
namespace {

// Maps an empty optional to JSON null and a present one to its value.
template <class T>
json::Json or_null(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

Result<json::Json> get_relay_status(app::AppState& state) {
  json::Json status = json::Json::object();
  status["backoffSeconds"] = or_null(state.relay_backoff_secs.get());
  status["connected"] = state.relay_connected.load();
  status["lastError"] = or_null(state.relay_last_error.get());
  status["lastEventAt"] = or_null(state.relay_last_event_at.get());
  status["operationalMetrics"] = serialize_relay_operational_metrics(relay_operational_metrics_snapshot(state));
  status["recentEvents"] = state.relay_recent_events.get();
  // Nothing here fails, so the Result always holds the object.
  return status;
}

}  // namespace korvanel::cloud
