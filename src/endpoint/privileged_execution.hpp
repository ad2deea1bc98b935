#pragma once
// One already-authorized privileged service action, carried out where this
// process can: directly when it is the service host or root, else through
// the running service host's broker queue, else by a runner started through
// the consent prompt (pkexec). Every path answers a receipted result with
// `executionPath`, and an install keeps its promotion status current.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/privileged_request.hpp"

namespace korvanel::endpoint {

// Blocks for up to the response wait plus the action's own time. `extra`
// (the grant of an endpoint action command) is merged into the result on
// the direct path only.
Result<json::Json> execute_privileged_service_action(const PrivilegedActionFields& fields,
                                                     const std::optional<json::Json>& extra);


}  // namespace korvanel::endpoint
