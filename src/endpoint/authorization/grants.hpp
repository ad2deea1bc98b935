#pragma once
// Just-in-time grants: issued right before a privileged action runs, for
// exactly that action, backed by a fresh controller step-up token and, when
// the action needs one, by consuming the operator's approved approval. A
// grant is single-use by construction: recorded as used and consumed when
// it is issued, and it ends no later than the step-up token behind it.
// One record file per grant in the runtime folder's privileged-grants.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json.hpp"

namespace korvanel::endpoint {

inline constexpr std::string_view kNoActiveApproval = "No active privileged approval exists for this action";
// What the step-up token behind a grant must still have left.
inline constexpr std::uint64_t kGrantStepUpMarginMs = 10'000;
inline constexpr std::uint64_t kDefaultGrantTtlMs = 120'000;

// The grant file's content; keys in sorted order, as written.
struct PrivilegedGrantRecord {
  static constexpr std::string_view kRecordName = "PrivilegedGrantRecord";
  std::string action_key;
  bool action_scoped = true;
  std::optional<std::string> approval_id;
  bool backing_step_up_satisfied = true;
  bool consumed = true;
  std::optional<std::string> controller_device_id;
  std::uint64_t controller_step_up_token_expires_at_ms = 0;
  std::optional<std::string> endpoint_id;
  std::uint64_t expires_at_ms = 0;
  std::string grant_id;
  std::string grant_token_hash;
  bool issued = true;
  std::uint64_t issued_at_ms = 0;
  std::string model = "jit_ephemeral";
  std::optional<std::string> operator_cloud_user_email;
  std::optional<std::string> operator_controller_email;
  std::string operator_identity_source;
  std::optional<std::string> operator_role;
  std::optional<std::string> operator_user_email;
  std::optional<std::string> org_id;
  bool reusable = false;
  std::optional<std::uint64_t> revoked_at_ms;  // nothing revokes a grant
  std::string source = "controller_step_up_token";
  std::string status = "consumed";
  bool token_issued = true;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t used_at_ms = 0;

  template <class V>
  void fields(V& v) {
    v.required("actionKey", action_key);
    v.required("actionScoped", action_scoped);
    v.optional("approvalId", approval_id);
    v.required("backingStepUpSatisfied", backing_step_up_satisfied);
    v.required("consumed", consumed);
    v.optional("controllerDeviceId", controller_device_id);
    v.required("controllerStepUpTokenExpiresAtMs", controller_step_up_token_expires_at_ms);
    v.optional("endpointId", endpoint_id);
    v.required("expiresAtMs", expires_at_ms);
    v.required("grantId", grant_id);
    v.required("grantTokenHash", grant_token_hash);
    v.required("issued", issued);
    v.required("issuedAtMs", issued_at_ms);
    v.required("model", model);
    v.optional("operatorCloudUserEmail", operator_cloud_user_email);
    v.optional("operatorControllerEmail", operator_controller_email);
    v.required("operatorIdentitySource", operator_identity_source);
    v.optional("operatorRole", operator_role);
    v.optional("operatorUserEmail", operator_user_email);
    v.optional("orgId", org_id);
    v.required("reusable", reusable);
    v.optional("revokedAtMs", revoked_at_ms);
    v.required("source", source);
    v.required("status", status);
    v.required("tokenIssued", token_issued);
    v.required("ttlSeconds", ttl_seconds);
    v.required("usedAtMs", used_at_ms);
  }
};

// Lowercase hex SHA-256 of "{grantId}:{actionKey}:{expiresAtMs}".
std::string grant_token_hash(std::string_view grant_id, std::string_view action_key, std::uint64_t expires_at_ms);

// The value with `recordFile` and `grantsDir` added; any other value as is.
json::Json grant_record_json(json::Json grant, const std::filesystem::path& path);

struct GrantOutcome {
  enum class Refusal { None, NoStepUp, Approval };
  std::optional<json::Json> grant;
  Refusal refusal = Refusal::None;
  std::string message;  // with Refusal::Approval
  std::optional<json::Json> consumed_approval;
};

// Issues the grant of `action_key` under its catalogue definition, or the
// definition given.
GrantOutcome issue_privileged_grant(app::AppState* state, std::string_view action_key);
GrantOutcome issue_privileged_grant(app::AppState* state, std::string_view action_key, const json::Json& definition);

}  // namespace korvanel::endpoint
