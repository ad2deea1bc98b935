/*
 * Turns a controller API path into a full URL by matching it against a table of relay-service
 * paths, sends one authorized request, and decodes the answer. Each verb wrapper fills a Call and
 * hands it to send_call. send_call signs the headers for the method and the URL without its query,
 * adds the step-up token when asked, appends the form-encoded query, sends once, and signs out on
 * a 401. decode_controller_response turns a 2xx body into JSON and any other status into text from
 * controller_error_message.
 */
#include "controller/api_client.hpp"

#include <array>

#include "base/encoding.hpp"
#include "cloud/endpoints.hpp"
#include "controller/identity.hpp"

namespace korvanel::controller {
namespace {

// One row of the relay table: up to two exact paths and one prefix. An empty string in either
// place matches nothing.
struct BaseRule {
  std::array<std::string_view, 2> equals;
  std::string_view prefix;
};

// The paths the relay service answers; everything else is the dashboard's.
constexpr BaseRule kRelayPaths[] = {
    {{"/api/instances", ""}, "/api/instances/"},
    {{"", ""}, "/api/discovery/"},
    {{"/api/org", "/api/orgs"}, "/api/org/"},
    {{"", ""}, "/api/controllers"},
    {{"", ""}, "/api/device/"},
    {{"/api/plan", ""}, ""},
    {{"/api/audit", ""}, ""},
    {{"/api/workers", ""}, "/api/workers/"},
    {{"/api/tasks", ""}, "/api/tasks/"},
    {{"/api/task-schedules", ""}, "/api/task-schedules/"},
    {{"/api/runbooks", ""}, "/api/runbooks/"},
    {{"/api/investigations", ""}, "/api/investigations/"},
    {{"/api/prompts", ""}, "/api/prompts/"},
    {{"", ""}, "/api/snippets"},
    {{"", ""}, "/api/endpoint-operations/"},
};

// The request send_call builds. query and body are borrowed pointers, null when the verb has none,
// and must outlive the call.
struct Call {
  std::string_view method;
  std::string_view path;
  const QueryPairs* query = nullptr;
  const json::Json* body = nullptr;
  bool step_up = false;
};

// Every failure, from signing, the step-up token, building the client or the transport, returns
// before anything else is sent. Only one attempt is made.
Result<json::Json> send_call(app::AppState& state, const Call& call) {
  const std::string method(call.method);
  const std::string url = controller_api_url(call.path);
  auto headers = authorize_controller_request(state, method, url);
  if (!headers) return fail(headers.error());
  if (call.step_up) {
    auto token = require_controller_step_up_token(state);
    if (!token) return fail(token.error());
    // The token must pass as a header value before it is added. Otherwise the call fails with
    // "Invalid step-up header: " and the reason.
    if (auto ok = cloud::check_header_value(*token); !ok) return fail("Invalid step-up header: " + ok.error());
    headers->push_back({std::string(kStepUpHeader), std::move(*token)});
  }
  auto client = build_controller_http_client();
  if (!client) return fail(client.error());
  // The proof names the URL without its query.
  std::string target = url;
  // An absent or empty query list adds no "?".
  if (call.query && !call.query->empty()) target += "?" + form_encode_query(*call.query);
  std::optional<std::string> body;
  if (call.body) body = json::dump_compact(*call.body);
  auto response = client->send({.method = method, .url = target, .headers = std::move(*headers), .body = body});
  if (!response) return fail(method + " " + std::string(call.path) + " failed: " + response.error());
  // The sign-out happens first, and the answer still goes through decoding, so the caller gets the
  // fixed "Sign in again to continue" text.
  if (response->status == 401) controller_sign_out(state);
  return decode_controller_response(*response, method, call.path);
}

}  // namespace

// Rows are tried in table order, and any match returns true. Example:
// "/api/instances/x/relay-ticket" matches the "/api/instances/" prefix and goes to the relay base.
// "/api/groups" matches no row and goes to the web base.
bool uses_relay_base(std::string_view path) {
  for (const auto& rule : kRelayPaths) {
    for (const auto equal : rule.equals) {
      if (!equal.empty() && path == equal) return true;
    }
    if (!rule.prefix.empty() && path.starts_with(rule.prefix)) return true;
  }
  return false;
}

std::string controller_api_url(std::string_view path) {
  const auto endpoints = cloud::cloud_endpoints();
  return (uses_relay_base(path) ? endpoints.relay_base : endpoints.web_base) + std::string(path);
}

Result<std::string> controller_path(std::string_view pattern, std::initializer_list<PathId> ids) {
  std::vector<std::string_view> values;
  for (const auto& id : ids) {
    // Refuses before anything is encoded, naming the argument. Example: ".." given for "groupId"
    // gives "groupId is required".
    if (id.value.empty() || id.value == "." || id.value == "..") return fail(std::string(id.argument) + " is required");
    values.push_back(id.value);
  }
  // The segments are encoded by the one builder of cloud URLs, here with no
  // base in front.
  switch (values.size()) {
    // Passing an empty base makes cloud_url return only the path with its encoded segments.
    case 0: return cloud::cloud_url("", pattern);
    case 1: return cloud::cloud_url("", pattern, {values[0]});
    case 2: return cloud::cloud_url("", pattern, {values[0], values[1]});
    // Only zero to two ids are supported. A third id fails here whatever the pattern holds.
    default: return fail(std::string("Invalid controller path: too many ids"));
  }
}

Result<json::Json> controller_get(app::AppState& state, std::string_view path, const QueryPairs& query) {
  return send_call(state, {.method = "GET", .path = path, .query = &query});
}

Result<json::Json> controller_post_request(app::AppState& state, std::string_view path, const json::Json& body,
                                           bool step_up) {
  return send_call(state, {.method = "POST", .path = path, .body = &body, .step_up = step_up});
}

Result<json::Json> controller_post(app::AppState& state, std::string_view path, const json::Json& body) {
  return controller_post_request(state, path, body, false);
}

Result<json::Json> controller_patch_request(app::AppState& state, std::string_view path, const json::Json& body,
                                            bool step_up) {
  return send_call(state, {.method = "PATCH", .path = path, .body = &body, .step_up = step_up});
}

Result<json::Json> controller_delete_request(app::AppState& state, std::string_view path, bool step_up) {
  return send_call(state, {.method = "DELETE", .path = path, .step_up = step_up});
}

Result<json::Json> controller_delete(app::AppState& state, std::string_view path) {
  return controller_delete_request(state, path, false);
}

Result<json::Json> controller_put(app::AppState& state, std::string_view path, const json::Json& body) {
  return send_call(state, {.method = "PUT", .path = path, .body = &body});
}

Result<json::Json> decode_controller_response(const cloud::CloudResponse& response, std::string_view method,
                                              std::string_view path) {
  const std::string where = std::string(method) + " " + std::string(path);
  // Any status from 200 to 299 is success, but its body must still parse as JSON.
  if (response.status >= 200 && response.status <= 299) {
    auto value = json::parse_json(response.body);
    if (!value) return fail("Invalid JSON response for " + where + ": " + value.error());
    return std::move(*value);
  }
  return fail(where + " failed (" + cloud::http_status_text(response.status) +
              "): " + controller_error_message(response.status, response.body));
}

std::string controller_error_message(long status, std::string_view body) {
  std::optional<std::string> code;
  // The body is read leniently: duplicate keys resolve to the last one, and "error" counts only
  // when it is a string.
  if (auto value = json::parse_json(body, json::Duplicates::LastWins); value && value->is_object()) {
    if (const auto it = value->find("error"); it != value->end() && it->is_string()) code = it->get<std::string>();
  }
  // A 401 gives this text whatever code the body carries.
  if (status == 401) return "Sign in again to continue";
  if (status == 403 && code) {
    if (*code == "fresh_auth_required") return "Recent reauthentication is required for this action";
    if (*code == "trusted_controller_required") return "This action requires a trusted controller";
    if (*code == "Forbidden" || *code == "forbidden") return "You do not have enough permission in this organization";
  }
  // Example: a 404 with {"error":"not_found"} gives "not_found". A 500 with a plain-text body
  // gives that body as it is.
  if (code) return *code;
  return std::string(body);
}

}  // namespace korvanel::controller
