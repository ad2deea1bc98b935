/*
 * Thin forwarders from the entry's types to the endpoint functions. Most pass their arguments
 * straight on. The action command copies its CLI fields into the endpoint's own argument record.
 * The service host turns its result into an exit code.
 */
#include "main/neighbour_services.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "endpoint/authorization/agent_report.hpp"
#include "endpoint/authorization/endpoint_actions.hpp"
#include "endpoint/broker_queue.hpp"
#include "endpoint/helper_server.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/service_host.hpp"

namespace korvanel::entry {

Result<std::string> endpoint_agent_action_key(std::string_view verb) {
  return endpoint::endpoint_agent_action_key(verb);
}

// Passes the raw pointer on; the caller's shared_ptr keeps the state alive for the call.
Result<nlohmann::json> endpoint_agent_status(const std::shared_ptr<app::AppState>& state) {
  return endpoint::endpoint_agent_status(state.get());
}

Result<nlohmann::json> run_endpoint_agent_action_cli(const EndpointActionCliArgs& args) {
  model::EndpointAgentActionArgs action;
  action.action = args.action;
  action.service_name = args.service_name;
  action.display_name = args.display_name;
  action.description = args.description;
  action.executable_path = args.executable_path;
  action.start_after_install = args.start_after_install;
  action.force = args.force;
  return endpoint::run_endpoint_agent_action_cli(action);
}

std::optional<int> run_privileged_action_runner(const Args& args) {
  return endpoint::run_privileged_action_runner(args);
}

std::optional<int> run_service_host(const Args& args) {
  // Three outcomes: without the service-host option there is none, a failure prints its reason to
  // stderr and gives 1, and a normal end gives 0.
  auto ran = endpoint::run_service_host(args);
  if (!ran) return std::nullopt;
  if (!*ran) {
    std::fprintf(stderr, "failed to run service host: %s\n", ran->error().c_str());
    return 1;
  }
  return 0;
}

Result<bool> run_session_helper(const Args& args) { return endpoint::run_session_helper(args); }

Status run_maintenance_host(const Args& args) { return endpoint::run_maintenance_host(args); }

}  // namespace korvanel::entry
