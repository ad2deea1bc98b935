#pragma once
// The automation bridge: a loopback HTTP server that lets a program on this
// machine drive the page. POST /rpc hands {method, params} to the page as the
// "automation-request" event and answers with what the page completes it
// with; GET /health tells whether the page listens. Clients find the port and
// the bearer token in a status file (mode 0600) beside the configuration.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "net/local_listener.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::app {

class AppState;

inline constexpr std::string_view kAutomationRequestEvent = "automation-request";
inline constexpr std::chrono::milliseconds kAutomationRequestTimeout{120'000};
// The /rpc body is read before the token is checked, so its size is capped.
inline constexpr std::size_t kMaxRpcBodyBytes = 1u << 20;

// The status file's content, keys in this order.
struct AutomationBridgeStatus {
  static constexpr std::string_view kRecordName = "AutomationBridgeStatus";
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
  bool ready = false;
  std::uint64_t started_at_ms = 0;
  std::string version;
  std::string executable_path;
  template <class V>
  void fields(V& v) {
    v.required("pid", pid);
    v.required("port", port);
    v.required("token", token);
    v.required("ready", ready);
    v.required("startedAtMs", started_at_ms);
    v.required("version", version);
    v.required("executablePath", executable_path);
  }
};

// The running bridge, held in AppState::automation_bridge.
struct AutomationBridgeRecord {
  std::string token;
  std::filesystem::path status_path;
  // Stops accepting; requests being answered finish.
  std::function<void()> stop_server;
  std::uint16_t port = 0;
};

// The page's answer: a JSON value, or the error text.
using AutomationReply = Result<nlohmann::json>;

// One waiting /rpc call in AppState::automation_pending. Its reply goes to
// the waiting side at most once; a waiter dropped without a reply tells the
// waiting side that its channel closed.
class AutomationWaiter {
 public:
  // Called once: with the reply, or with none when the channel closed.
  using Deliver = std::function<void(std::optional<AutomationReply>)>;
  explicit AutomationWaiter(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~AutomationWaiter();
  AutomationWaiter(const AutomationWaiter&) = delete;
  AutomationWaiter& operator=(const AutomationWaiter&) = delete;

  // False when the waiting side has already gone (or a reply was sent).
  bool send(AutomationReply reply);
  // The waiting side stops waiting; later sends answer false.
  void abandon();

 private:
  std::mutex mutex_;
  Deliver deliver_;
  bool done_ = false;
};

struct AutomationBridgeOptions {
  // The configuration file; the status file goes into its folder.
  std::filesystem::path config_path;
  std::chrono::milliseconds request_timeout = kAutomationRequestTimeout;
  std::size_t max_body_bytes = kMaxRpcBodyBytes;
  // Takes the loopback socket: net::bind_local_listener on 127.0.0.1 with a
  // port the system picks, unless a test hands over a socket of its own.
  std::function<Result<net::LocalListener>()> bind_listener;
};

// How the program and the status file say that there is no bridge; the
// reason follows.
inline constexpr std::string_view kBridgeNotRunning = "Automation bridge is not running: ";

// "automation-bridge-<pid>.json" in the configuration file's folder (or in
// the user's data folder's "Korvanel" when the path names no folder).
std::filesystem::path automation_status_path(const std::filesystem::path& config_path, std::uint32_t pid);

// Starts the server on the runtime unless one runs; returns once its socket
// is bound and the server spawned.
// A start-up failure leaves the program without one and answers its reason;
// the status file then says that the bridge is not running (port 0, no token,
// and `error`: kBridgeNotRunning and the reason) when it can be written.
Status start_automation_bridge(const std::shared_ptr<AppState>& state, Runtime& runtime,
                               AutomationBridgeOptions options);

// Stops the server, deletes the status file, answers every waiting request
// with "Automation bridge is shutting down" and clears the ready flag.
void stop_automation_bridge(AppState& state);

// automation_ready_cmd: the page listens. Answers true, or the error text of
// the status file's rewrite.
Result<bool> mark_automation_frontend_ready(AppState& state);

// automation_complete_cmd.
Result<bool> complete_automation_request(AppState& state, const std::string& request_id, bool ok,
                                         std::optional<nlohmann::json> result, std::optional<std::string> error);

}  // namespace korvanel::app
