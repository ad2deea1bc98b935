/*
 * Builds the JSON messages sent to remote viewers. Result and error answers share one helper that
 * wraps the data with the request id and a type tag; events carry a name and payload, and the text
 * form serialises an event once for the broadcast channel.
 */
#include "app/remote_messages.hpp"

namespace korvanel::app {

namespace {

json::Json answer_message(std::uint64_t id, std::string_view type, json::Json data) {
  json::Json message = json::Json::object();
  message["data"] = std::move(data);
  message["id"] = id;
  message["type"] = std::string(type);
  return message;
}

}  // namespace

json::Json proxy_result_message(std::uint64_t id, json::Json value) {
  return answer_message(id, "result", std::move(value));
}

// The error text becomes the data value, so both answers share one shape.
json::Json proxy_error_message(std::uint64_t id, std::string_view text) {
  return answer_message(id, "error", std::string(text));
}

json::Json proxy_event_message(std::string_view event, json::Json payload) {
  json::Json message = json::Json::object();
  message["event"] = std::string(event);
  message["payload"] = std::move(payload);
  message["type"] = "event";
  return message;
}

std::string proxy_event_text(std::string_view event, json::Json payload) {
  return json::dump_compact(proxy_event_message(event, std::move(payload)));
}

}  // namespace korvanel::app
