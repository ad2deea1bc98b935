// Configuration, the endpoint host processes, agent sessions and the agents
// that are installed.
#include <array>
#include <string_view>

#include "config/config.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/authorization/endpoint_actions.hpp"
#include "endpoint/autostart.hpp"
#include "endpoint/runtime_status.hpp"
#include "endpoint/service_control.hpp"
#include "endpoint/service_host_status.hpp"
#include "integrations/agent_cli.hpp"
#include "proxy/arguments.hpp"
#include "proxy/rows.hpp"
#include "sessions/commands.hpp"
#include "settings/config_commands.hpp"
#include "updates/install.hpp"

namespace korvanel::proxy {
namespace {

// What a remote client may change of the configuration: the cloud,
// controller and remote access keys stay with the desktop.
constexpr std::array<std::string_view, 11> kRemoteSettingsKeys = {
    "skipPermissions", "workspaceRoot",  "openSessions",     "hideSettingsToast", "gridCols",     "gridRows",
    "pinnedSessions",  "workspacePaths", "pinnedWorkspaces", "defaultAgent",      "updateChannel",
};

Result<json::Json> save_config(const ProxyCall& c) {
  const json::Json data = any_arg(c.args, "data");
  json::Json allowed = json::Json::object();
  if (data.is_object()) {
    for (const auto key : kRemoteSettingsKeys) {
      if (const auto it = data.find(key); it != data.end()) allowed[std::string(key)] = *it;
    }
  }
  // The desktop's merge: each key only when it reads as its type.
  return settings::save_config_cmd(allowed);
}

Result<json::Json> session_helper_status(const ProxyCall& c) {
  if (!c.options.session_helper_status) return unbuilt(c);
  return c.options.session_helper_status();
}

// A remote privileged action meets the same support check and gates as the
// desktop's own command, then the execution step with its grant; the
// fields sit at the top level of a remote invoke.
Result<json::Json> gated_privileged_action(const ProxyCall& c, std::string action_key) {
  model::PrivilegedEndpointActionArgs args;
  args.action_key = std::move(action_key);
  args.service_name = optional_string_arg(c.args, "serviceName");
  args.display_name = optional_string_arg(c.args, "displayName");
  args.description = optional_string_arg(c.args, "description");
  args.start_after_install = optional_bool_arg(c.args, "startAfterInstall");
  args.executable_path = optional_string_arg(c.args, "executablePath");
  args.force = optional_bool_arg(c.args, "force");
  return endpoint::execute_privileged_endpoint_action(c.app, args);
}

Result<json::Json> privileged_action(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "actionKey"),
                  [&](std::string key) { return gated_privileged_action(c, std::move(key)); });
}

// The service rows change the machine as the action keys do, so a remote
// client reaches them only through the same gates (in a root process the
// service calls would otherwise run at once).
template <const std::string_view& Key>
Result<json::Json> service_action(const ProxyCall& c) {
  return gated_privileged_action(c, std::string(Key));
}

// `force` at the top level; anything but true leaves a healthy install alone.
Result<json::Json> repair_install(const ProxyCall& c) {
  const model::RepairEndpointInstallArgs args{optional_bool_arg(c.args, "force")};
  return updates::repair_endpoint_install(c.app, args, &updates::read_endpoint_runtime_status);
}

// The autostart fields sit at the top level of a remote invoke.
Result<json::Json> configure_autostart(const ProxyCall& c) {
  model::InteractiveAutostartArgs args;
  args.task_name = optional_string_arg(c.args, "taskName");
  args.task_path = optional_string_arg(c.args, "taskPath");
  args.description = optional_string_arg(c.args, "description");
  args.background_host = optional_bool_arg(c.args, "backgroundHost");
  return endpoint::configure_interactive_autostart(args);
}

Result<json::Json> remove_autostart(const ProxyCall& c) {
  model::InteractiveAutostartArgs args;
  args.task_name = optional_string_arg(c.args, "taskName");
  args.task_path = optional_string_arg(c.args, "taskPath");
  return endpoint::remove_interactive_autostart(args);
}

}  // namespace

std::vector<ProxyRow> host_rows() {
  return {
      {"get_config", [](const ProxyCall&) { return to_answer(settings::get_config_cmd()); }},
      {"save_config_cmd", &save_config},
      // The endpoint host processes and the endpoint operations.
      {"get_endpoint_runtime_status_cmd", [](const ProxyCall&) { return endpoint::get_endpoint_runtime_status(); }},
      {"get_endpoint_service_status_cmd",
       [](const ProxyCall& c) { return endpoint::get_endpoint_service_status(optional_string_arg(c.args, "serviceName")); }},
      {"get_service_host_runtime_status_cmd",
       [](const ProxyCall&) { return endpoint::get_service_host_runtime_status(); }},
      {"get_privileged_execution_status_cmd", &unbuilt},
      {"repair_endpoint_install_cmd", &repair_install},
      {"execute_privileged_endpoint_action_cmd", &privileged_action},
      {"ensure_supervised_session_helper_cmd", &unbuilt},
      {"install_endpoint_service_cmd", &service_action<endpoint::kActionInstallService>},
      {"remove_endpoint_service_cmd", &service_action<endpoint::kActionRemoveService>},
      {"start_endpoint_service_cmd", &service_action<endpoint::kActionStartService>},
      {"stop_endpoint_service_cmd", &service_action<endpoint::kActionStopService>},
      {"get_session_helper_status_cmd", &session_helper_status},
      {"launch_session_helper_cmd", &unbuilt},
      {"stop_session_helper_cmd", &unbuilt},
      {"configure_interactive_autostart_cmd", &configure_autostart},
      {"remove_interactive_autostart_cmd", &remove_autostart},
      // Agent sessions and the installed agents.
      {"get_sessions_cmd", [](const ProxyCall&) { return sessions::get_sessions_cmd(); }},
      {"detect_installed_agents_cmd", [](const ProxyCall&) { return integrations::detect_installed_agents_cmd(); }},
  };
}

}  // namespace korvanel::proxy
