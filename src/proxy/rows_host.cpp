// Configuration, the endpoint host processes, agent sessions and the agents
// that are installed.
#include <array>
#include <string_view>

#include "config/config.hpp"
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

// The privileged action is read (its key is required) before anything else,
// and never run without the authorization of the privileged-actions
// subsystem, which this build does not have yet.
Result<json::Json> privileged_action(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "actionKey"), [&](const std::string&) { return unbuilt(c); });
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
      {"install_endpoint_service_cmd", &unbuilt},
      {"remove_endpoint_service_cmd", &unbuilt},
      {"start_endpoint_service_cmd", &unbuilt},
      {"stop_endpoint_service_cmd", &unbuilt},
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
