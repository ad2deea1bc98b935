#pragma once
// The host relay's status as the desktop's relay panel reads it.
#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

// {backoffSeconds, connected, lastError, lastEventAt, operationalMetrics,
// recentEvents}. Each field is read under its own lock, one after the
// other: the object is not a consistent snapshot.
Result<json::Json> get_relay_status(app::AppState& state);

}  // namespace korvanel::cloud
