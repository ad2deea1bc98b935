/*
 * Turns the outcome of a privileged action, together with an optional authorization record, into
 * one flat result object. build_privileged_action_result evaluates the outcome's action definition
 * against the authorization's policyContext, resolves the grant and approval request into a
 * resolution with its nextStep, and lifts other fields from the outcome or from its inner result.
 * The two blocked-result helpers build an outcome that is not ok and carries an error code, then
 * pass it through the same builder, so blocked and executed actions share one shape.
 */
#include "endpoint/authorization/action_results.hpp"

#include <string>

#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/json_read.hpp"
#include "endpoint/authorization/policy.hpp"

namespace korvanel::endpoint {
namespace {

using detail::member;
using detail::value_or_null;

// The outcome's member when present and not null, else the inner result's.
json::Json first_of(const json::Json& outcome, const json::Json& inner, const char* key) {
  // A member that is present but null falls through, so an explicit null in the outcome does not
  // hide the inner result's value.
  if (const auto* m = member(outcome, key); m && !m->is_null()) return *m;
  return value_or_null(inner, key);
}

std::optional<json::Json> as_optional(json::Json value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

json::Json blocked_outcome(std::string_view action_key, json::Json definition, std::string_view code,
                           std::string_view message) {
  const json::Json trust = detail::present_or(definition, "trustClass", "privileged");
  return json::Json{
      {"ok", false},
      {"actionKey", std::string(action_key)},
      {"trustClass", trust},
      {"actionDefinition", std::move(definition)},
      {"result", {{"ok", false}, {"errorCode", std::string(code)}, {"message", std::string(message)}}},
  };
}

// The definition with its stub marked enforced (and more), when it has one.
json::Json enforced_copy(const json::Json& definition) {
  json::Json copy = definition;
  // A definition without an object policyStub comes back as an unchanged copy.
  if (copy.is_object() && copy.contains("policyStub") && copy["policyStub"].is_object()) {
    copy["policyStub"]["enforced"] = true;
  }
  return copy;
}

}  // namespace

json::Json build_privileged_action_result(const json::Json& outcome, const std::optional<json::Json>& authorization) {
  const json::Json inner = value_or_null(outcome, "result");
  const json::Json context = authorization ? value_or_null(*authorization, "policyContext") : json::Json(nullptr);
  const json::Json inner_context = value_or_null(inner, "context");

  bool ok = true;
  // A false in the outcome wins; otherwise the inner boolean ok decides; otherwise the result is
  // true. An outcome ok of true with an inner ok of false gives false, and ok values that are not
  // booleans are ignored.
  if (const auto* o = member(outcome, "ok"); o && o->is_boolean() && !o->get<bool>()) ok = false;
  else if (const auto* i = member(inner, "ok"); i && i->is_boolean()) ok = i->get<bool>();

  json::Json evaluated = nullptr;
  json::Json resolution = nullptr;
  // Without a definition, evaluated stays null and is passed to the resolution as null.
  if (const auto* definition = member(outcome, "actionDefinition"); definition && !definition->is_null()) {
    evaluated = evaluate_trusted_controller_policy(*definition, context);
  }
  // grant and approvalRequest are read from the outcome first, then from the inner result; a null
  // value becomes nullopt.
  resolution = resolve_privileged_authorization(evaluated, as_optional(first_of(outcome, inner, "grant")),
                                                as_optional(first_of(outcome, inner, "approvalRequest")));
  // binPath and promotion come from the inner result itself, else from its context object.
  const auto inner_or_context = [&](const char* key) {
    if (const auto* m = member(inner, key); m && !m->is_null()) return *m;
    return value_or_null(inner_context, key);
  };
  // The message uses the reverse order of first_of: the inner result's message comes before the
  // outcome's.
  json::Json message = value_or_null(inner, "message");
  if (message.is_null()) message = value_or_null(outcome, "message");
  json::Json next = value_or_null(resolution, "nextStep");
  return json::Json{
      {"ok", ok},
      {"actionKey", value_or_null(outcome, "actionKey")},
      {"trustClass", value_or_null(outcome, "trustClass")},
      {"actionDefinition", std::move(evaluated)},
      {"resolution", std::move(resolution)},
      {"nextStep", std::move(next)},
      {"executionPath", first_of(outcome, inner, "executionPath")},
      {"receiptFile", value_or_null(outcome, "receiptFile")},
      {"message", std::move(message)},
      {"serviceName", value_or_null(inner, "name")},
      {"serviceState", value_or_null(inner, "state")},
      {"binPath", inner_or_context("binPath")},
      {"promotion", inner_or_context("promotion")},
  };
}

json::Json step_up_required_result(std::string_view action_key, const json::Json& definition,
                                   const std::optional<json::Json>& authorization) {
  return build_privileged_action_result(
      blocked_outcome(action_key, enforced_copy(definition), "step_up_required", kStepUpRequiredMessage), authorization);
}

json::Json approval_blocked_result(std::string_view action_key, const json::Json& definition,
                                   const json::Json& approval_record, const std::optional<json::Json>& authorization) {
  json::Json changed = enforced_copy(definition);
  // The approval fields are added only when the stub is an object.
  if (changed.is_object() && changed.contains("policyStub") && changed["policyStub"].is_object()) {
    changed["policyStub"]["approvalSatisfied"] = false;
    changed["policyStub"]["approvalRecord"] = approval_record;
  }
  json::Json outcome = blocked_outcome(action_key, std::move(changed), "approval_required", kApprovalSummary);
  // Setting the record on the outcome lets first_of pass it to the resolution as the approval
  // request.
  outcome["approvalRequest"] = approval_record;
  return build_privileged_action_result(outcome, authorization);
}

std::optional<json::Json> find_action_definition(const std::optional<json::Json>& authorization,
                                                 std::string_view action_key) {
  // Only the actionId member is compared, exactly as text, and the first definition that matches
  // is returned.
  if (!authorization) return std::nullopt;
  const auto* definitions = member(*authorization, "actionDefinitions");
  if (!definitions || !definitions->is_array()) return std::nullopt;
  for (const auto& definition : *definitions) {
    const auto id = detail::text_of(definition, "actionId");
    if (id && *id == action_key) return definition;
  }
  return std::nullopt;
}

json::Json resolution_next_step(const json::Json& value) {
  // The inner read is applied to the result of the outer read, so a value with no resolution
  // member still goes through both lookups.
  return value_or_null(value_or_null(value, "resolution"), "nextStep");
}

}  // namespace korvanel::endpoint
