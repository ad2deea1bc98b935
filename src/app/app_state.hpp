#pragma once
// The one piece of mutable state the desktop process shares between its
// commands, servers, loops and window handlers. Every part sits behind its
// own mutex (or is a lone atomic flag): lock one part at a time, briefly,
// and never across I/O, a wait or a process start.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/events.hpp"
#include "base/channels.hpp"
#include "base/guarded.hpp"
#include "base/task.hpp"
#include "model/update_operation.hpp"

// Records owned by other rooms; AppState only holds them.
namespace korvanel::pty {
class TerminalRegistry;
}
namespace korvanel::remote {
struct RemoteHostHandle;
struct TunnelState;
struct ConnectedRemoteClient;
}  // namespace korvanel::remote
namespace korvanel::tasks {
struct WorkerTask;
}
namespace korvanel::cloud {
struct RelayOperationalMetrics;
struct HeartbeatSnapshotCache;
struct RelayClientSession;
}  // namespace korvanel::cloud
namespace korvanel::remote_desktop {
struct WebRtcSessionRegistry;
}
namespace korvanel::app {
struct DesktopE2EFixture;
struct AutomationBridgeRecord;
struct AutomationWaiter;
}  // namespace korvanel::app

namespace korvanel::app {

// An access token and its expiry in ms.
struct TokenCache {
  std::string token;
  std::uint64_t expires_at_ms = 0;
};

struct UnlinkSignals {
  std::uint64_t last_signal_ms = 0;
  std::uint32_t count = 0;
};

// The controller sign-in that waits for its code: what the exchange sends
// with it, whichever way the code comes back.
struct ControllerSignInFlow {
  std::string nonce;
  std::string platform;
  std::string display_name;
};

struct SecurityPolicyCache {
  std::string policy_json;
  std::uint64_t fetched_at_ms = 0;
};

class AppState {
 public:
  static constexpr std::size_t kRemoteEventCapacity = 64;

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Terminals. The registry is made on first use by the terminal room
  // (pty::terminal_registry), under this field's lock.
  Guarded<std::shared_ptr<pty::TerminalRegistry>> terminals;
  Guarded<std::uint32_t> terminal_counter;
  // The next terminal id, "term-N"; ids are never reused.
  std::string next_terminal_id();

  // Remote access host.
  Guarded<std::shared_ptr<remote::RemoteHostHandle>> remote_host;
  Guarded<std::shared_ptr<remote::TunnelState>> tunnel;
  // Ready-made remote event messages (app::proxy_event_text) for every
  // browser and the relay.
  Broadcast<std::string> remote_events{kRemoteEventCapacity};
  Guarded<std::map<std::string, std::shared_ptr<remote::ConnectedRemoteClient>>> remote_clients;

  // Cloud identity, relay host and tasks.
  Guarded<std::optional<TaskHandle>> heartbeat_task;
  Guarded<std::optional<std::uint64_t>> last_heartbeat_push_at;
  Guarded<std::optional<TaskHandle>> cloud_sign_in_task;
  Guarded<std::optional<std::string>> cloud_sign_in_nonce;
  Guarded<std::optional<TokenCache>> device_token_cache;
  Guarded<UnlinkSignals> unlink_signals;

  // Controller console.
  Guarded<std::optional<TaskHandle>> controller_sign_in_task;
  Guarded<std::optional<ControllerSignInFlow>> controller_sign_in_pending;
  Guarded<std::optional<TokenCache>> controller_token_cache;
  Guarded<std::optional<TaskHandle>> step_up_task;
  Guarded<std::optional<std::string>> step_up_nonce;
  Guarded<std::optional<TokenCache>> step_up_token_cache;
  Guarded<std::optional<SecurityPolicyCache>> security_policy_cache;

  // Relay host.
  Guarded<std::optional<TaskHandle>> relay_task;
  Guarded<std::optional<std::string>> relay_last_error;
  Guarded<std::optional<std::uint64_t>> relay_backoff_secs;
  Guarded<std::optional<std::int64_t>> relay_last_event_at;
  Guarded<std::vector<std::string>> relay_recent_events;

  // The running application shell, used by every background task that emits
  // events to the page; absent until the shell's set-up stores it.
  Guarded<std::shared_ptr<EventSink>> app_handle;

  Guarded<std::map<std::string, std::shared_ptr<cloud::RelayClientSession>>> relay_client_sessions;
  Guarded<std::shared_ptr<cloud::RelayOperationalMetrics>> relay_metrics;

  // Remote desktop media: the session map, keyed by relay client id, made
  // on first use by the remote-desktop room (remote_desktop::session_registry).
  Guarded<std::shared_ptr<remote_desktop::WebRtcSessionRegistry>> webrtc_sessions;

  // Endpoint operations and updates.
  Guarded<std::optional<model::UpdateOperationState>> update_operation;
  Guarded<std::map<std::string, std::shared_ptr<tasks::WorkerTask>>> worker_tasks;

  // Application core.
  Guarded<std::shared_ptr<DesktopE2EFixture>> e2e_fixture;
  Guarded<std::shared_ptr<AutomationBridgeRecord>> automation_bridge;
  Guarded<std::map<std::string, std::shared_ptr<AutomationWaiter>>> automation_pending;
  // Window label → snapshot as compact JSON text.
  Guarded<std::map<std::string, std::string>> automation_snapshots;
  Guarded<std::shared_ptr<cloud::HeartbeatSnapshotCache>> heartbeat_snapshot_cache;

  std::atomic<bool> heartbeat_started{false};
  std::atomic<bool> relay_loop_running{false};
  std::atomic<bool> relay_connected{false};
  std::atomic<bool> automation_frontend_ready{false};

  // Emits an event to the page through the stored shell handle; does nothing
  // before the shell has stored it. The handle is copied out of its lock
  // first, so the emit never runs under it.
  void emit(std::string_view event, std::string payload_json);
  // Publishes a remote event message; nobody listening is not an error.
  void publish_remote_event(std::string message_json);
};

// The application event bus: a broadcast channel whose receiver made with it
// is dropped at once. Nothing in the desktop program subscribes to it.
class AppContext {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit AppContext(std::size_t capacity = kDefaultCapacity) : bus_(capacity) {}
  Broadcast<AppEvent>& bus() { return bus_; }
  // Answers how many receivers got it (0 when none listen).
  std::size_t send(AppEvent event) { return bus_.send(std::move(event)); }

 private:
  Broadcast<AppEvent> bus_;
};

std::shared_ptr<AppState> new_app_state();
std::shared_ptr<AppContext> new_app_context(std::size_t capacity);

}  // namespace korvanel::app
