/*
 * Builds the JSON contract record of a privileged endpoint action from a small table of per-action
 * traits. traits_of maps each known key to its verb, timeout, rollback action and approval flags,
 * and every other key gets the default ActionTraits. endpoint_action_definition places those
 * traits into a fixed record whose policy stub always allows and is never enforced.
 */
#include "endpoint/action_definition.hpp"

#include <optional>
#include <string>

namespace korvanel::endpoint {
namespace {

constexpr std::string_view kTrustedControllerReason =
    "Endpoint runtime mutation should converge on trusted-controller policy before enforcement is turned on.";
constexpr std::string_view kStubReason = "Privileged action contract is explicit; policy enforcement remains in stub mode.";

// The defaults form the generic definition: verb "execute", a 120-second timeout, no rollback hint
// and no approval.
struct ActionTraits {
  std::string_view verb = "execute";
  unsigned timeout_seconds = 120;
  std::optional<std::string_view> rollback_hint;
  bool approval_required = false;
  bool trusted_controller_required = false;
};

ActionTraits traits_of(std::string_view key) {
  // The rollback hint names the opposite action: install and remove point at each other, as do
  // start and stop, while repair is rolled back by removing.
  if (key == kActionInstallService) return {"install", 120, kActionRemoveService, true, true};
  if (key == kActionRemoveService) return {"remove", 120, kActionInstallService, true, true};
  if (key == kActionStartService) return {"start", 60, kActionStopService, false, false};
  if (key == kActionStopService) return {"stop", 60, kActionStartService, false, false};
  if (key == kActionRepairInstall) return {"repair", 120, kActionRemoveService, false, true};
  return {};
}

}  // namespace

json::Json endpoint_action_definition(std::string_view action_key) {
  const ActionTraits t = traits_of(action_key);
  const json::Json policy_stub{
      {"engine", "stub"},
      {"enforced", false},
      {"decision", "allow"},
      {"decisionSource", "local_default_stub"},
      {"approvalRequired", t.approval_required},
      {"approvalMode", t.approval_required ? "dual_control" : "policy"},
      {"stepUpRequired", true},
      {"grantRequired", true},
      {"trustedControllerRequired", t.trusted_controller_required},
      {"breakGlassRequired", false},
      {"reason", t.trusted_controller_required ? kTrustedControllerReason : kStubReason},
  };
  return json::Json{
      {"actionId", std::string(action_key)},
      {"resourceType", "endpoint"},
      {"requiresElevation", true},
      {"trustClass", "privileged"},
      {"approvalMode", "policy"},
      {"stepUpRequired", true},
      {"allowedScopes", json::Json::array({"endpoint.admin", "privileged.execute"})},
      {"timeoutSeconds", t.timeout_seconds},
      {"rollbackHint", t.rollback_hint ? json::Json(std::string(*t.rollback_hint)) : json::Json(nullptr)},
      {"policyStub", policy_stub},
      {"auditSchema",
       {{"eventType", "endpoint.privileged_action"},
        {"requiredFields", json::Json::array({"actionKey", "trustClass", "runtimeRole", "currentProcessElevated",
                                              "requestedByPid", "requestedByRole"})}}},
  };
}

std::string_view endpoint_action_verb(std::string_view action_key) { return traits_of(action_key).verb; }

}  // namespace korvanel::endpoint
