#pragma once
// The relay frame as the host writes and reads it: one JSON text message,
// either a relay control message (keyed "relay") or a channel frame ("ch",
// "type", "payload", "seq", "ref"). Every frame the host sends is built
// here, so its keys come out in one (sorted) order wherever it is made.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::relay {

inline constexpr std::string_view kHostSocketPath = "/ws/host/";
inline constexpr std::string_view kProxyChannel = "proxy";
inline constexpr std::string_view kMediaChannel = "media";
inline constexpr std::string_view kControlChannel = "control";
inline constexpr std::string_view kTerminalChannelPrefix = "terminal:";

inline constexpr std::string_view kRelayControlMessageEvent = "relay-control-message";
inline constexpr std::string_view kRelayMediaMessageEvent = "relay-media-message";
inline constexpr std::string_view kRelayMediaSignalEvent = "relay-media-signal";

// "wss://" → "https://", "ws://" → "http://"; anything else unchanged.
std::string relay_ws_url_to_http_url(std::string_view url);

// "<client>::<event>": how a client's listener is named in the relay log.
std::string relay_subscription_key(std::string_view client_id, std::string_view event);

// {"relay": "msg", "clientId", "envelope": {"ch", "type", "payload", "seq", "ref"}}, seq and ref null
// when absent.
std::string relay_client_envelope_text(std::string_view client_id, std::string_view channel, std::string_view type,
                                       json::Json payload, std::optional<std::uint64_t> seq,
                                       std::optional<std::uint64_t> ref);
// The generic envelope of a proxy event to one client (seq and ref null).
std::string proxy_event_envelope_text(std::string_view client_id, std::string_view event, json::Json payload);
// A live terminal frame: an envelope of only "ch", "type" and "payload".
std::string live_event_envelope_text(std::string_view client_id, std::string_view event, json::Json payload);
// The answer to an invoke: "result" with the value or "error" with {"message"}.
std::string proxy_reply_text(std::string_view client_id, std::uint64_t ref, const Result<json::Json>& answer);

// Top-level frames: a proxy event for every client, the worker heartbeat
// and the answer to a re-authentication challenge.
std::string top_level_proxy_event_text(json::Json payload);
std::string heartbeat_frame_text(json::Json payload);
std::string reauth_response_text(std::string_view challenge_id, std::string_view proof);

// The id an answer refers to: "ref" when present, else "seq", as an unsigned
// 64-bit number; 0 when the chosen member is missing or not such a number.
std::uint64_t reply_id(const json::Json& envelope);

// Members read the lenient way the routing reads them.
std::string text_member(const json::Json& object, std::string_view key, std::string_view fallback = {});
json::Json value_member(const json::Json& object, std::string_view key);

// The proof of the upgrade request (bound to the bearer) and the one that
// answers a challenge (unbound; none when it cannot be made).
Result<std::string> build_relay_connect_dpop_proof(std::string_view socket_url, std::string_view bearer);
std::optional<std::string> build_relay_reauth_proof(std::string_view socket_url);

}  // namespace korvanel::relay
