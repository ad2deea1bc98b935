#pragma once
// The heartbeat: while the workstation is linked it reports itself every
// 75 s (15 s after a failure). It is also how the workstation learns it was
// unlinked: a 401 or 404 answer (or a token refresh that says so) is an
// unlink signal, and only the third signal in a row, each within five
// minutes of the one before, clears the local session; the first two only
// warn. The relay loop shares the same counter. At start-up it also records
// the outcome of an update that waited for the restart.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "cloud/cloud_http.hpp"

namespace korvanel {
class Runtime;
}
namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

inline constexpr CloudTimeouts kHeartbeatTimeouts{std::chrono::seconds(20), std::chrono::seconds(12)};
inline constexpr std::uint64_t kUnlinkSignalWindowMs = 300'000;
inline constexpr std::uint32_t kUnlinkThreshold = 3;
inline constexpr std::uint64_t kHeartbeatPushSpacingMs = 15'000;
inline constexpr std::string_view kCloudSessionWarning = "cloud-session-warning";
inline constexpr std::string_view kCloudSessionRevoked = "cloud-session-revoked";

// The loop's waits; tests shorten them.
struct HeartbeatTiming {
  std::chrono::milliseconds after_success{75'000};
  std::chrono::milliseconds after_failure{15'000};
};
HeartbeatTiming heartbeat_timing();
void set_heartbeat_timing(HeartbeatTiming timing);

// Starts the heartbeat task when the credentials are configured. Without
// `restart` a running task is kept (only one runs); with it the running one
// is replaced.
void start_heartbeat_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart);
void start_heartbeat_loop_at_startup(Runtime& runtime, const std::shared_ptr<app::AppState>& state);

// One heartbeat, blocking. Not linked: success without sending. The error
// text is "DEVICE_UNLINKED" for an unlink signal.
Status post_heartbeat(app::AppState& state);

// One extra heartbeat soon, unless one was asked for less than 15 s ago.
void push_heartbeat_soon(Runtime& runtime, const std::shared_ptr<app::AppState>& state);

// The count of this run of signals, and whether it reached the threshold
// (which empties the counter).
std::pair<std::uint32_t, bool> register_unlink_signal(app::AppState& state);
void reset_unlink_signals(app::AppState& state);

// At start-up: a pending update whose target the running version has
// reached is recorded as completed. `running_version` defaults to this
// build's.
void record_update_outcome_at_startup();
void record_update_outcome(std::string_view running_version);

}  // namespace korvanel::cloud
