#pragma once
// The messages the core sends to remote viewers (browsers on the bridge
// socket, relay clients): answers to their invokes and events. Every
// producer builds them here, so the shape, with its keys in sorted order,
// is the same wherever a message comes from.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvanel::app {

// {"data": value, "id": id, "type": "result"}
json::Json proxy_result_message(std::uint64_t id, json::Json value);
// {"data": text, "id": id, "type": "error"}
json::Json proxy_error_message(std::uint64_t id, std::string_view text);
// {"event": name, "payload": payload, "type": "event"}
json::Json proxy_event_message(std::string_view event, json::Json payload);
// The compact text of an event message: what goes on AppState::remote_events.
std::string proxy_event_text(std::string_view event, json::Json payload);

// Told to a browser whose connection the desktop ends; its key order is
// fixed as written, unlike the built messages.
inline constexpr std::string_view kKickedMessage = R"({"type":"event","event":"kicked","payload":{}})";

}  // namespace korvanel::app
