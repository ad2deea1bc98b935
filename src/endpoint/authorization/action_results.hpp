#pragma once
// The one shape every privileged endpoint action is reported in, whether it
// ran, failed or was stopped at a gate: the raw outcome restated flat, with
// the definition evaluated against the current policy context, its
// authorization resolution and the next step for the user interface.
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace korvanel::endpoint {

// The PrivilegedActionResult of an outcome, under the report's
// `authorization` section (absent: no policy context).
json::Json build_privileged_action_result(const json::Json& outcome, const std::optional<json::Json>& authorization);
// The results of the two gates: step-up missing, approval missing.
json::Json step_up_required_result(std::string_view action_key, const json::Json& definition,
                                   const std::optional<json::Json>& authorization);
json::Json approval_blocked_result(std::string_view action_key, const json::Json& definition,
                                   const json::Json& approval_record, const std::optional<json::Json>& authorization);

// The first element of the `actionDefinitions` array whose `actionId` is
// the key.
std::optional<json::Json> find_action_definition(const std::optional<json::Json>& authorization,
                                                 std::string_view action_key);
// `resolution.nextStep` of a value, or null.
json::Json resolution_next_step(const json::Json& value);

}  // namespace korvanel::endpoint
