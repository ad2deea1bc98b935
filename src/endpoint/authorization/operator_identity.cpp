/*
 * Works out who the operator is from the configuration on each call and uses that to decide
 * whether approval and grant records belong to this operator, endpoint and organisation. The
 * operator e-mail is normalised by optional_text, and the controller e-mail is preferred over the
 * cloud user e-mail. Record matching compares the record's endpointId and orgId with the
 * configured instance and organisation ids, then compares the normalised requester with that
 * e-mail. The file also reports a cached token's state as JSON and appends audit events to
 * records.
 */
#include "endpoint/authorization/operator_identity.hpp"

#include "base/utf8.hpp"
#include "endpoint/authorization/json_read.hpp"

namespace korvanel::endpoint {
namespace {

using detail::optional_json;

// A missing or non-string member becomes the empty string. A record without an endpointId
// therefore matches a configuration with no instance id.
std::string text_or_empty(const json::Json& record, std::string_view key) {
  return detail::text_of(record, key).value_or(std::string());
}

}  // namespace

std::optional<std::string> optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Lower-casing touches only ASCII A to Z. Bytes of multi-byte UTF-8 are 0x80 or above, so they
  // pass through unchanged. For example, "  AbC  " becomes "abc".
  std::string out(trim_utf8(*text));
  if (out.empty()) return std::nullopt;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> current_operator_email(const config::Config& config) {
  // A set but blank controller e-mail normalises to absent, so it falls through to the cloud user
  // e-mail.
  if (auto controller = optional_text(config.cloud_controller_email)) return controller;
  return optional_text(config.cloud_user_email);
}

std::string operator_identity_source(const config::Config& config) {
  // The tests run in the same order as current_operator_email, so the reported source always names
  // the e-mail that was actually chosen.
  if (optional_text(config.cloud_controller_email)) return "controller";
  if (optional_text(config.cloud_user_email)) return "cloud";
  return "unknown";
}

json::Json operator_identity(const config::Config& config) {
  return json::Json{
      {"userEmail", optional_json(current_operator_email(config))},
      {"identitySource", operator_identity_source(config)},
      {"controllerEmail", optional_json(config.cloud_controller_email)},
      {"cloudUserEmail", optional_json(config.cloud_user_email)},
      {"orgRole", optional_json(config.cloud_controller_org_role)},
      {"orgId", optional_json(config.cloud_controller_org_id)},
      {"orgName", optional_json(config.cloud_controller_org_name)},
      {"controllerDeviceId", optional_json(config.cloud_controller_device_id)},
      {"instanceId", optional_json(config.cloud_instance_id)},
  };
}

bool controller_attached(const config::Config& config) {
  return config.cloud_controller_enabled && config.cloud_controller_device_id &&
         !config.cloud_controller_device_id->empty();
}

bool requester_matches_operator(const json::Json& record, std::string_view field, const config::Config& config) {
  // The record side is normalised too. A requester that differs from the configured e-mail only in
  // case or surrounding white space still matches.
  return optional_text(detail::text_of(record, field)) == current_operator_email(config);
}

bool record_matches_context(const json::Json& record, std::string_view requester_field,
                            const config::Config& config) {
  // Both sides use an empty string for absent. A missing record member therefore equals an unset
  // configuration value.
  return text_or_empty(record, "endpointId") == config.cloud_instance_id.value_or(std::string()) &&
         text_or_empty(record, "orgId") == config.cloud_controller_org_id.value_or(std::string()) &&
         requester_matches_operator(record, requester_field, config);
}

bool operator_email_matches(const json::Json& record, std::string_view action_key, const config::Config& config) {
  // The action key is compared byte for byte, without trimming or case folding. The requester is
  // always read from requestedByUserEmail.
  return text_or_empty(record, "actionKey") == action_key &&
         record_matches_context(record, "requestedByUserEmail", config);
}

// The comparison is strict and subtracts the margin. For example, expiry 1'000'040'000, now
// 1'000'000'000 and margin 30'000 give 1'000'040'000 > 1'000'030'000, so the entry is usable. An
// expiry of 1'000'030'000 would not be.
bool token_usable(const std::optional<app::TokenCache>& entry, std::uint64_t now_ms, std::uint64_t margin_ms) {
  // Signed, as the expiry is told: an expiry before the epoch is never usable.
  return entry && static_cast<std::int64_t>(entry->expires_at_ms) >
                      static_cast<std::int64_t>(now_ms) + static_cast<std::int64_t>(margin_ms);
}

json::Json step_up_cache_json(const std::optional<app::TokenCache>& entry, std::uint64_t now_ms,
                              std::uint64_t margin_ms) {
  // cached and expiresAtMs describe the entry even after it has expired; only valid reflects the
  // margin.
  return json::Json{
      {"cached", entry.has_value()},
      {"expiresAtMs", entry ? json::Json(static_cast<std::int64_t>(entry->expires_at_ms)) : json::Json(nullptr)},
      {"valid", token_usable(entry, now_ms, margin_ms)},
  };
}

void append_audit_event(json::Json& record, std::string_view event_type, std::uint64_t at_ms, json::Json actor,
                        json::Json details) {
  if (!record.is_object()) return;
  // The array is created only when the key is absent. An existing member of another type is left
  // as it is, and the next check then drops the event.
  if (!record.contains("auditEvents")) record["auditEvents"] = json::Json::array();
  auto& events = record["auditEvents"];
  if (!events.is_array()) return;
  events.push_back(json::Json{{"eventType", std::string(event_type)},
                              {"atMs", at_ms},
                              {"actor", std::move(actor)},
                              {"details", std::move(details)}});
}

}  // namespace korvanel::endpoint
