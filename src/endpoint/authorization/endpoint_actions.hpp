#pragma once
// Privileged endpoint actions run on this workstation: by key or by verb
// from the desktop (and by key from remote clients), and from the command
// line in the one-shot modes. Each refreshes the organisation policy,
// builds the endpoint agent report, refuses what the report does not offer,
// stops at the approval and step-up gates with the next step for the user
// interface, and otherwise runs the action through the one execution step,
// which refuses a denied policy decision, issues the single-use grant and
// hands the action to the executor or the install repair. Refusals are
// answers; failures of the machinery are errors.
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "endpoint/privileged_request.hpp"
#include "model/command_args.hpp"

namespace korvanel::endpoint {

inline constexpr std::string_view kTrustedControllerRequired = "This action requires a trusted controller";

// The answer of both action commands and of the one-shot action mode; keys
// sorted, `actionKey` or `action` as the caller named the action.
struct EndpointActionResponse {
  std::string action_member;  // "actionKey" or "action"
  std::string action;
  json::Json agent;
  json::Json authorization;
  json::Json audit;
  json::Json privileged_execution;
  json::Json endpoint_runtime;
  std::optional<json::Json> action_result;
  std::optional<json::Json> next_step;
  json::Json result;
  std::optional<json::Json> supported_actions;  // the one-shot refusal only

  json::Json to_json() const;
};

// The execution step: policy decision, grant, then the executor or the
// install repair. Unknown keys fail before any grant is issued.
Result<json::Json> perform_privileged_endpoint_action(const app::AppHandle& app, const PrivilegedActionFields& fields);

// The command bodies, blocking (the remote dispatcher calls them on its
// request thread).
Result<json::Json> execute_privileged_endpoint_action(const app::AppHandle& app,
                                                      const model::PrivilegedEndpointActionArgs& args);
Result<json::Json> operate_endpoint_agent(const app::AppHandle& app, const model::EndpointAgentActionArgs& args);

// {source: "live", agent, authorization, audit, privilegedExecution,
// endpointRuntime}; without a state the policy context is the
// configuration-only form.
Result<json::Json> endpoint_agent_status(app::AppState* state);

// The one-shot action mode: the same gates without application state, so
// nothing that needs a step-up runs from a command line.
Result<json::Json> run_endpoint_agent_action_cli(const model::EndpointAgentActionArgs& args);

// The asynchronous command bodies.
asio::awaitable<Result<json::Json>> execute_privileged_endpoint_action_cmd(app::AppHandle app,
                                                                           model::PrivilegedEndpointActionArgs args);
asio::awaitable<Result<json::Json>> operate_endpoint_agent_cmd(app::AppHandle app, model::EndpointAgentActionArgs args);
// Refreshes the organisation policy when due, then the status.
asio::awaitable<Result<json::Json>> get_endpoint_agent_status_cmd(app::AppHandle app);

}  // namespace korvanel::endpoint
