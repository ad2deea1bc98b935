#pragma once
// What the process entry needs of the endpoint room: the one-shot endpoint
// modes and the four endpoint host roles, each forwarded to the room's own
// function.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "main/cli.hpp"
#include "os/monitors.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::entry {

// --- Endpoint operations.
struct EndpointActionCliArgs {
  std::string action;
  std::optional<std::string> service_name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> executable_path;
  // Present on the command line: true; absent: not given.
  std::optional<bool> start_after_install;
  std::optional<bool> force;
};

// "install" → "endpoint.install_service" and so on, matched exactly.
Result<std::string> endpoint_agent_action_key(std::string_view verb);
Result<nlohmann::json> endpoint_agent_status(const std::shared_ptr<app::AppState>& state);
Result<nlohmann::json> run_endpoint_agent_action_cli(const EndpointActionCliArgs& args);

// --- Endpoint host roles. Each looks for its own option in `args`.
// The elevated runner and the service host: none when their option is
// absent, else the exit code of the process they took over.
std::optional<int> run_privileged_action_runner(const Args& args);
std::optional<int> run_service_host(const Args& args);
// The session helper: false at once without `--session-helper`, true when
// it served until its server stopped, or why it could not run.
// The maintenance host: success at once when its option is absent (any
// letter case); its loop never ends, so an error is all it returns. Both are
// the endpoint room's own roles.
Result<bool> run_session_helper(const Args& args);
Status run_maintenance_host(const Args& args);

}  // namespace korvanel::entry
