/*
 * Builds the policy context for a privileged endpoint action, evaluates an action definition's
 * policyStub against it, and resolves the evaluated stub into a status with sections for the user
 * interface. The calls are chained: build_policy_context writes keys such as controllerAttached,
 * fetchMode, orgSecurityPolicy, the token states and approvalQueue.
 * evaluate_trusted_controller_policy reads those keys and writes decision, approvalSatisfied,
 * stepUpSatisfied and approvalRecord into the stub. resolve_privileged_authorization then reads
 * those stub keys. The approval and grant summaries count only records whose endpoint,
 * organisation and requester match the current configuration.
 */
#include "endpoint/authorization/policy.hpp"

#include "base/clock.hpp"
#include "cloud/device_token.hpp"
#include "controller/identity.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/grants.hpp"
#include "endpoint/authorization/json_read.hpp"
#include "endpoint/authorization/operator_identity.hpp"
#include "endpoint/runtime.hpp"

namespace korvanel::endpoint {
namespace {

namespace fs = std::filesystem;
using detail::optional_json;

// The members both forms share.
json::Json context_base(const config::Config& config) {
  // operatorIdentity carries only four of the nine keys that operator_identity() returns.
  return json::Json{
      {"cloudEnabled", config.cloud_enabled},
      {"controllerEnabled", config.cloud_controller_enabled},
      {"controllerAttached", controller_attached(config)},
      {"instanceId", optional_json(config.cloud_instance_id)},
      {"controllerDeviceId", optional_json(config.cloud_controller_device_id)},
      {"orgId", optional_json(config.cloud_controller_org_id)},
      {"orgName", optional_json(config.cloud_controller_org_name)},
      {"orgRole", optional_json(config.cloud_controller_org_role)},
      {"organizationType", optional_json(config.cloud_controller_org_type)},
      {"billingModel", optional_json(config.cloud_controller_billing_model)},
      {"ownershipModel", optional_json(config.cloud_controller_ownership_model)},
      {"effectivePlan", optional_json(config.cloud_controller_effective_plan)},
      {"enforcedPlan", optional_json(config.cloud_controller_enforced_plan)},
      {"planModelAligned", config.cloud_controller_plan_model_aligned
                               ? json::Json(*config.cloud_controller_plan_model_aligned)
                               : json::Json(nullptr)},
      {"operatorIdentity",
       {{"userEmail", optional_json(current_operator_email(config))},
        {"identitySource", operator_identity_source(config)},
        {"controllerEmail", optional_json(config.cloud_controller_email)},
        {"cloudUserEmail", optional_json(config.cloud_user_email)}}},
  };
}

// A directory that cannot be resolved appears as an empty string instead of an error.
std::string dir_text(const Result<fs::path>& dir) { return dir ? dir->string() : std::string(); }

// Replaces `latest` when there is none yet or `key` is at least its key.
void keep_latest(json::Json& latest, std::int64_t& latest_key, const json::Json& candidate, std::int64_t key) {
  // Using >= means a later record in read order wins a tie. Records with no timestamp all use key
  // 0, so the last of them is kept. The first candidate is always taken because latest starts as
  // null, even when its key is negative.
  if (latest.is_null() || key >= latest_key) {
    latest = candidate;
    latest_key = key;
  }
}

json::Json approval_summary(const config::Config& config, std::uint64_t now) {
  const auto dir = privileged_approvals_dir();
  json::Json summary{
      {"source", "local_privileged_approval_queue"},
      {"queueDir", dir_text(dir)},
      {"pendingCount", 0},
      {"activeCount", 0},
      {"pendingApprovals", json::Json::object()},
      {"activeApprovals", json::Json::object()},
      {"latestPendingApproval", nullptr},
      {"latestActiveApproval", nullptr},
  };
  // When the directory or its records cannot be read, the zero-count summary is returned and the
  // error is not surfaced.
  if (!dir) return summary;
  auto records = read_trusted_records(*dir);
  if (!records) return summary;
  std::int64_t pending_key = 0;
  std::int64_t active_key = 0;
  int pending = 0;
  int active = 0;
  for (const auto& [path, record] : *records) {
    // A record with no string status is treated as pending.
    const std::string status = detail::text_of(record, "status").value_or("pending");
    const std::string key = detail::text_of(record, "actionKey").value_or(std::string());
    // The key passed here is the record's own actionKey, read the same way operator_email_matches
    // reads it. The action test therefore always holds, and only endpoint, organisation and
    // requester filter the records.
    if (!operator_email_matches(record, key, config)) continue;
    json::Json returned = approval_queue_record_json(record, path);
    if (returned.is_object()) {
      json::Json resolved = nullptr;
      // Takes the first integer found in this order. For example, a record with approvedAtMs 500
      // and no resolvedAtMs gets resolvedAtMs 500. A record with none of the three gets null.
      for (const char* k : {"resolvedAtMs", "approvedAtMs", "rejectedAtMs"}) {
        if (auto v = detail::int_of(returned, k)) {
          resolved = *v;
          break;
        }
      }
      returned["resolvedAtMs"] = resolved;
    }
    // Any status other than pending or approved is neither counted nor listed.
    if (status == "pending") {
      ++pending;
      // The map keeps the first record seen for each action key, while the latest entry is chosen
      // by requestedAtMs. The two can therefore name different records.
      if (!summary["pendingApprovals"].contains(key)) summary["pendingApprovals"][key] = returned;
      keep_latest(summary["latestPendingApproval"], pending_key, returned,
                  detail::int_of(record, "requestedAtMs").value_or(0));
    } else if (status == "approved") {
      const auto expires = detail::int_of(record, "expiresAtMs");
      // consumed counts only when it is JSON true. A missing or non-integer expiry makes the
      // approval inactive, as does an expiry equal to now.
      const bool is_active =
          !detail::is_true(record, "consumed") && expires && *expires > static_cast<std::int64_t>(now);
      if (!is_active) continue;
      ++active;
      if (!summary["activeApprovals"].contains(key)) summary["activeApprovals"][key] = returned;
      keep_latest(summary["latestActiveApproval"], active_key, returned,
                  detail::int_of(record, "approvedAtMs").value_or(0));
    }
  }
  // The counts include every matching record, even several with the same action key. They can
  // therefore exceed the number of entries in the maps.
  summary["pendingCount"] = pending;
  summary["activeCount"] = active;
  return summary;
}

json::Json grant_summary(const config::Config& config, std::uint64_t now) {
  const auto dir = privileged_grants_dir();
  // The empty template is returned as it is on failure and copied before any change, so early
  // returns never see partial updates.
  const json::Json empty{
      {"source", "local_privileged_grant_store"},
      {"grantsDir", dir_text(dir)},
      {"issuedCount", 0},
      {"activeCount", 0},
      {"activeGrants", json::Json::object()},
      {"latestIssuedGrant", nullptr},
      {"latestActiveGrant", nullptr},
      {"latestConsumedGrant", nullptr},
  };
  if (!dir) return empty;
  auto records = read_trusted_records(*dir);
  if (!records) return empty;
  json::Json summary = empty;
  std::int64_t issued_key = 0;
  std::int64_t active_key = 0;
  std::int64_t consumed_key = 0;
  int issued = 0;
  int active = 0;
  const auto now_signed = static_cast<std::int64_t>(now);
  for (const auto& [path, record] : *records) {
    // Grants name their requester in operatorUserEmail, not requestedByUserEmail.
    if (!record_matches_context(record, "operatorUserEmail", config)) continue;
    const std::string key = detail::text_of(record, "actionKey").value_or(std::string());
    const std::int64_t issued_at = detail::int_of(record, "issuedAtMs").value_or(0);
    // A missing expiry becomes 0. Such a grant is never active while now is after the epoch.
    const std::int64_t expires_at = detail::int_of(record, "expiresAtMs").value_or(0);
    const bool consumed = detail::bool_or(record, "consumed", false);
    const bool is_active = expires_at > now_signed && !consumed;

    json::Json returned = grant_record_json(record, path);
    if (returned.is_object()) {
      const auto revoked = detail::int_of(returned, "revokedAtMs");
      const auto expiry = detail::int_of(returned, "expiresAtMs");
      // The displayed status uses the returned record, with precedence revoked, then consumed,
      // then expired, then active. A grant with no integer expiry shows as active. Counting and
      // the active list use the raw record's fields instead.
      if (revoked) returned["status"] = "revoked";
      else if (detail::is_true(returned, "consumed")) returned["status"] = "consumed";
      else if (expiry && *expiry <= now_signed) returned["status"] = "expired";
      else returned["status"] = "active";
    }
    // Every matching grant counts as issued, whatever its state.
    ++issued;
    keep_latest(summary["latestIssuedGrant"], issued_key, returned, issued_at);
    if (is_active) {
      ++active;
      if (!summary["activeGrants"].contains(key)) summary["activeGrants"][key] = returned;
      keep_latest(summary["latestActiveGrant"], active_key, returned, issued_at);
    }
    if (consumed) {
      // Consumed grants are ordered by usedAtMs, or by issuedAtMs when usedAtMs is missing.
      keep_latest(summary["latestConsumedGrant"], consumed_key, returned,
                  detail::int_of(returned, "usedAtMs").value_or(issued_at));
    }
  }
  summary["issuedCount"] = issued;
  summary["activeCount"] = active;
  return summary;
}

json::Json next_step(std::string_view status, const json::Json& definition, const json::Json& approval) {
  // Both step kinds carry this id, so the user interface can retry the same action.
  const std::string key = detail::text_of(definition, "actionId").value_or("endpoint.unknown_action");
  if (status == "requires_step_up") {
    return json::Json{{"kind", "controller_step_up"},
                      {"command", "controller_step_up"},
                      {"pendingAuthType", "controller-step-up"},
                      {"retryActionId", key},
                      {"retryStrategy", "retry_original_action_after_step_up"},
                      {"message", "Complete controller reauthentication, then retry the privileged action."}};
  }
  if (status == "requires_approval") {
    return json::Json{{"kind", "approval"},
                      {"command", "review_approvals"},
                      {"uiSection", "approvals"},
                      {"retryActionId", key},
                      {"retryStrategy", "retry_original_action_after_approval"},
                      {"message", std::string(kApprovalSummary)},
                      {"approvalId", detail::value_or_null(approval, "id")}};
  }
  // Statuses such as grant_issued and denied_by_policy have no next step, so nextStep is JSON
  // null.
  return nullptr;
}

}  // namespace

// This form has no currentTimeMs, token states, organisation policy or store summaries. Later
// evaluation therefore sees those keys as null or empty.
json::Json build_policy_context(const config::Config& config) {
  json::Json context = context_base(config);
  context["source"] = controller_attached(config) ? "controller_config" : "local_default";
  context["fetchMode"] = "config_snapshot";
  return context;
}

json::Json build_policy_context(app::AppState& state) {
  // The configuration is reloaded from its source on each call instead of being read from the
  // application state.
  const config::Config config = config::load_config();
  const bool attached = controller_attached(config);
  const std::uint64_t now = now_ms();
  std::optional<app::TokenCache> device;
  // Only the expiry of the device token is kept, with an empty token text, so no token text
  // reaches the context.
  if (auto cached = cloud::cached_device_access_token(state)) device = app::TokenCache{"", cached->second};
  const auto controller_token = controller::cached_controller_access_token(state);
  const auto step_up = controller::cached_controller_step_up_token(state);
  // The cached policy with the time it was fetched, copied under its lock.
  std::optional<std::pair<json::Json, std::uint64_t>> policy;
  if (const auto cache = state.security_policy_cache.get()) {
    // A cached policy that fails to parse is treated as having no cache. Duplicate keys resolve to
    // the last occurrence.
    if (auto value = json::parse_json(cache->policy_json, json::Duplicates::LastWins)) {
      policy.emplace(std::move(*value), cache->fetched_at_ms);
    }
  }

  json::Json context = context_base(config);
  context["source"] = attached ? "controller_runtime" : "local_runtime";
  context["fetchMode"] = "runtime_cache_and_config";
  context["currentTimeMs"] = now;
  // For example, with no usable cache and an attached controller the source is
  // "controller_config_only".
  context["securityPolicySource"] =
      policy ? "controller_org_policy_cache" : (attached ? "controller_config_only" : "none");
  context["orgSecurityPolicy"] =
      policy ? json::Json{{"cached", true}, {"fetchedAtMs", policy->second}, {"value", policy->first}}
             : json::Json{{"cached", false}, {"fetchedAtMs", nullptr}, {"value", nullptr}};
  context["cloudToken"] = step_up_cache_json(device, now, kAccessTokenStateMarginMs);
  context["controllerToken"] = step_up_cache_json(controller_token, now, kAccessTokenStateMarginMs);
  // The step-up token becomes invalid 10 seconds before expiry, and access tokens 30 seconds
  // before.
  context["stepUpToken"] = step_up_cache_json(step_up, now, kStepUpStateMarginMs);
  // Both summaries use the same now as the token states, so every time check in the context
  // agrees.
  context["approvalQueue"] = approval_summary(config, now);
  context["grantStore"] = grant_summary(config, now);
  return context;
}

json::Json evaluate_trusted_controller_policy(const json::Json& definition, const json::Json& context_in) {
  // Without an object stub nothing is evaluated, and the definition is returned without the
  // decision keys that resolution reads.
  if (!definition.is_object() || !definition.contains("policyStub") || !definition["policyStub"].is_object()) {
    return definition;
  }
  // A non-object context is read as empty. Every lookup then falls back: not attached, fetchMode
  // config_snapshot, and no approvals.
  const json::Json context = context_in.is_object() ? context_in : json::Json::object();
  json::Json out = definition;
  json::Json& stub = out["policyStub"];
  const std::string action_id = detail::text_of(definition, "actionId").value_or(std::string());

  // With no cached policy the value is null. member returns null for a non-object, so the stub
  // keeps its own setting.
  const json::Json policy_value = detail::value_or_null(detail::object_or_empty(context, "orgSecurityPolicy"), "value");
  const auto* org_rule = detail::member(policy_value, "requireTrustedControllerForTaskExecution");
  const bool org_applied = org_rule && org_rule->is_boolean();
  // The organisation rule overrides the stub only when it is a JSON boolean.
  if (org_applied) stub["trustedControllerRequired"] = *org_rule;

  const bool required = detail::bool_or(stub, "trustedControllerRequired", false);
  const bool attached = detail::bool_or(context, "controllerAttached", false);
  stub["decisionSource"] = org_applied ? "controller_org_policy_snapshot"
                                       : (attached ? "controller_config_stub" : "local_default_stub");
  stub["controllerAttached"] = attached;
  stub["policyFetchMode"] = detail::text_of(context, "fetchMode").value_or("config_snapshot");
  // These keys are copied into the stub, with null for any the context lacks. orgSecurityPolicy
  // itself is not copied.
  for (const char* key : {"orgId", "orgRole", "effectivePlan", "planModelAligned", "cloudToken", "controllerToken",
                          "stepUpToken"}) {
    stub[key] = detail::value_or_null(context, key);
  }
  // For example, a required trusted controller without an attached controller gives deny, and
  // trustedControllerSatisfied is false.
  stub["decision"] = (!required || attached) ? "allow" : "deny";
  stub["trustedControllerSatisfied"] = !required || attached;
  // Reads the valid flag of the token state just copied into the stub.
  stub["stepUpSatisfied"] = !detail::is_true(stub, "stepUpRequired") ||
                            detail::bool_or(detail::object_or_empty(stub, "stepUpToken"), "valid", false);

  const json::Json queue = detail::object_or_empty(context, "approvalQueue");
  const json::Json active = detail::object_or_empty(queue, "activeApprovals");
  const json::Json pending = detail::object_or_empty(queue, "pendingApprovals");
  // Approvals are keyed by their actionKey, with an empty key when it is missing. A definition
  // without actionId therefore matches only approvals recorded without an action key.
  stub["approvalSatisfied"] = !detail::is_true(stub, "approvalRequired") || active.contains(action_id);
  // An active approval takes precedence over a pending one for the same action.
  stub["approvalRecord"] = active.contains(action_id)    ? active[action_id]
                           : pending.contains(action_id) ? pending[action_id]
                                                         : json::Json(nullptr);
  return out;
}

json::Json resolve_privileged_authorization(const json::Json& definition, const std::optional<json::Json>& grant_in,
                                            const std::optional<json::Json>& approval_in) {
  // A definition without a stub resolves as allow with nothing required, which gives grant_issued.
  const json::Json stub = detail::object_or_empty(definition, "policyStub");
  const std::string decision = detail::text_of(stub, "decision").value_or("allow");
  const bool enforced = detail::bool_or(stub, "enforced", false);
  const bool approval_required = detail::bool_or(stub, "approvalRequired", false);
  // An absent satisfied flag defaults to not required. A required item with no flag therefore
  // counts as unsatisfied.
  const bool approval_satisfied = detail::bool_or(stub, "approvalSatisfied", !approval_required);
  const bool step_up_required = detail::bool_or(stub, "stepUpRequired", false);
  const bool step_up_satisfied = detail::bool_or(stub, "stepUpSatisfied", !step_up_required);
  const bool grant_required = detail::bool_or(stub, "grantRequired", false);

  // The checks apply in order: deny first, then approval, then step-up. When enforced is false
  // only deny blocks. For example, a required but unsatisfied approval then still gives
  // grant_issued, and its status becomes stub_not_enforced.
  std::string status = "grant_issued";
  if (decision == "deny") status = "denied_by_policy";
  else if (enforced && approval_required && !approval_satisfied) status = "requires_approval";
  else if (enforced && step_up_required && !step_up_satisfied) status = "requires_step_up";

  // A supplied record wins over the stub's, even when it holds JSON null.
  const json::Json approval = approval_in ? *approval_in : detail::value_or_null(stub, "approvalRecord");
  const json::Json grant = grant_in ? *grant_in : json::Json(nullptr);
  const json::Json token = detail::object_or_empty(stub, "stepUpToken");

  // The empty string marks a requirement that is enforced and unsatisfied. It is replaced below
  // with a wording specific to approval or step-up.
  const auto status_of = [&](bool required, bool satisfied, const char* ok_text) -> std::string {
    if (!required) return "not_required";
    if (satisfied) return ok_text;
    return enforced ? "" : "stub_not_enforced";
  };
  std::string approval_status = status_of(approval_required, approval_satisfied, "approved_active");
  if (approval_status.empty()) approval_status = "pending";
  std::string step_up_status = status_of(step_up_required, step_up_satisfied, "satisfied_cached");
  if (step_up_status.empty()) step_up_status = "required";

  json::Json approval_section{
      {"required", approval_required},
      {"mode", detail::value_or_null(definition, "approvalMode")},
      {"enforced", enforced},
      {"status", approval_status},
      {"requestId", detail::value_or_null(approval, "id")},
  };
  for (const char* key : {"recordFile", "queueDir", "requestedAtMs", "approvedAtMs", "expiresAtMs"}) {
    approval_section[key] = detail::value_or_null(approval, key);
  }

  // With no grant, grant is null and every read falls back. issued follows the status, and
  // tokenIssued follows whether step-up is satisfied.
  const auto grant_bool = [&](const char* key, bool fallback) { return detail::bool_or(grant, key, fallback); };
  json::Json grant_section{
      {"required", grant_required},
      {"enforced", enforced},
      {"issued", grant_bool("issued", status == "grant_issued")},
      {"model", detail::present_or(grant, "model", "jit_stub")},
      {"actionScoped", detail::present_or(grant, "actionScoped", true)},
      {"reusable", detail::present_or(grant, "reusable", false)},
      {"tokenIssued", grant_bool("tokenIssued", step_up_satisfied)},
      {"backingStepUpSatisfied", grant_bool("backingStepUpSatisfied", step_up_satisfied)},
      {"ttlSeconds", detail::present_or(grant, "ttlSeconds", detail::present_or(definition, "timeoutSeconds", 120))},
      {"consumed", detail::present_or(grant, "consumed", false)},
  };
  // Keys the grant lacks are written as null, so the section always has the same shape.
  for (const char* key : {"grantId", "approvalId", "issuedAtMs", "expiresAtMs", "usedAtMs", "source",
                          "grantTokenHash", "recordFile", "grantsDir"}) {
    grant_section[key] = detail::value_or_null(grant, key);
  }

  return json::Json{
      {"status", status},
      {"nextStep", next_step(status, definition, approval)},
      {"policy",
       {{"decision", decision},
        {"decisionSource", detail::value_or_null(stub, "decisionSource")},
        {"enforced", enforced},
        {"trustedControllerRequired", detail::bool_or(stub, "trustedControllerRequired", false)},
        {"trustedControllerSatisfied", detail::bool_or(stub, "trustedControllerSatisfied", false)}}},
      {"approval", std::move(approval_section)},
      {"stepUp",
       {{"required", step_up_required},
        {"enforced", enforced},
        {"status", step_up_status},
        {"method", "policy_defined"},
        {"cachedTokenValid", detail::bool_or(token, "valid", false)},
        {"cachedTokenExpiresAtMs", detail::value_or_null(token, "expiresAtMs")},
        {"initiationCommand", step_up_required ? json::Json("controller_step_up") : json::Json(nullptr)}}},
      {"grant", std::move(grant_section)},
  };
}

}  // namespace korvanel::endpoint
