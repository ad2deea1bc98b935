/*
 * Implements the controller console's commands on top of the controller API client. Most commands
 * build a path, with ids checked by controller_path, and return the answer of one controller_get,
 * post, patch, put or delete call unchanged. The four workstation device queries go through
 * device_query instead. device_query always targets the relay base, takes its own time-outs and
 * builds its error texts from per-query patterns through fill. Organisation switching and the
 * security-policy commands also update session state held in AppState: tokens, the policy cache
 * and the profile.
 */
#include "controller/commands.hpp"

#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud_http.hpp"
#include "cloud/endpoints.hpp"
#include "config/config.hpp"
#include "controller/api_client.hpp"
#include "controller/identity.hpp"

namespace korvanel::controller {
namespace {

// The relay runtime status is a quick look at one workstation: it gives up
// sooner than the other controller requests.
constexpr cloud::CloudTimeouts kRelayStatusTimeouts{std::chrono::seconds(10), std::chrono::seconds(6)};

// The texts of one device query, each with its "{}" places.
struct DeviceQueryTexts {
  std::string_view transport;   // "{}": the transport's reason
  std::string_view refused;     // "{}": the status, then the body, where it has two
  std::string_view invalid;     // "{}": the parser's reason; empty: the parser's text alone
  // When false, only the status is filled, so a second "{}" in the refused pattern stays empty.
  bool refused_has_body = true;
  // When false, a 401 is reported without signing the controller out. Only the relay status query
  // sets this.
  bool sign_out_on_401 = true;
};

// Fills each "{}" in order: the first with `first`, and every later one with `second`. A pattern
// without holes is returned as it is. Example: fill("Relay ticket request failed ({}): {}",
// "<status>", "denied") gives "Relay ticket request failed (<status>): denied". A third hole would
// also get "denied".
std::string fill(std::string_view pattern, std::string_view first, std::string_view second = {}) {
  std::string out;
  std::size_t at = 0;
  int filled = 0;
  for (;;) {
    const auto hole = pattern.find("{}", at);
    if (hole == std::string_view::npos) break;
    out += pattern.substr(at, hole - at);
    out += filled++ == 0 ? first : second;
    // Resumes the search after the two hole characters, so a "{}" inside a filled value is never
    // seen again.
    at = hole + 2;
  }
  out += pattern.substr(at);
  return out;
}

// The device queries build their own requests: the relay base, the
// controller headers, one attempt, their own texts. Their time-outs are the
// controller client's, so a stuck service cannot pile up refreshes.
Result<json::Json> device_query(app::AppState& state, std::string_view method, const std::string& path,
                                cloud::CloudTimeouts timeouts, const DeviceQueryTexts& texts) {
  auto client = build_controller_http_client();
  if (!client) return fail(client.error());
  // The given time-outs replace the client's own for this one request.
  client->timeouts = timeouts;
  // Every device query goes to the relay base, whatever its path, unlike controller_api_url, which
  // chooses by table.
  const std::string url = client->endpoints.relay_base + path;
  // Headers are signed for the URL exactly as sent, since these requests carry no query and no
  // body.
  auto headers = authorize_controller_request(state, method, url);
  if (!headers) return fail(headers.error());
  auto response = client->send({.method = std::string(method), .url = url, .headers = std::move(*headers),
                                .body = std::nullopt});
  if (!response) return fail(fill(texts.transport, response.error()));
  if (response->status < 200 || response->status > 299) {
    if (response->status == 401 && texts.sign_out_on_401) controller_sign_out(state);
    const std::string status = cloud::http_status_text(response->status);
    // Example: get_cloud_devices sets refused_has_body false, so a 500 reads "API error: <status>"
    // with no body.
    return fail(texts.refused_has_body ? fill(texts.refused, status, response->body) : fill(texts.refused, status));
  }
  auto value = json::parse_json(response->body);
  // An empty invalid pattern returns the parser's message with no prefix.
  if (!value) return fail(texts.invalid.empty() ? value.error() : fill(texts.invalid, value.error()));
  return std::move(*value);
}

// Returns empty text for a non-object, a missing key or a non-string value, so a numeric id reads
// as "".
std::string text_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Appends `key` with the trimmed text when anything is left of it.
void add_trimmed(QueryPairs& query, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  // A value that is only whitespace is dropped rather than sent as an empty parameter.
  const auto trimmed = trim_utf8(*value);
  if (!trimmed.empty()) query.emplace_back(key, std::string(trimmed));
}

// An absent scope sends no parameter. A present one always goes out as "all" or "assigned".
QueryPairs scope_query(const std::optional<std::string>& scope) {
  QueryPairs query;
  if (scope) query.emplace_back("scope", normalize_discovery_scope(*scope));
  return query;
}

Result<json::Json> get_with_id(app::AppState& state, std::string_view pattern, std::string_view argument,
                               std::string_view id, const QueryPairs& query = {}) {
  auto path = controller_path(pattern, {{argument, id}});
  if (!path) return fail(path.error());
  return controller_get(state, *path, query);
}

Result<json::Json> decide_rotation(app::AppState& state, std::string_view path, const std::string& instance_id,
                                   const std::string& key_id) {
  // Both rotation decisions post the same two-member body and always ask for the step-up token.
  return controller_post_request(state, path, json::Json{{"instanceId", instance_id}, {"keyId", key_id}}, true);
}

Result<json::Json> post_usage(app::AppState& state, std::string_view pattern, const std::string& instance_id,
                              const json::Json& payload) {
  auto path = controller_path(pattern, {{"instanceId", instance_id}});
  if (!path) return fail(path.error());
  return controller_post(state, *path, payload);
}

}  // namespace

std::string normalize_discovery_scope(std::string_view scope) {
  // Example: "All" or "ALL" gives "all". "", "mine" and "assigned" all give "assigned".
  return lower_ascii(scope) == "all" ? "all" : "assigned";
}

Result<json::Json> get_cloud_devices(app::AppState& state) {
  // On an unlinked workstation own_id is "". Then the entries skipped as "own" are those whose id
  // is missing or not a string.
  const auto own_id = config::load_config().cloud_instance_id.value_or("");
  auto answer = device_query(state, "GET", "/api/instances", kControllerTimeouts,
                             {.transport = "Failed to fetch devices: {}", .refused = "API error: {}",
                              .invalid = "", .refused_has_body = false});
  if (!answer) return answer;
  // The parsed body must be an array before filtering. An object or any other value is refused
  // here.
  if (!answer->is_array()) return fail(std::string("Invalid device list: expected a JSON array"));
  json::Json kept = json::Json::array();
  for (const auto& device : *answer) {
    const std::string id = text_member(device, "id");
    const std::string os = text_member(device, "os");
    if (id == own_id) continue;
    // Only the exact lowercase names pass. A missing os, or "Windows", is dropped.
    if (os != "windows" && os != "macos" && os != "linux") continue;
    kept.push_back(device);
  }
  return kept;
}

Result<json::Json> get_current_cloud_device_cmd(app::AppState& state) {
  const auto own_id = config::load_config().cloud_instance_id;
  // An absent id and an empty id both give the not-linked error before any request.
  if (!own_id || own_id->empty()) return fail(std::string(kNotLinked));
  auto path = controller_path("/api/instances/{}", {{"cloudInstanceId", *own_id}});
  if (!path) return fail(path.error());
  return device_query(state, "GET", *path, kControllerTimeouts,
                      {.transport = "Failed to fetch current cloud device: {}",
                       .refused = "Current cloud device request failed ({}): {}",
                       .invalid = "Invalid current cloud device payload: {}"});
}

Result<json::Json> get_cloud_devices_ticket(app::AppState& state, const std::string& instance_id) {
  auto path = controller_path("/api/instances/{}/relay-ticket", {{"instanceId", instance_id}});
  if (!path) return fail(path.error());
  return device_query(state, "POST", *path, kControllerTimeouts,
                      {.transport = "Failed to request relay ticket: {}",
                       .refused = "Relay ticket request failed ({}): {}",
                       .invalid = "Invalid relay ticket response: {}"});
}

Result<json::Json> get_instance_relay_runtime_status_cmd(app::AppState& state, const std::string& instance_id) {
  // "/status/{}" is in no relay table row, yet device_query still sends it to the relay base, with
  // the shorter time-outs.
  auto path = controller_path("/status/{}", {{"instanceId", instance_id}});
  if (!path) return fail(path.error());
  return device_query(state, "GET", *path, kRelayStatusTimeouts,
                      {.transport = "Failed to fetch relay status: {}",
                       .refused = "Relay status request failed ({}): {}",
                       .invalid = "Failed to parse relay status JSON: {}",
                       .sign_out_on_401 = false});
}

Result<json::Json> list_controller_organizations(app::AppState& state) { return controller_get(state, "/api/orgs"); }

Result<json::Json> switch_controller_organization(app::AppState& state, const std::string& organization_id) {
  // The switch itself needs no step-up token.
  auto switched = controller_patch_request(state, "/api/orgs/default",
                                           json::Json{{"organizationId", organization_id}}, false);
  if (!switched) return switched;
  // Nothing of the old organisation's session is carried into the new one.
  clear_controller_access_token(state);
  clear_controller_step_up_token(state);
  clear_security_policy_cache(state);
  // The profile must load again after the switch. A failure here fails the command even though the
  // PATCH succeeded.
  if (auto profile = fetch_controller_profile(state); !profile) return fail(profile.error());
  // The status and both organisation reads cannot fail the command: a failed read becomes null in
  // the answer.
  auto status = controller_status_with_expiries(state);
  auto organization = controller_get(state, "/api/org");
  auto organizations = controller_get(state, "/api/orgs");
  return json::Json{{"ok", true},
                    {"switch", std::move(*switched)},
                    {"status", std::move(status)},
                    {"organization", organization ? std::move(*organization) : json::Json(nullptr)},
                    {"organizations", organizations ? std::move(*organizations) : json::Json(nullptr)}};
}

Result<json::Json> get_org_context(app::AppState& state) { return controller_get(state, "/api/org"); }

Result<json::Json> get_org_members(app::AppState& state) { return controller_get(state, "/api/org/members"); }

Result<json::Json> get_org_security_policy(app::AppState& state) {
  auto policy = controller_get(state, kSecurityPolicyPath);
  // Only a successful read refreshes the cache, stamped with the current time. A failure leaves
  // the old entry.
  if (policy) store_security_policy_cache(state, *policy, now_ms());
  return policy;
}

Result<json::Json> update_org_security_policy(app::AppState& state, const json::Json& policy) {
  // The change needs the step-up token. The server's answer, not the policy that was sent, goes
  // into the cache.
  auto answer = controller_patch_request(state, kSecurityPolicyPath, policy, true);
  if (answer) store_security_policy_cache(state, *answer, now_ms());
  return answer;
}

Result<json::Json> get_audit_events(app::AppState& state, std::optional<std::uint32_t> limit,
                                    const std::optional<std::string>& event_type) {
  // Example: no limit gives 200, 0 gives 1, and 900 gives 500.
  const std::uint32_t effective = std::clamp<std::uint32_t>(limit.value_or(kDefaultAuditLimit), 1, kMaxAuditLimit);
  QueryPairs query{{"limit", std::to_string(effective)}};
  if (event_type) query.emplace_back("eventType", *event_type);
  return controller_get(state, "/api/audit", query);
}

Result<json::Json> get_controller_devices(app::AppState& state, const std::optional<std::string>& scope) {
  QueryPairs query;
  // The scope is sent as given, without trimming or normalizing, unlike the discovery queries.
  if (scope) query.emplace_back("scope", *scope);
  return controller_get(state, "/api/controllers", query);
}

Result<json::Json> revoke_controller_device(app::AppState& state, const std::string& controller_device_id) {
  auto path = controller_path("/api/controllers/{}", {{"controllerDeviceId", controller_device_id}});
  if (!path) return fail(path.error());
  // Revoking a controller is a step-up DELETE.
  return controller_delete_request(state, *path, true);
}

Result<json::Json> get_pending_rotations(app::AppState& state) {
  return controller_get(state, "/api/device/pending-rotations");
}

Result<json::Json> approve_pending_rotation(app::AppState& state, const std::string& instance_id,
                                            const std::string& key_id) {
  return decide_rotation(state, "/api/device/approve-rotation", instance_id, key_id);
}

Result<json::Json> reject_pending_rotation(app::AppState& state, const std::string& instance_id,
                                           const std::string& key_id) {
  return decide_rotation(state, "/api/device/reject-rotation", instance_id, key_id);
}

Result<json::Json> get_discovery_overview(app::AppState& state, const std::optional<std::string>& scope) {
  return controller_get(state, "/api/discovery/overview", scope_query(scope));
}

Result<json::Json> list_discovery_sites(app::AppState& state, const std::optional<std::string>& scope,
                                        const std::optional<std::string>& site_id) {
  auto query = scope_query(scope);
  // Site filters are trimmed, and a blank one is left out of the query.
  add_trimmed(query, "siteId", site_id);
  return controller_get(state, "/api/discovery/sites", query);
}

Result<json::Json> list_discovery_probes(app::AppState& state, const std::optional<std::string>& scope,
                                         const std::optional<std::string>& site_id,
                                         const std::optional<std::string>& reachability) {
  auto query = scope_query(scope);
  add_trimmed(query, "siteId", site_id);
  add_trimmed(query, "reachability", reachability);
  return controller_get(state, "/api/discovery/probes", query);
}

Result<json::Json> list_discovered_devices(app::AppState& state, const std::optional<std::string>& scope,
                                           const std::optional<std::string>& site_id,
                                           const std::optional<std::string>& reachability,
                                           const std::optional<std::string>& installability) {
  auto query = scope_query(scope);
  add_trimmed(query, "siteId", site_id);
  add_trimmed(query, "reachability", reachability);
  add_trimmed(query, "installability", installability);
  return controller_get(state, "/api/discovery/devices", query);
}

Result<json::Json> get_discovered_device(app::AppState& state, const std::string& id,
                                         const std::optional<std::string>& scope) {
  // The id is checked and encoded as one segment. The scope goes in the query, normalized.
  return get_with_id(state, "/api/discovery/devices/{}", "id", id, scope_query(scope));
}

Result<json::Json> list_target_groups(app::AppState& state) { return controller_get(state, "/api/groups"); }

Result<json::Json> create_target_group(app::AppState& state, const std::string& name, const json::Json& selector) {
  return controller_post(state, "/api/groups", json::Json{{"name", name}, {"selector", selector}});
}

Result<json::Json> delete_target_group(app::AppState& state, const std::string& group_id) {
  auto path = controller_path("/api/groups/{}", {{"groupId", group_id}});
  if (!path) return fail(path.error());
  return controller_delete(state, *path);
}

Result<json::Json> list_saved_snippets(app::AppState& state) { return controller_get(state, "/api/snippets"); }

Result<json::Json> create_saved_snippet(app::AppState& state, const std::string& name, const std::string& command,
                                        const std::optional<std::string>& working_dir) {
  // "workingDir" is always present in the body, as null when none is given.
  return controller_post(state, "/api/snippets",
                         json::Json{{"name", name},
                                    {"command", command},
                                    {"workingDir", working_dir ? json::Json(*working_dir) : json::Json(nullptr)}});
}

Result<json::Json> delete_saved_snippet(app::AppState& state, const std::string& snippet_id) {
  auto path = controller_path("/api/snippets/{}", {{"snippetId", snippet_id}});
  if (!path) return fail(path.error());
  return controller_delete(state, *path);
}

Result<json::Json> get_instance_tags(app::AppState& state, const std::string& instance_id) {
  return get_with_id(state, "/api/tags/{}", "instanceId", instance_id);
}

Result<json::Json> update_instance_tags(app::AppState& state, const std::string& instance_id, const json::Json& tags) {
  auto path = controller_path("/api/tags/{}", {{"instanceId", instance_id}});
  if (!path) return fail(path.error());
  // The tags are sent wrapped under "tags" in a PUT, so the sent list replaces the stored one.
  return controller_put(state, *path, json::Json{{"tags", tags}});
}

Result<json::Json> list_endpoint_operation_templates(app::AppState& state) {
  return controller_get(state, "/api/endpoint-operations/templates");
}

Result<json::Json> get_endpoint_operation_template(app::AppState& state,
                                                   const model::EndpointOperationTemplateDetailArgs& args) {
  return get_with_id(state, "/api/endpoint-operations/templates/{}", "id", args.id);
}

Result<json::Json> create_endpoint_operation_task(app::AppState& state, const model::EndpointOperationTaskArgs& args) {
  // The body comes from args.request_body() as it is, with no check here.
  return controller_post(state, "/api/endpoint-operations/tasks", args.request_body());
}

Result<json::Json> get_instance_media_transport_config_cmd(app::AppState& state, const std::string& instance_id) {
  return get_with_id(state, "/api/instances/{}/media-transport-config", "instanceId", instance_id);
}

Result<json::Json> get_instance_media_session_bootstrap_cmd(app::AppState& state, const std::string& instance_id) {
  return get_with_id(state, "/api/instances/{}/media-session", "instanceId", instance_id);
}

Result<json::Json> report_instance_media_usage_cmd(app::AppState& state, const std::string& instance_id,
                                                   const json::Json& payload) {
  // Usage reports post the caller's payload unchanged. Only the instance id is checked.
  return post_usage(state, "/api/instances/{}/media-usage", instance_id, payload);
}

Result<json::Json> report_instance_terminal_usage_cmd(app::AppState& state, const std::string& instance_id,
                                                      const json::Json& payload) {
  return post_usage(state, "/api/instances/{}/terminal-usage", instance_id, payload);
}

}  // namespace korvanel::controller
