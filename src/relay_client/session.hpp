#pragma once
// A relay client session: the controller's WebSocket to the relay service
// as a client of another workstation's instance, through which the
// controller invokes that workstation's commands, follows its events and
// exchanges channel frames (remote-desktop signalling).
//
// One task per session connects, reads and reconnects with a back-off
// (1, 2, 4 ... 30 s; 1 s again after a connection that held) until the
// session is closed; nothing else ends it, not even a sign-out. Everything
// the socket touches (the pending invokes, the writer, the waiters, the
// timers) lives on the session's one strand, so no lock is held across a
// wait and no timer is touched from two threads; commands reach it through
// the awaitables below, which hop onto that strand themselves. The flags
// the probe reads without waiting are atomics beside it.
//
// A socket that stays open but carries nothing would read "connected" for
// ever and every invoke would wait out its 30 s: a ping goes every 15 s and
// 45 s without anything received ends the connection. Opening a socket has
// its own limits (8 s to connect, 12 s for the upgrade), so a relay that
// accepts TCP and never upgrades does not hold the session "connecting".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime_asio.hpp"
#include "base/task.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::relay_client {

inline constexpr std::string_view kClientSocketPath = "/ws/client/{}";
inline constexpr std::string_view kEventPrefix = "relay-client-";

inline constexpr std::string_view kSessionNotFound = "Relay client session not found";
inline constexpr std::string_view kNotConnected = "Relay client not connected";
inline constexpr std::string_view kWaitAborted = "Relay client wait aborted";
inline constexpr std::string_view kSenderUnavailable = "Relay client sender unavailable";
inline constexpr std::string_view kSendFailed = "Relay client send failed: {}";
inline constexpr std::string_view kDisconnected = "Relay client disconnected";
inline constexpr std::string_view kSessionEnded = "Relay client session ended";
inline constexpr std::string_view kConnectionFailed = "Relay client connection failed: {}";
inline constexpr std::string_view kInvalidJson = "Relay client invalid JSON: {}";
inline constexpr std::string_view kMissingAuthorization = "Missing controller Authorization header";
inline constexpr std::string_view kMissingDpop = "Missing controller DPoP header";
inline constexpr std::string_view kStreamEnded = "stream_ended";
inline constexpr std::string_view kClientShutdown = "client_shutdown";

// In seconds of the session's clock (RelayClientTiming::second).
inline constexpr std::uint64_t kFirstRetrySecs = 1;
inline constexpr std::uint64_t kMaxRetrySecs = 30;
inline constexpr std::uint64_t kConnectSecs = 8;
inline constexpr std::uint64_t kUpgradeSecs = 12;
inline constexpr std::uint64_t kPingSecs = 15;
inline constexpr std::uint64_t kSilenceSecs = 45;
inline constexpr std::uint64_t kListenResendWaitSecs = 10;

// How long one second of every limit above (and of the commands' limits)
// lasts; tests shorten it.
struct RelayClientTiming {
  std::chrono::milliseconds second{1000};
};
RelayClientTiming relay_client_timing();
void set_relay_client_timing(RelayClientTiming timing);
std::chrono::milliseconds relay_client_seconds(std::uint64_t seconds);

struct RelayCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};
// "closed" without a frame, "closed_{code}:{reason}" with a reason text,
// "closed_{code}" without one.
std::string relay_client_close_reason(const std::optional<RelayCloseFrame>& frame);

// ASCII letters and digits kept (capitals lowered), every other character
// (a multi-byte one counted once) "-": "terminal:7f3A" → "terminal-7f3a".
std::string relay_channel_slug(std::string_view channel);

}  // namespace korvanel::relay_client

namespace korvanel::cloud {

// Shared by the session map, the session task and the commands in flight.
struct RelayClientSession {
  RelayClientSession(Runtime& runtime, std::shared_ptr<app::AppState> state, std::string session_id,
                     std::string instance_id);
  ~RelayClientSession();
  RelayClientSession(const RelayClientSession&) = delete;
  RelayClientSession& operator=(const RelayClientSession&) = delete;

  Runtime& runtime;
  const std::string session_id;
  const std::string instance_id;
  const std::string event_prefix;  // "relay-client-{sessionId}-"
  // Weak: the state holds the session map, which holds the session.
  const std::weak_ptr<app::AppState> state;
  const asio::strand<asio::io_context::executor_type> strand;

  std::atomic<bool> connected{false};
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint64_t> next_ref{1};
  std::atomic<std::uint64_t> reconnect_count{0};
  Guarded<std::optional<std::string>> last_disconnect_reason;
  Guarded<std::optional<TaskHandle>> task;
  // Event name → options; re-sent after every reconnect.
  Guarded<std::map<std::string, json::Json>> listens;

  // What only the strand touches (session.cpp).
  struct OnStrand;
  const std::unique_ptr<OnStrand> on_strand;
};

}  // namespace korvanel::cloud

namespace korvanel::relay_client {

using SessionPtr = std::shared_ptr<cloud::RelayClientSession>;

// A new session for `instance_id` under a new random session id; not
// started.
SessionPtr new_relay_client_session(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                    std::string instance_id);

// Starts the session task on the runtime; the answer is also stored in the
// session.
TaskHandle spawn_relay_client_session(const SessionPtr& session);
// The task body (on the session's strand).
asio::awaitable<void> run_relay_client_session(SessionPtr session);

// The awaitables below may be awaited from any executor.

// At once when connected; else waits up to `limit`. "Relay client not
// connected" when it passes, "Relay client wait aborted" when the session
// is closed meanwhile.
asio::awaitable<Status> wait_relay_client_connected(SessionPtr session, std::chrono::milliseconds limit);
// Waits for the connection (as above), then sends the text as one message.
asio::awaitable<Status> send_relay_client_frame(SessionPtr session, std::string text, std::chrono::milliseconds limit);
// Sends at once when connected; without a connection nothing is sent and
// the call succeeds.
asio::awaitable<Status> queue_relay_client_frame(SessionPtr session, std::string text);
// Sends an invoke under the session's next reference and waits for its
// answer: `send_limit` for the connection, then `reply_secs` seconds (of
// the session clock) for the reply.
asio::awaitable<Result<json::Json>> invoke_relay_client(SessionPtr session, std::string cmd, json::Json args,
                                                        std::chrono::milliseconds send_limit, std::uint64_t reply_secs);
// Raises the shutdown signal, stops the task, fails the pending invokes
// with "Relay client disconnected" and lowers connected. No connection
// attempt and no event follow.
asio::awaitable<void> close_relay_client_session(SessionPtr session);

// On the strand only (the task's own steps, exposed for what builds on it).
void mark_relay_client_disconnected(cloud::RelayClientSession& session, const std::string& reason);
void fail_pending_relay_invokes(cloud::RelayClientSession& session, const std::string& error);

}  // namespace korvanel::relay_client
