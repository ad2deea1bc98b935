#include "main/neighbour_services.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "endpoint/broker_queue.hpp"
#include "endpoint/helper_server.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/service_host.hpp"

namespace korvanel::entry {

Result<std::string> endpoint_agent_action_key(std::string_view verb) {
  if (verb == "install") return std::string("endpoint.install_service");
  if (verb == "start") return std::string("endpoint.start_service");
  if (verb == "stop") return std::string("endpoint.stop_service");
  if (verb == "remove") return std::string("endpoint.remove_service");
  if (verb == "repair") return std::string("endpoint.repair_install");
  return fail("Unsupported endpoint agent action: " + std::string(verb));
}

Result<nlohmann::json> endpoint_agent_status(const std::shared_ptr<app::AppState>&) {
  return fail("Endpoint agent status is not available yet");
}

Result<nlohmann::json> run_endpoint_agent_action_cli(const EndpointActionCliArgs& args) {
  if (auto key = endpoint_agent_action_key(args.action); !key) return fail(key.error());
  return fail("Endpoint agent action " + args.action + " is not available yet");
}

std::optional<int> run_privileged_action_runner(const Args& args) {
  return endpoint::run_privileged_action_runner(args);
}

std::optional<int> run_service_host(const Args& args) {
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
