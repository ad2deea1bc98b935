/*
 * Turns a privileged endpoint action request, named by catalogue key or by agent verb, into one
 * JSON answer. `observe` reads runtime and broker status and builds the agent report. The entry
 * points refuse what the report's `supportedActions` does not offer, and `apply_gates` refuses an
 * action whose policy stub still needs an approval or a step-up. Whatever passes goes to
 * `perform_privileged_endpoint_action`, and `run_and_report` rebuilds the report from the status
 * read afterwards. The command-line path takes no application state, issues no grant and runs only
 * service actions.
 */
#include "endpoint/authorization/endpoint_actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/runtime_asio.hpp"
#include "config/config.hpp"
#include "controller/identity.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/authorization/action_results.hpp"
#include "endpoint/authorization/agent_report.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/grants.hpp"
#include "endpoint/authorization/json_read.hpp"
#include "endpoint/authorization/policy.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/privileged_execution.hpp"
#include "endpoint/runtime_status.hpp"
#include "updates/install.hpp"

namespace korvanel::endpoint {
namespace {

using detail::member;
using detail::value_or_null;

// Used as the response's member name, and in `run_and_report` to decide whether the executor's own
// `actionKey` replaces the requested one.
constexpr std::string_view kActionKeyMember = "actionKey";
constexpr std::string_view kActionMember = "action";

// These four keys go to the service executor; every other catalogue key goes to the install repair
// in `perform_privileged_endpoint_action`.
bool is_service_action(std::string_view key) {
  return key == kActionInstallService || key == kActionRemoveService || key == kActionStartService ||
         key == kActionStopService;
}

// Linear search of the catalogue keys; a key outside it can have no grant issued or executor
// chosen.
bool is_catalogue_action(std::string_view key) {
  return std::find(kPrivilegedActionKeys.begin(), kPrivilegedActionKeys.end(), key) != kPrivilegedActionKeys.end();
}

// What one decision is made on: the runtime status, the broker status and
// the report built from both.
struct Observed {
  json::Json runtime;
  json::Json broker;
  // Stays null until `observe` builds it from the other two members, since the report depends on
  // both.
  json::Json report;
};

// A runtime status failure fails the whole request, while the broker status has no failure path
// here. `state` is null on the command-line path.
Result<Observed> observe(app::AppState* state) {
  auto runtime = get_endpoint_runtime_status();
  if (!runtime) return fail(runtime.error());
  Observed out{std::move(*runtime), get_privileged_execution_status(), nullptr};
  out.report = build_endpoint_agent_report(out.runtime, out.broker, state);
  return out;
}

// `agent` gets the whole report, and `authorization` and `audit` are lifted out of it.
// `action_result`, `next_step` and `supported_actions` stay unset, so `to_json` omits them until a
// caller fills them.
EndpointActionResponse respond(std::string_view member_name, std::string action, const json::Json& report,
                               json::Json broker, json::Json runtime, json::Json result) {
  EndpointActionResponse r;
  r.action_member = std::string(member_name);
  r.action = std::move(action);
  r.agent = report;
  r.authorization = value_or_null(report, "authorization");
  r.audit = value_or_null(report, "audit");
  r.privileged_execution = std::move(broker);
  r.endpoint_runtime = std::move(runtime);
  r.result = std::move(result);
  return r;
}

// Every refusal shares this shape: `ok` false, a machine code and a message for the user.
json::Json refusal(std::string_view code, std::string_view message) {
  return json::Json{{"ok", false}, {"errorCode", std::string(code)}, {"message", std::string(message)}};
}

// A missing or non-array `supportedActions` counts as an empty list, so every action is then
// refused as not supported.
json::Json supported_verbs(const json::Json& report) {
  const auto* supported = member(report, "supportedActions");
  return supported && supported->is_array() ? *supported : json::Json::array();
}

// The answer of a gate that stops `key`, when one does. Only JSON true
// counts as true; a missing satisfaction flag counts as satisfied only
// when nothing is required.
Result<std::optional<EndpointActionResponse>> apply_gates(std::string_view member_name, const std::string& action,
                                                          const std::string& key, const Observed& seen) {
  const std::optional<json::Json> authorization = value_or_null(seen.report, "authorization");
  // An action with no definition in the report's authorization passes every gate here. The
  // execution step still checks the catalogue and the policy decision.
  const auto definition = find_action_definition(authorization, key);
  if (!definition) return std::optional<EndpointActionResponse>();
  const json::Json stub = detail::object_or_empty(*definition, "policyStub");
  // Example: `approvalRequired` true with `approvalSatisfied` missing keeps the gate closed;
  // `approvalRequired` false opens it whatever the satisfaction flag says.
  const bool approval_open = !detail::is_true(stub, "approvalRequired") || detail::is_true(stub, "approvalSatisfied");
  const bool step_up_open = !detail::is_true(stub, "stepUpRequired") || detail::is_true(stub, "stepUpSatisfied");
  json::Json action_result;
  json::Json result;
  // Approval is checked first, so when both gates are closed the answer is `approval_required`.
  // Step-up is reported only once approval is open.
  if (!approval_open) {
    // Each closed approval gate creates a new approval request. Failing to create it is an error,
    // not a refusal answer.
    auto approval = create_privileged_approval_request(key, *definition);
    if (!approval) return fail(approval.error());
    action_result = approval_blocked_result(key, *definition, *approval, authorization);
    result = refusal("approval_required", kApprovalSummary);
  } else if (!step_up_open) {
    action_result = step_up_required_result(key, *definition, authorization);
    result = refusal("step_up_required", kStepUpRequiredMessage);
  } else {
    // Both gates open: an empty optional tells the caller to run the action.
    return std::optional<EndpointActionResponse>();
  }
  auto r = respond(member_name, action, seen.report, seen.broker, seen.runtime, std::move(result));
  // The next step comes from the gate's action result, so the interface knows whether to seek
  // approval or a step-up.
  r.next_step = resolution_next_step(action_result);
  r.action_result = std::move(action_result);
  return std::optional<EndpointActionResponse>(std::move(r));
}

// Runs the action and answers with the report rebuilt afterwards. A status
// that cannot be read after the action leaves `endpointRuntime` null: the
// action ran, and failing now would invite running it again.
Result<json::Json> run_and_report(const app::AppHandle& app, std::string_view member_name, std::string action,
                                  const PrivilegedActionFields& fields) {
  auto outcome = perform_privileged_endpoint_action(app, fields);
  if (!outcome) return fail(outcome.error());
  // The policy is refreshed after the action and before the report is rebuilt, so the answer's
  // authorization reflects the current policy.
  if (app.state) controller::fetch_org_security_policy(*app.state);
  auto runtime = get_endpoint_runtime_status();
  const json::Json runtime_after = runtime ? std::move(*runtime) : json::Json(nullptr);
  // The broker status comes from the executor's outcome, not from a fresh read.
  const json::Json broker = value_or_null(*outcome, "brokerStatus");
  const json::Json report = build_endpoint_agent_report(runtime_after, broker, app.state.get());
  if (member_name == kActionKeyMember) {
    // Only key-named calls take the executor's `actionKey` when it is text; verb-named calls keep
    // the verb the caller gave.
    if (auto key = detail::text_of(*outcome, "actionKey")) action = *key;
  }
  auto r = respond(member_name, std::move(action), report, broker, runtime_after, *outcome);
  // Built against the rebuilt report's authorization, so `next_step` reflects the state after the
  // action.
  json::Json action_result = build_privileged_action_result(*outcome, value_or_null(report, "authorization"));
  r.next_step = resolution_next_step(action_result);
  r.action_result = std::move(action_result);
  return r.to_json();
}

// Copies only the options the executor and the install repair read; the action key comes from the
// caller.
PrivilegedActionFields fields_of(std::string key, const model::EndpointActionOptions& options) {
  PrivilegedActionFields fields;
  fields.action_key = std::move(key);
  fields.inputs.service_name = options.service_name;
  fields.inputs.display_name = options.display_name;
  fields.inputs.description = options.description;
  fields.inputs.start_after_install = options.start_after_install;
  fields.inputs.executable_path = options.executable_path;
  fields.force = options.force;
  return fields;
}

// The install's target binary when no executable path was given.
void default_install_path(std::string_view verb, const json::Json& runtime, PrivilegedActionFields& fields) {
  // Only the `install` verb without a given path is filled in, from
  // `endpointAgent.artifacts.targetServiceHostBinary` in the runtime status. If that is missing,
  // the path stays unset.
  if (verb != "install" || fields.inputs.executable_path) return;
  const json::Json artifacts =
      detail::object_or_empty(detail::object_or_empty(runtime, "endpointAgent"), "artifacts");
  fields.inputs.executable_path = detail::text_of(artifacts, "targetServiceHostBinary");
}

}  // namespace

// The action member's key is chosen at run time, for example `{"actionKey": "<key>"}` or
// `{"action": "install"}`. The optional members appear only when set.
json::Json EndpointActionResponse::to_json() const {
  json::Json out{
      {action_member, action},
      {"agent", agent},
      {"authorization", authorization},
      {"audit", audit},
      {"privilegedExecution", privileged_execution},
      {"endpointRuntime", endpoint_runtime},
      {"result", result},
  };
  if (action_result) out["actionResult"] = *action_result;
  if (next_step) out["nextStep"] = *next_step;
  if (supported_actions) out["supportedActions"] = *supported_actions;
  return out;
}

// The order matters: catalogue check, policy decision, grant, then execution. A denied or unknown
// action therefore never consumes an approval or issues a grant.
Result<json::Json> perform_privileged_endpoint_action(const app::AppHandle& app, const PrivilegedActionFields& fields) {
  const std::string& key = fields.action_key;
  // Before anything is issued or consumed: nothing could run it.
  if (!is_catalogue_action(key)) return fail(fmt::format("Unsupported privileged endpoint action: {}", key));
  app::AppState* state = app.state.get();
  // Without application state, the policy context is built from the configuration on disk.
  const json::Json context = state ? build_policy_context(*state) : build_policy_context(config::load_config());
  // Evaluated against the catalogue definition of the key, not the definition in the agent report.
  const json::Json evaluated = evaluate_trusted_controller_policy(endpoint_action_definition(key), context);
  const json::Json stub = detail::object_or_empty(evaluated, "policyStub");
  // Only the exact text `deny` refuses; a missing decision lets the action continue.
  if (detail::text_of(stub, "decision") == std::optional<std::string>("deny")) {
    return fail(std::string(kTrustedControllerRequired));
  }

  GrantOutcome grant = issue_privileged_grant(state, key);
  // A refusal with no grant stops here. An outcome with no grant and no refusal, when the stub
  // needs no grant, continues with no grant attached.
  if (!grant.grant && grant.refusal == GrantOutcome::Refusal::NoStepUp) return fail(std::string(kStepUpRequiredMessage));
  if (!grant.grant && grant.refusal == GrantOutcome::Refusal::Approval) return fail(grant.message);
  std::optional<json::Json> extra;
  // When present, the grant travels to the executor or into the receipt under `grant`.
  if (grant.grant) extra = json::Json{{"grant", *grant.grant}};

  if (is_service_action(key)) return execute_privileged_service_action(fields, extra);
  model::RepairEndpointInstallArgs repair;
  // Only an explicit true passes `force` on; false and missing both become unset.
  repair.force = fields.force == std::optional<bool>(true) ? std::optional<bool>(true) : std::nullopt;
  auto repaired = updates::repair_endpoint_install(app, repair, &updates::read_endpoint_runtime_status);
  if (!repaired) return fail(repaired.error());
  // The repair result is recorded as a receipt under the action key, with the grant when one was
  // issued.
  return write_privileged_action_receipt(key, std::move(*repaired), extra);
}

// Serves key-named requests. The key is offered when some string entry of `supportedActions` maps
// to it; non-string entries and verbs that do not map are skipped.
Result<json::Json> execute_privileged_endpoint_action(const app::AppHandle& app,
                                                      const model::PrivilegedEndpointActionArgs& args) {
  app::AppState* state = app.state.get();
  // The policy is refreshed before observation so the report's gates see the current policy.
  if (state) controller::fetch_org_security_policy(*state);
  auto seen = observe(state);
  if (!seen) return fail(seen.error());
  const std::string& key = args.action_key;

  const json::Json verbs = supported_verbs(seen->report);
  const bool offered = std::any_of(verbs.begin(), verbs.end(), [&](const json::Json& verb) {
    if (!verb.is_string()) return false;
    auto mapped = endpoint_agent_action_key(verb.get<std::string>());
    return mapped && *mapped == key;
  });
  if (!offered) {
    json::Json result = refusal(
        "action_not_supported",
        fmt::format("Privileged endpoint action '{}' is not supported for the current lifecycle state", key));
    // Here the offered verbs go inside `result`, while the command-line path puts them at the top
    // level.
    result["supportedActions"] = verbs;
    return respond(kActionKeyMember, key, seen->report, seen->broker, seen->runtime, std::move(result)).to_json();
  }
  // For a key-named request, the action shown and the key gated are the same string.
  auto gated = apply_gates(kActionKeyMember, key, key, *seen);
  if (!gated) return fail(gated.error());
  if (*gated) return (*gated)->to_json();
  return run_and_report(app, kActionKeyMember, key, fields_of(key, args));
}

// Serves verb-named requests. An unknown verb fails as an error before any status is read.
Result<json::Json> operate_endpoint_agent(const app::AppHandle& app, const model::EndpointAgentActionArgs& args) {
  app::AppState* state = app.state.get();
  if (state) controller::fetch_org_security_policy(*state);
  const std::string& verb = args.action;
  auto key = endpoint_agent_action_key(verb);
  if (!key) return fail(key.error());
  auto seen = observe(state);
  if (!seen) return fail(seen.error());

  const json::Json verbs = supported_verbs(seen->report);
  // The verb must equal a `supportedActions` entry exactly as a JSON string; no mapping is applied
  // as on the key route.
  if (std::find(verbs.begin(), verbs.end(), json::Json(verb)) == verbs.end()) {
    json::Json result = refusal(
        "action_not_supported",
        fmt::format("Endpoint agent action '{}' is not supported for the current lifecycle state", verb));
    result["supportedActions"] = verbs;
    return respond(kActionMember, verb, seen->report, get_privileged_execution_status(), seen->runtime,
                   std::move(result))
        .to_json();
  }
  auto gated = apply_gates(kActionMember, verb, *key, *seen);
  if (!gated) return fail(gated.error());
  if (*gated) return (*gated)->to_json();
  PrivilegedActionFields fields = fields_of(*key, args);
  // Only this verb route and the command line fill in a default install path.
  default_install_path(verb, seen->runtime, fields);
  return run_and_report(app, kActionMember, verb, fields);
}

// No policy refresh here. The async command body refreshes the policy before calling this.
Result<json::Json> endpoint_agent_status(app::AppState* state) {
  auto runtime = get_endpoint_runtime_status();
  if (!runtime) return fail(runtime.error());
  json::Json broker = get_privileged_execution_status();
  json::Json report = build_endpoint_agent_report(*runtime, broker, state);
  // Braced elements are evaluated in order, so `authorization` and `audit` are read from `report`
  // before it is moved into `agent`.
  return json::Json{
      {"source", "live"},
      {"authorization", value_or_null(report, "authorization")},
      {"audit", value_or_null(report, "audit")},
      {"agent", std::move(report)},
      {"privilegedExecution", std::move(broker)},
      {"endpointRuntime", std::move(*runtime)},
  };
}

// With no application state, the report carries no step-up token, so any action needing step-up or
// approval stops at the gates.
Result<json::Json> run_endpoint_agent_action_cli(const model::EndpointAgentActionArgs& args) {
  const std::string& verb = args.action;
  auto key = endpoint_agent_action_key(verb);
  if (!key) return fail(key.error());
  auto seen = observe(nullptr);
  if (!seen) return fail(seen.error());

  const json::Json verbs = supported_verbs(seen->report);
  if (std::find(verbs.begin(), verbs.end(), json::Json(verb)) == verbs.end()) {
    auto r = respond(kActionMember, verb, seen->report, get_privileged_execution_status(), seen->runtime,
                     refusal("action_not_supported",
                             fmt::format("Endpoint agent action '{}' is not supported for the current lifecycle state",
                                         verb)));
    // The one-shot refusal lists the offered verbs at the top level of the answer.
    r.supported_actions = verbs;
    return r.to_json();
  }
  auto gated = apply_gates(kActionMember, verb, *key, *seen);
  if (!gated) return fail(gated.error());
  if (*gated) return (*gated)->to_json();
  // The execution step is not called here, so the report's own definition is checked for a deny
  // decision.
  const std::optional<json::Json> authorization = value_or_null(seen->report, "authorization");
  const auto definition = find_action_definition(authorization, *key);
  if (definition && detail::text_of(detail::object_or_empty(*definition, "policyStub"), "decision") ==
                        std::optional<std::string>("deny")) {
    return fail(std::string(kTrustedControllerRequired));
  }

  // Only an action that needs neither approval nor step-up comes this far.
  if (!is_service_action(*key)) {
    if (*key == kActionRepairInstall) return fail(std::string("Not available yet: the install repair from the command line"));
    return fail(fmt::format("Unsupported privileged endpoint action: {}", *key));
  }
  PrivilegedActionFields fields = fields_of(*key, args);
  default_install_path(verb, seen->runtime, fields);
  // Run with no grant attached, since none is issued on this path.
  auto outcome = execute_privileged_service_action(fields, std::nullopt);
  if (!outcome) return fail(outcome.error());
  auto runtime = get_endpoint_runtime_status();
  // Unlike `run_and_report`, a status that cannot be read after the action fails this call.
  if (!runtime) return fail(runtime.error());
  const json::Json broker = value_or_null(*outcome, "brokerStatus");
  // The report is rebuilt after the action with no state, as it was before.
  const json::Json report = build_endpoint_agent_report(*runtime, broker, nullptr);
  auto r = respond(kActionMember, verb, report, broker, std::move(*runtime), *outcome);
  json::Json action_result = build_privileged_action_result(*outcome, value_or_null(report, "authorization"));
  r.next_step = resolution_next_step(action_result);
  r.action_result = std::move(action_result);
  return r.to_json();
}

asio::awaitable<Result<json::Json>> execute_privileged_endpoint_action_cmd(app::AppHandle app,
                                                                           model::PrivilegedEndpointActionArgs args) {
  // `app` and `args` are captured by value, so the blocking work holds its own copies instead of
  // references into the coroutine frame.
  auto work = [app, args] { return execute_privileged_endpoint_action(app, args); };
  co_return co_await app.runtime->run_blocking(std::move(work));
}

asio::awaitable<Result<json::Json>> operate_endpoint_agent_cmd(app::AppHandle app, model::EndpointAgentActionArgs args) {
  auto work = [app, args] { return operate_endpoint_agent(app, args); };
  co_return co_await app.runtime->run_blocking(std::move(work));
}

asio::awaitable<Result<json::Json>> get_endpoint_agent_status_cmd(app::AppHandle app) {
  auto work = [app]() -> Result<json::Json> {
    // Refreshed only with an attached controller and a cache at least five
    // minutes old; a failed fetch keeps the cache as it was.
    controller::fetch_org_security_policy(*app.state);
    return endpoint_agent_status(app.state.get());
  };
  co_return co_await app.runtime->run_blocking(std::move(work));
}

}  // namespace korvanel::endpoint
