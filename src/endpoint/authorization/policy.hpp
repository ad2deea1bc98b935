#pragma once
// What the workstation knows when it judges a privileged endpoint action
// (the policy context: configuration, cached tokens as states, the cached
// organisation security policy, the local approval and grant stores), how
// an action definition is evaluated against it, and the resolution that
// tells the user interface whether the action is denied, waits for an
// approval or a step-up, or runs under a grant.
#include <optional>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace korvanel::endpoint {

inline constexpr std::uint64_t kAccessTokenStateMarginMs = 30'000;
inline constexpr std::uint64_t kStepUpStateMarginMs = 10'000;

// The runtime form: everything the application state holds. Never fails.
json::Json build_policy_context(app::AppState& state);
// The configuration-only form, without tokens, policy, approvals or grants.
json::Json build_policy_context(const config::Config& config);

// A copy of the definition with its `policyStub` evaluated against the
// context; a definition without an object stub comes back unchanged.
json::Json evaluate_trusted_controller_policy(const json::Json& definition, const json::Json& context);

// The AuthorizationResolution {status, nextStep, policy, approval, stepUp,
// grant} of an (evaluated) definition. Without an approval record, the
// stub's `approvalRecord` is used.
json::Json resolve_privileged_authorization(const json::Json& definition, const std::optional<json::Json>& grant,
                                            const std::optional<json::Json>& approval_record);

}  // namespace korvanel::endpoint
