#pragma once
// The host side of the relay: one WebSocket to the relay service per
// workstation, through which controllers invoke commands, follow terminals
// and watch desktop previews. This header is plain; the network library
// stays inside host_connection.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "remote/proxy_messages.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::relay {

inline constexpr std::string_view kRelayConnectionStopped = "Relay connection stopped";
inline constexpr std::string_view kRelayConnectionTimedOut = "Relay connection timed out";
inline constexpr std::string_view kRelayHandshakeTimedOut = "Relay handshake timed out";
inline constexpr std::string_view kRelayStreamEnded = "Relay stream ended unexpectedly";
inline constexpr std::string_view kAppNotReady = "App not ready";

// Every interval and time-out of a connection and of the loop; tests scale
// them. `second` is how long one second of the reconnect ladder lasts.
struct RelayTiming {
  std::chrono::milliseconds heartbeat{45'000};
  std::chrono::milliseconds ping{15'000};
  // Nothing at all received (frames, pings, pongs) for this long ends the
  // connection: a half-open socket would otherwise read "connected" until a
  // write failed.
  std::chrono::milliseconds silence{45'000};
  std::chrono::milliseconds connect{8'000};
  std::chrono::milliseconds handshake{12'000};
  std::chrono::milliseconds second{1'000};
};
RelayTiming relay_timing();
void set_relay_timing(RelayTiming timing);

// What the host needs of the rooms above it: the remote dispatcher for
// relayed invokes and, in tests, the preview capture.
struct RelayServices {
  remote::ProxyDispatch dispatch;
  remote::PreviewCapture preview_capture;
};

// Opens one connection and serves it until it ends; the answer is always
// why it ended. The caller's executor must be a strand: the connection's
// reader, writer, runner and timers all run on it and share its state
// unlocked (on a bare multi-threaded io_context they race).
asio::awaitable<std::string> relay_host_session(Runtime& runtime, std::shared_ptr<app::AppState> state,
                                                RelayServices services, std::string socket_url, std::string bearer,
                                                std::string instance_id);

// The UI events "relay-media-message" then "relay-media-signal", both with
// {clientId, channel, type, seq, ref, payload}.
void emit_relay_media_events(app::AppState& state, const std::optional<std::string>& client_id,
                             std::string_view channel, std::string_view type, const json::Json& seq,
                             const json::Json& ref, const json::Json& payload);

// One preview at the default size (1280 wide, quality 60): the ready
// session helper's, else one captured here. Blocks.
Result<json::Json> request_session_helper_preview(Runtime& runtime);

}  // namespace korvanel::relay
