#pragma once
// Who the operator of a privileged endpoint action is, read afresh from the
// configuration on every call: the normalised operator e-mail, where it
// came from, whether a controller is attached, the tests that tell whether
// an approval or grant record belongs to this operator, endpoint and
// organisation, the state of a cached token (never the token itself) and
// the audit events appended to the records they concern.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace korvanel::endpoint {

// Trimmed of Unicode white space, ASCII letters lower-cased; nothing left
// is absent.
std::optional<std::string> optional_text(const std::optional<std::string>& text);

// The normalised controller e-mail, else the normalised cloud user e-mail.
std::optional<std::string> current_operator_email(const config::Config& config);
// "controller", "cloud" or "unknown".
std::string operator_identity_source(const config::Config& config);
// The nine-key identity written as the actor of audit events.
json::Json operator_identity(const config::Config& config);

// Enabled and a device id that is not empty (blanks count as set).
bool controller_attached(const config::Config& config);

// The record's `field`, normalised, equals the operator e-mail; two absent
// values match.
bool requester_matches_operator(const json::Json& record, std::string_view field, const config::Config& config);
// Same action key, endpoint, organisation and requester.
bool operator_email_matches(const json::Json& record, std::string_view action_key, const config::Config& config);
// Same endpoint, organisation and requester, the action left aside.
bool record_matches_context(const json::Json& record, std::string_view requester_field,
                            const config::Config& config);

// {cached, expiresAtMs, valid}: valid while the expiry is later than
// now + margin.
json::Json step_up_cache_json(const std::optional<app::TokenCache>& entry, std::uint64_t now_ms,
                              std::uint64_t margin_ms);
// Whether an entry is still usable `margin_ms` from now.
bool token_usable(const std::optional<app::TokenCache>& entry, std::uint64_t now_ms, std::uint64_t margin_ms);

// Appends {eventType, atMs, actor, details} to the object's `auditEvents`
// (made when missing); anything else drops the event.
void append_audit_event(json::Json& record, std::string_view event_type, std::uint64_t at_ms, json::Json actor,
                        json::Json details);

}  // namespace korvanel::endpoint
