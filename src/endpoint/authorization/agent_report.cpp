/*
 * Assembles the endpoint agent report and, inside it, the capability manifest from three JSON
 * inputs: the runtime status, the privileged execution status and a policy context. The report
 * reads the install-health, launch and endpointAgent sections, then builds a policy context from
 * the live state or, without one, from the configuration loaded from disk. The manifest maps each
 * supported verb to an action key and evaluates that key's definition against the context, and the
 * report's audit section then gathers event types and required fields from those evaluated
 * definitions. Most report fields take the endpointAgent section's own value when it is present
 * and a fixed default otherwise.
 */
#include "endpoint/authorization/agent_report.hpp"

#include <vector>

#include "config/config.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/authorization/json_read.hpp"
#include "endpoint/authorization/policy.hpp"
#include "model/command_args.hpp"

namespace korvanel::endpoint {
namespace {

using detail::member;
using detail::object_or_empty;
using detail::present_or;

// Appends each text not yet in `out`.
void add_distinct(json::Json& out, const std::string& text) {
  // A linear scan keeps first-seen order and drops repeats, so adding "a", "b" and then "a" leaves
  // ["a","b"]; each call costs one pass over `out`.
  for (const auto& existing : out) {
    if (existing == text) return;
  }
  out.push_back(text);
}

// The first of EA's member and the launch object's member that is present.
json::Json agent_or_launch(const json::Json& agent, std::string_view key, const json::Json& launch_child,
                           std::string_view launch_key, json::Json fallback) {
  // The agent section's own value wins. Only when `member` finds no such key there does the launch
  // child's member, or failing that the fallback, apply. For example, an agent without
  // serviceHostRunning and a host of {"running":true} gives true.
  if (const auto* m = member(agent, key)) return *m;
  return present_or(launch_child, launch_key, std::move(fallback));
}

// Stands in for installPlan when the agent section has none: no source ready, privilege required,
// and empty blocker and step lists.
json::Json default_install_plan() {
  json::Json plan{
      {"strategy", "promote_desktop_bundle_to_endpoint_agent"},
      {"requiresPrivilege", true},
      {"sourceReady", false},
      {"startAfterInstallDefault", true},
      {"blockedBy", json::Json::array()},
      {"steps", json::Json::array()},
  };
  // These nine keys are set to null so the default plan always carries them, even though nothing
  // is known about paths or promotion yet.
  for (const char* key : {"sourceExecutable", "sourceSessionHelper", "targetInstallRoot", "targetServiceHostBinary",
                          "targetSessionHelperBinary", "serviceName", "serviceDisplayName", "serviceDescription",
                          "lastPromotionStatus"}) {
    plan[key] = nullptr;
  }
  return plan;
}

// Stands in for artifacts when the agent section has none; all seven keys are present and null.
json::Json default_artifacts() {
  json::Json artifacts = json::Json::object();
  for (const char* key : {"desktopBundleRoot", "desktopBundleExecutable", "desktopBundleSessionHelper",
                          "targetInstallRoot", "targetServiceHostBinary", "targetSessionHelperBinary", "serviceName"}) {
    artifacts[key] = nullptr;
  }
  return artifacts;
}

}  // namespace

// Forwards to the model's verb mapping, so the manifest and command handling share one table of
// keys.
Result<std::string> endpoint_agent_action_key(std::string_view verb) { return model::endpoint_action_key(verb); }

// A definition without auditSchema yields nullopt; otherwise the result is whatever text_of gives
// for eventType.
std::optional<std::string> read_audit_event_type(const json::Json& definition) {
  const auto* schema = member(definition, "auditSchema");
  if (!schema) return std::nullopt;
  return detail::text_of(*schema, "eventType");
}

json::Json build_capability_manifest(const json::Json& supported_actions, const json::Json& policy_context) {
  json::Json definitions = json::Json::array();
  json::Json scopes = json::Json::array();
  // A non-array supported list yields empty definitions and scopes rather than an error.
  // Non-string entries and verbs with no action key are skipped silently.
  if (supported_actions.is_array()) {
    for (const auto& name : supported_actions) {
      if (!name.is_string()) continue;
      auto key = endpoint_agent_action_key(name.get<std::string>());
      if (!key) continue;
      // The listed definition is the evaluated one, not the raw definition, so allowedScopes and
      // the audit schema reflect the current policy context.
      json::Json evaluated = evaluate_trusted_controller_policy(endpoint_action_definition(*key), policy_context);
      // Scopes from every definition are merged without repeats, in the order the actions are
      // listed.
      if (const auto* allowed = member(evaluated, "allowedScopes"); allowed && allowed->is_array()) {
        for (const auto& scope : *allowed) {
          if (scope.is_string()) add_distinct(scopes, scope.get<std::string>());
        }
      }
      definitions.push_back(std::move(evaluated));
    }
  }
  // A missing approvalQueue or grantStore becomes an empty object, so every copy below falls back
  // to its default.
  const json::Json queue = object_or_empty(policy_context, "approvalQueue");
  const json::Json grants = object_or_empty(policy_context, "grantStore");
  // Both an absent member and an explicit null take the fallback, so a null pendingCount is
  // reported as 0.
  const auto copy = [](const json::Json& from, const char* key, json::Json fallback) {
    const auto* m = member(from, key);
    return m && !m->is_null() ? *m : std::move(fallback);
  };
  json::Json stores{
      {"approvals",
       {{"model", "local_privileged_approval_queue"},
        {"queueDir", copy(queue, "queueDir", nullptr)},
        {"pendingCount", copy(queue, "pendingCount", 0)},
        {"activeCount", copy(queue, "activeCount", 0)},
        {"latestPendingApproval", copy(queue, "latestPendingApproval", nullptr)},
        {"latestActiveApproval", copy(queue, "latestActiveApproval", nullptr)}}},
      {"grants",
       {{"model", "local_privileged_grant_store"},
        {"grantsDir", copy(grants, "grantsDir", nullptr)},
        {"issuedCount", copy(grants, "issuedCount", 0)},
        {"activeCount", copy(grants, "activeCount", 0)},
        {"latestIssuedGrant", copy(grants, "latestIssuedGrant", nullptr)},
        {"latestActiveGrant", copy(grants, "latestActiveGrant", nullptr)},
        {"latestConsumedGrant", copy(grants, "latestConsumedGrant", nullptr)}}},
  };
  // Only requiredScopes and actionDefinitions are computed; the families, domains, trust classes
  // and response shapes are fixed. The policy context is echoed whole.
  return json::Json{
      {"resourceType", "endpoint"},
      {"capabilityFamilies",
       {"endpoint.observe", "endpoint.operate", "endpoint.admin", "workspace.use", "workspace.manage",
        "remote_desktop.use", "remote_desktop.admin", "fleet.manage", "task.create", "task.approve",
        "privileged.execute", "privileged.approve", "privileged.break_glass"}},
      {"domains",
       {{"platform",
         {"task.create", "task.approve", "privileged.execute", "privileged.approve", "privileged.break_glass",
          "fleet.manage"}},
        {"endpointOperations",
         {"endpoint.observe", "endpoint.operate", "endpoint.admin", "remote_desktop.use", "remote_desktop.admin"}},
        {"workspaceOperations", {"workspace.use", "workspace.manage"}}}},
      {"trustClasses", {"standard", "privileged", "break_glass"}},
      {"requiredScopes", std::move(scopes)},
      {"actionDefinitions", std::move(definitions)},
      {"responseShapes",
       {"requires_step_up", "requires_approval", "step_up_pending", "grant_issued", "denied_by_policy"}},
      {"stores", std::move(stores)},
      {"policyEngine", "stub"},
      {"policyContext", policy_context},
  };
}

json::Json build_endpoint_agent_report(const json::Json& runtime_status, const json::Json& privileged_status,
                                       app::AppState* state) {
  const json::Json health = object_or_empty(runtime_status, "installHealth");
  const json::Json launch = object_or_empty(runtime_status, "launch");
  const json::Json service = object_or_empty(launch, "service");
  const json::Json host = object_or_empty(launch, "serviceHostRuntime");
  const json::Json helper = object_or_empty(launch, "sessionHelper");
  const json::Json agent = object_or_empty(runtime_status, "endpointAgent");
  // supportedActions is used only when it is an array; any other value gives the manifest an empty
  // list.
  const json::Json* supported_member = member(agent, "supportedActions");
  const json::Json supported =
      supported_member && supported_member->is_array() ? *supported_member : json::Json::array();

  // With a state the context is built from it; with null the configuration is loaded from disk on
  // every call.
  const json::Json context = state ? build_policy_context(*state) : build_policy_context(config::load_config());
  json::Json manifest = build_capability_manifest(supported, context);

  json::Json event_types = json::Json::array();
  json::Json required_fields = json::Json::array();
  // The manifest always holds an actionDefinitions array, so this loop walks the evaluated
  // definitions, possibly none.
  for (const auto& definition : manifest["actionDefinitions"]) {
    if (auto type = read_audit_event_type(definition)) add_distinct(event_types, *type);
    const json::Json schema = object_or_empty(definition, "auditSchema");
    if (const auto* fields = member(schema, "requiredFields"); fields && fields->is_array()) {
      for (const auto& field : *fields) {
        if (field.is_string()) add_distinct(required_fields, field.get<std::string>());
      }
    }
  }
  const json::Json queue = object_or_empty(context, "approvalQueue");
  const json::Json grants = object_or_empty(context, "grantStore");
  // Each privileged-status field is reported as null when it is absent.
  const auto pe = [&](const char* key) { return present_or(privileged_status, key, nullptr); };
  // localReceiptsAvailable below is true only when receiptsDir exists and is not null.
  const auto* receipts_dir = member(privileged_status, "receiptsDir");
  json::Json audit{
      {"resourceType", "endpoint"},
      {"model", "privileged_action_receipts"},
      {"eventTypes", std::move(event_types)},
      {"flowEventTypes",
       {"privileged_action_requested", "privileged_action_policy_evaluated", "privileged_action_step_up_passed",
        "privileged_action_approved", "privileged_action_denied", "privileged_action_started",
        "privileged_action_completed", "privileged_action_failed", "privileged_action_rolled_back"}},
      {"requiredFields", std::move(required_fields)},
      {"receiptsDir", pe("receiptsDir")},
      {"latestReceiptFile", pe("latestReceiptFile")},
      {"latestReceiptAt", pe("latestReceiptAt")},
      {"receiptCount", present_or(privileged_status, "receiptCount", 0)},
      {"localReceiptsAvailable", receipts_dir && !receipts_dir->is_null()},
      {"approvalQueueDir", present_or(queue, "queueDir", nullptr)},
      {"pendingApprovalCount", present_or(queue, "pendingCount", 0)},
      {"activeApprovalCount", present_or(queue, "activeCount", 0)},
      {"latestPendingApproval", present_or(queue, "latestPendingApproval", nullptr)},
      {"latestActiveApproval", present_or(queue, "latestActiveApproval", nullptr)},
      {"grantsDir", present_or(grants, "grantsDir", nullptr)},
      {"issuedGrantCount", present_or(grants, "issuedCount", 0)},
      {"activeGrantCount", present_or(grants, "activeCount", 0)},
      {"latestIssuedGrant", present_or(grants, "latestIssuedGrant", nullptr)},
      {"latestActiveGrant", present_or(grants, "latestActiveGrant", nullptr)},
      {"latestConsumedGrant", present_or(grants, "latestConsumedGrant", nullptr)},
  };
  // The agent section's field when it is present, else the given default; the lambda moves the
  // default in and out.
  const auto ea = [&](const char* key, json::Json fallback) { return present_or(agent, key, std::move(fallback)); };
  // supportedActions here is the agent's raw value, while the manifest above used an empty array
  // when that value was not an array.
  return json::Json{
      {"installKind", present_or(health, "installKind", nullptr)},
      {"installHealthStatus", present_or(health, "status", nullptr)},
      {"installHealthProfile", present_or(health, "profile", nullptr)},
      {"targetKind", ea("targetKind", "endpoint_agent")},
      {"installStatus", ea("installStatus", "desktop_bundle_only")},
      {"canonicalRuntime", ea("canonicalRuntime", false)},
      {"interactiveRuntime", ea("interactiveRuntime", false)},
      {"serviceHostPresent", agent_or_launch(agent, "serviceHostPresent", host, "present", false)},
      {"serviceHostRunning", agent_or_launch(agent, "serviceHostRunning", host, "running", false)},
      {"serviceInstalled", present_or(service, "present", false)},
      {"serviceState", present_or(service, "state", nullptr)},
      {"sessionHelperRunning", agent_or_launch(agent, "sessionHelperRunning", helper, "running", false)},
      {"sessionHelperReady", agent_or_launch(agent, "sessionHelperReady", helper, "ready", false)},
      {"desktopBundleInterim", ea("desktopBundleInterim", true)},
      {"recommendedAction", ea("recommendedAction", nullptr)},
      {"supportedActions", ea("supportedActions", json::Json::array())},
      {"authorization", std::move(manifest)},
      {"audit", std::move(audit)},
      {"actionBlockers", ea("actionBlockers", json::Json::object())},
      {"health", ea("health", json::Json{{"status", "unknown"},
                                         {"required", json::Json::array()},
                                         {"missingRequired", json::Json::array()}})},
      {"artifacts", ea("artifacts", default_artifacts())},
      {"promotionStatus", ea("promotionStatus", json::Json{{"present", false}})},
      {"installPlan", ea("installPlan", default_install_plan())},
      {"nextStep", ea("nextStep", nullptr)},
      {"blockedBy", ea("blockedBy", json::Json::array())},
      {"notes", ea("notes", json::Json::array())},
  };
}

}  // namespace korvanel::endpoint
