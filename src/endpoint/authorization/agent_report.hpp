#pragma once
// The endpoint agent report: what this workstation's endpoint agent is, the
// state of its install, what it may do under which authorization rules (the
// capability manifest, one evaluated definition per supported action), and
// what has been recorded of privileged actions. Assembled afresh on every
// request, never stored.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

// "install" -> "endpoint.install_service" and so on, matched exactly;
// "Unsupported endpoint agent action: {verb}" otherwise.
Result<std::string> endpoint_agent_action_key(std::string_view verb);

// `auditSchema.eventType` when it is a text.
std::optional<std::string> read_audit_event_type(const json::Json& definition);

json::Json build_capability_manifest(const json::Json& supported_actions, const json::Json& policy_context);

// From the runtime status report and the privileged execution status (null
// when unreadable); with a state the policy context is the runtime form,
// without one the configuration-only form.
json::Json build_endpoint_agent_report(const json::Json& runtime_status, const json::Json& privileged_status,
                                       app::AppState* state);

}  // namespace korvanel::endpoint
