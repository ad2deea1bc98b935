#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "app/automation_bridge.hpp"
#include "base/runtime.hpp"
#include "capture/capture.hpp"
#include "capture/commands.hpp"
#include "commands/e2e.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/relay_status.hpp"
#include "config/config.hpp"
#include "config/workflows.hpp"
#include "controller/commands.hpp"
#include "controller/identity.hpp"
#include "controller/sign_in.hpp"
#include "core/commands.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/endpoint_actions.hpp"
#include "endpoint/autostart.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/runtime_status.hpp"
#include "endpoint/service_control.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/helper_client.hpp"
#include "endpoint/session_helper.hpp"
#include "github/github_info.hpp"
#include "integrations/agent_cli.hpp"
#include "mcp/desktop_mcp.hpp"
#include "model/command_args.hpp"
#include "proxy/dispatch.hpp"
#include "relay_client/commands.hpp"
#include "pty/commands.hpp"
#include "remote/clients.hpp"
#include "remote/commands.hpp"
#include "remote_desktop/status.hpp"
#include "sessions/commands.hpp"
#include "settings/config_commands.hpp"
#include "settings/host_commands.hpp"
#include "shell/shell_handle.hpp"
#include "tunnel/download.hpp"
#include "tunnel/tunnel.hpp"
#include "updates/install.hpp"

namespace korvanel::commands {

CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!index_.emplace(entries_[i].info.name, i).second) {
      throw std::logic_error(fmt::format("command {} is in the table twice", entries_[i].info.name));
    }
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

namespace {

// The port of the running remote host, which the tunnel points at.
std::optional<std::uint16_t> running_remote_host_port(app::AppState& state) {
  const auto handle = state.remote_host.get();
  if (!handle) return std::nullopt;
  return handle->port;
}

// Stopping the host takes the tunnel down with it, so that nothing that binds
// the port later is published through an old tunnel.
Result<json::Json> stop_remote_host_and_tunnel(app::AppState& state) {
  tunnel::stop_tunnel(state);
  return remote::stop_remote_host(state);
}

}  // namespace

std::function<Result<json::Json>(const std::string&, const json::Json&)> remote_host_dispatch(const AppHandle& app) {
  // Capture and automation go to the session helper whenever its status
  // file says it runs and is ready.
  proxy::ProxyOptions proxy_options;
  proxy_options.session_helper_status = &endpoint::get_session_helper_status;
  proxy_options.session_helper_token = [] { return endpoint::read_session_helper_token(); };
  // The state holds the host, so the host holds the state weakly.
  return [weak = std::weak_ptr<app::AppState>(app.state), context = app.context, runtime = app.runtime,
          lanes = app.lanes, proxy_options](const std::string& cmd, const json::Json& args) -> Result<json::Json> {
    auto state = weak.lock();
    if (!state) return fail("The application is shutting down");
    const AppHandle handle{std::move(state), context, runtime, lanes};
    const auto run = [&] { return proxy::dispatch_proxy_command(cmd, args, handle, proxy_options); };
    const auto lane = desktop_lane_of(cmd);
    auto serial = lanes.lock();
    if (!lane || !serial) return run();
    return serial->run(*lane, run);
  };
}

namespace {

// The host answers its browsers' invokes with the remote dispatcher.
asio::awaitable<Result<json::Json>> start_remote_host(const AppHandle& app, std::shared_ptr<app::AppState> state) {
  remote::RemoteHostOptions options;
  options.dispatch = remote_host_dispatch(app);
  // Browsers watching the desktop get the session helper's previews when it
  // runs (it sees the user's session), else ones captured here.
  options.preview_capture = [runtime = app.runtime](std::optional<std::int32_t> max_width,
                                                     std::optional<std::int32_t> quality,
                                                     std::chrono::milliseconds interval) -> Result<json::Json> {
    if (!runtime) return capture::capture_screen_preview(max_width, quality);
    return endpoint::poll_desktop_preview(*runtime, max_width, quality, interval.count());
  };
  return remote::start_remote_host_cmd(app, std::move(state), std::move(options));
}

// The host-process commands accept an argument record and use none of it.
template <class Args>
auto ignoring_args(Result<json::Json> (*body)()) {
  return [body](const std::optional<Args>&) { return body(); };
}

// The endpoint service commands take the service name (and for an install
// its texts) from their record; the callee puts the defaults in.
std::optional<std::string> service_name_of(const std::optional<model::EndpointServiceArgs>& args) {
  return args ? args->service_name : std::nullopt;
}

Result<json::Json> install_endpoint_service_body(const std::optional<model::EndpointServiceArgs>& args) {
  endpoint::EndpointServiceInputs inputs;
  if (args) {
    inputs.service_name = args->service_name;
    inputs.display_name = args->display_name;
    inputs.description = args->description;
    inputs.start_after_install = args->start_after_install;
  }
  return endpoint::install_endpoint_service(inputs);
}

template <Result<json::Json> (*Operation)(const std::optional<std::string>&)>
Result<json::Json> by_service_name(const std::optional<model::EndpointServiceArgs>& args) {
  return Operation(service_name_of(args));
}

template <Result<json::Json> (*Operation)(const model::InteractiveAutostartArgs&)>
Result<json::Json> autostart_body(const std::optional<model::InteractiveAutostartArgs>& args) {
  return Operation(args.value_or(model::InteractiveAutostartArgs{}));
}

// The canonical order. A row names its body with `.body(…)` once the room
// that owns the feature has built it; until then it answers "Not available
// yet".
std::vector<CommandEntry> desktop_rows() {
  return {
      // End-to-end fixtures and the automation bridge.
      sync_cmd("get_e2e_runtime", kNone).body(&get_e2e_runtime),
      sync_cmd("set_e2e_fixture", kState, record<app::DesktopE2EFixture>("fixture")).body(&set_e2e_fixture),
      sync_cmd("clear_e2e_fixture", kState).body(&clear_e2e_fixture),
      sync_cmd("automation_ready_cmd", kState).body(&app::mark_automation_frontend_ready),
      sync_cmd("automation_complete_cmd", kState, text("requestId"), boolean("ok"), optional_any("result"),
               optional_text("error"))
          .body(&app::complete_automation_request),
      // Configuration (src/config).
      sync_cmd("get_config", kNone).body(&settings::get_config_cmd),
      sync_cmd("save_config_cmd", kNone, any("data")).body(&settings::save_config_cmd),
      // Agent sessions and detection.
      blocking_cmd("get_sessions_cmd", kNone).body(&sessions::get_sessions_cmd),
      blocking_cmd("detect_installed_agents_cmd", kNone).body(&integrations::detect_installed_agents_cmd),
      // Terminals (src/pty).
      // Terminal events reach the page through the state's shell handle, so
      // the terminal bodies need no more of `app`.
      sync_cmd("pty_spawn", kAppState, text("cwd"), text("command"))
          .body([](const AppHandle&, const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                   const std::string& command) { return pty::pty_spawn(state, cwd, command); }),
      sync_cmd("pty_write", kState, text("termId"), text("data")).lane(Lane::Terminal).body(&pty::pty_write),
      sync_cmd("pty_resize", kState, text("termId"), u16("rows"), u16("cols")).lane(Lane::Terminal).body(&pty::pty_resize),
      sync_cmd("pty_kill", kAppState, text("termId"))
          .lane(Lane::Terminal)
          .body([](const AppHandle&, app::AppState& state, const std::string& id) { return pty::pty_kill(state, id); }),
      sync_cmd("list_running_terminals", kState).body(&pty::list_running_terminals),
      sync_cmd("get_pty_output_buffer", kState, text("termId")).body(&pty::get_pty_output_buffer),
      sync_cmd("get_pty_output_snapshot", kState, text("termId")).body(&pty::get_pty_output_snapshot),
      sync_cmd("get_pty_output_since", kState, text("termId"), u64("afterSeq")).body(&pty::get_pty_output_since),
      sync_cmd("ack_pty_output", kState, text("termId"), u64("seq")).body(&pty::ack_pty_output),
      // Remote access host.
      async_cmd("start_remote_host", kAppState).body(&start_remote_host),
      sync_cmd("get_remote_host_status", kState).body(&remote::get_remote_host_status),
      sync_cmd("stop_remote_host", kState).body(&stop_remote_host_and_tunnel),
      // UI automation and capture (src/capture).
      blocking_cmd("list_ui_monitors_cmd", kNone).body(&capture::list_ui_monitors),
      blocking_cmd("list_ui_windows_cmd", kNone).body(&capture::list_ui_windows),
      blocking_cmd("get_ui_state_cmd", kNone).body(&capture::get_ui_state),
      blocking_cmd("read_focused_ui_cmd", kNone).body(&capture::read_focused_ui),
      blocking_cmd("read_window_ui_cmd", kNone, optional_record<model::UiWindowSelector>("selector"))
          .body(&capture::read_window_ui_cmd),
      blocking_cmd("read_ui_at_point_cmd", kNone, record<model::UiPointSelector>("args"))
          .body(&capture::read_ui_at_point_cmd),
      blocking_cmd("capture_screen_cmd", kNone).body(&capture::capture_screen),
      blocking_cmd("capture_screen_preview_cmd", kNone, optional_record<model::CapturePreviewArgs>("args"))
          .body([](std::optional<model::CapturePreviewArgs> args) -> Result<json::Json> {
            const auto preview = args.value_or(model::CapturePreviewArgs{});
            // A blocking body runs on the runtime's pool, whose event loop
            // carries the request to the helper.
            Runtime* runtime = Runtime::current();
            if (!runtime) return capture::capture_screen_preview_with(capture::no_session_helper(), preview);
            return capture::capture_screen_preview_with(endpoint::session_helper_preview_client(*runtime), preview);
          }),
      blocking_cmd("capture_window_cmd", kNone, optional_record<model::UiWindowSelector>("selector"))
          .body(&capture::capture_window_cmd),
      blocking_cmd("capture_monitor_cmd", kNone, optional_text("monitorId")).body(&capture::capture_monitor_cmd),
      sync_cmd("activate_window_cmd", kNone, optional_record<model::UiWindowSelector>("selector"))
          .lane(Lane::Input)
          .body(&capture::activate_window_cmd),
      sync_cmd("ui_click_cmd", kNone, record<model::UiClickArgs>("args")).lane(Lane::Input).body(&capture::ui_click_cmd),
      sync_cmd("ui_move_cmd", kNone, record<model::UiMoveArgs>("args")).lane(Lane::Input).body(&capture::ui_move_cmd),
      sync_cmd("ui_drag_cmd", kNone, record<model::UiDragArgs>("args")).lane(Lane::Input).body(&capture::ui_drag_cmd),
      sync_cmd("ui_scroll_cmd", kNone, record<model::UiScrollArgs>("args")).lane(Lane::Input).body(&capture::ui_scroll_cmd),
      sync_cmd("ui_type_text_cmd", kNone, text("text")).lane(Lane::Input).body(&capture::ui_type_text_cmd),
      sync_cmd("ui_press_key_cmd", kNone, text("key")).lane(Lane::Input).body(&capture::ui_press_key_cmd),
      // Endpoint service, session helper and host processes.
      sync_cmd("get_endpoint_runtime_status_cmd", kNone).body(&endpoint::get_endpoint_runtime_status),
      async_cmd("get_endpoint_agent_status_cmd", kAppState)
          .body([](const AppHandle& app, app::AppState&) { return endpoint::get_endpoint_agent_status_cmd(app); }),
      sync_cmd("get_endpoint_service_status_cmd", kNone, optional_record<model::EndpointServiceArgs>("args"))
          .body(&by_service_name<&endpoint::get_endpoint_service_status>),
      sync_cmd("get_service_host_runtime_status_cmd", kNone, optional_record<model::EndpointServiceArgs>("args"))
          .body(ignoring_args<model::EndpointServiceArgs>(&endpoint::get_service_host_runtime_status)),
      sync_cmd("get_maintenance_host_status_cmd", kNone, optional_record<model::MaintenanceHostArgs>("args"))
          .body(ignoring_args<model::MaintenanceHostArgs>(&endpoint::get_maintenance_host_status)),
      sync_cmd("get_privileged_execution_status_cmd", kNone).body(&endpoint::get_privileged_execution_status),
      async_cmd("repair_endpoint_install_cmd", kAppState, optional_record<model::RepairEndpointInstallArgs>("args"))
          .body([](const AppHandle& app, app::AppState&, std::optional<model::RepairEndpointInstallArgs> args) {
            return updates::repair_endpoint_install_cmd(app, std::move(args));
          }),
      async_cmd("operate_endpoint_agent_cmd", kAppState, record<model::EndpointAgentActionArgs>("args"))
          .body([](const AppHandle& app, app::AppState&, model::EndpointAgentActionArgs args) {
            return endpoint::operate_endpoint_agent_cmd(app, std::move(args));
          }),
      async_cmd("execute_privileged_endpoint_action_cmd", kAppState,
                record<model::PrivilegedEndpointActionArgs>("args"))
          .body([](const AppHandle& app, app::AppState&, model::PrivilegedEndpointActionArgs args) {
            return endpoint::execute_privileged_endpoint_action_cmd(app, std::move(args));
          }),
      sync_cmd("ensure_supervised_session_helper_cmd", kNone, optional_record<model::SessionHelperArgs>("args"))
          .body(ignoring_args<model::SessionHelperArgs>(&endpoint::ensure_supervised_session_helper)),
      sync_cmd("ensure_supervised_maintenance_host_cmd", kNone, optional_record<model::MaintenanceHostArgs>("args"))
          .body(ignoring_args<model::MaintenanceHostArgs>(&endpoint::ensure_supervised_maintenance_host)),
      sync_cmd("install_endpoint_service_cmd", kNone, optional_record<model::EndpointServiceArgs>("args"))
          .body(&install_endpoint_service_body),
      sync_cmd("remove_endpoint_service_cmd", kNone, optional_record<model::EndpointServiceArgs>("args"))
          .body(&by_service_name<&endpoint::remove_endpoint_service>),
      sync_cmd("start_endpoint_service_cmd", kNone, optional_record<model::EndpointServiceArgs>("args"))
          .body(&by_service_name<&endpoint::start_endpoint_service>),
      sync_cmd("stop_endpoint_service_cmd", kNone, optional_record<model::EndpointServiceArgs>("args"))
          .body(&by_service_name<&endpoint::stop_endpoint_service>),
      sync_cmd("get_session_helper_status_cmd", kNone, optional_record<model::SessionHelperArgs>("args"))
          .body(ignoring_args<model::SessionHelperArgs>(&endpoint::get_session_helper_status)),
      sync_cmd("launch_session_helper_cmd", kNone, optional_record<model::SessionHelperArgs>("args"))
          .body(ignoring_args<model::SessionHelperArgs>(&endpoint::launch_session_helper)),
      sync_cmd("stop_session_helper_cmd", kNone, optional_record<model::SessionHelperArgs>("args"))
          .body(ignoring_args<model::SessionHelperArgs>(&endpoint::stop_session_helper)),
      blocking_cmd("forward_session_helper_request_cmd", kNone, text("route"), optional_any("body"))
          .body([](std::string route, std::optional<json::Json> body) -> Result<json::Json> {
            Runtime* runtime = Runtime::current();
            if (!runtime) return fail(std::string(endpoint::kHelperNeedsRuntime));
            return endpoint::forward_page_request_to_session_helper(*runtime, route, std::move(body));
          }),
      sync_cmd("launch_maintenance_host_cmd", kNone, optional_record<model::MaintenanceHostArgs>("args"))
          .body(ignoring_args<model::MaintenanceHostArgs>(&endpoint::launch_maintenance_host)),
      sync_cmd("stop_maintenance_host_cmd", kNone, optional_record<model::MaintenanceHostArgs>("args"))
          .body(ignoring_args<model::MaintenanceHostArgs>(&endpoint::stop_maintenance_host)),
      sync_cmd("configure_interactive_autostart_cmd", kNone, optional_record<model::InteractiveAutostartArgs>("args"))
          .body(&autostart_body<&endpoint::configure_interactive_autostart>),
      sync_cmd("remove_interactive_autostart_cmd", kNone, optional_record<model::InteractiveAutostartArgs>("args"))
          .body(&autostart_body<&endpoint::remove_interactive_autostart>),
      // Agent files and MCP servers.
      blocking_cmd("get_skills_cmd", kNone).body(&core::desktop::get_skills_cmd),
      blocking_cmd("get_mcps_cmd", kNone).body(&core::desktop::get_mcps_cmd),
      blocking_cmd("get_desktop_mcp_targets_cmd", kApp).body([](const AppHandle&) {
        return mcp::get_desktop_mcp_targets_cmd();
      }),
      blocking_cmd("get_memory_files_cmd", kNone).body(&core::desktop::get_memory_files_cmd),
      blocking_cmd("get_agent_settings_cmd", kNone).body(&core::desktop::get_agent_settings_cmd),
      sync_cmd("read_file_cmd", kNone, text("path")).body(&core::desktop::read_file_cmd),
      sync_cmd("save_file_cmd", kNone, text("path"), text("content")).body(&core::desktop::save_file_cmd),
      sync_cmd("delete_skill_cmd", kNone, text("path")).body(&core::desktop::delete_skill_cmd),
      sync_cmd("save_mcp_cmd", kNone, text("name"), text("command"), text_list("args"), text_map("env"), text("scope"))
          .body(&core::desktop::save_mcp_cmd),
      sync_cmd("delete_mcp_cmd", kNone, text("name"), text("scope")).body(&core::desktop::delete_mcp_cmd),
      blocking_cmd("install_desktop_mcp_target_cmd", kApp, text("provider"))
          .body([](const AppHandle&, const std::string& provider) {
            return mcp::install_desktop_mcp_target_cmd(provider);
          }),
      blocking_cmd("remove_desktop_mcp_target_cmd", kApp, text("provider"))
          .body([](const AppHandle&, const std::string& provider) {
            return mcp::remove_desktop_mcp_target_cmd(provider);
          }),
      blocking_cmd("get_hooks_cmd", kNone).body(&core::desktop::get_hooks_cmd),
      sync_cmd("set_agent_setting", kNone, text("key"), any("value"), text("scope")).body(&core::desktop::set_agent_setting),
      // Windows, notifications, git, GitHub, usage, projects, workflows and sessions.
      blocking_cmd("open_new_window", kNone, text("workspace")).body(&settings::open_new_window),
      blocking_cmd("send_notification", kNone, text("title"), text("body")).body(&settings::send_notification),
      blocking_cmd("get_git_branch", kNone).body(&core::desktop::get_git_branch),
      // Three gh runs that may each wait on the network: on the blocking pool.
      blocking_cmd("get_github_info_cmd", kNone, text("workspace")).body(&github::get_github_info_cmd),
      blocking_cmd("get_usage_stats_cmd", kNone).body(&core::desktop::get_usage_stats_cmd),
      // The language walk may visit a whole disk: it runs on the blocking pool.
      blocking_cmd("get_project_info_cmd", kNone, text("workspace")).body(&core::desktop::get_project_info_cmd),
      sync_cmd("get_custom_workflows_cmd", kNone).body(&config::get_custom_workflows_cmd),
      sync_cmd("save_custom_workflows_cmd", kNone, value_list("workflows")).body(&config::save_custom_workflows_cmd),
      blocking_cmd("get_workspace_projects_cmd", kNone).body(&core::desktop::get_workspace_projects_cmd),
      blocking_cmd("get_sessions_for_project_cmd", kNone, text("projectPath"))
          .body(&sessions::get_sessions_for_project_cmd),
      blocking_cmd("get_workspace_files_cmd", kNone).body(&core::desktop::get_workspace_files_cmd),
      blocking_cmd("detect_workspaces", kNone).body(&core::desktop::detect_workspaces),
      blocking_cmd("launch_pinned_workspaces", kNone).body(&settings::launch_pinned_workspaces),
      blocking_cmd("get_agent_account_cmd", kNone).body(&integrations::get_agent_account_cmd),
      blocking_cmd("export_session_cmd", kNone, text("sessionId")).body(&sessions::export_session_cmd),
      // Quick tunnel.
      sync_cmd("get_tunnel_status", kState).body(&tunnel::get_tunnel_status),
      blocking_cmd("start_tunnel", kState).body([](app::AppState& state) {
        return tunnel::start_tunnel(state, &running_remote_host_port);
      }),
      sync_cmd("stop_tunnel", kState).body([](app::AppState& state) -> Status {
        tunnel::stop_tunnel(state);
        return {};
      }),
      blocking_cmd("download_cloudflared", kNone).body(&tunnel::download_cloudflared),
      // Remote password.
      sync_cmd("set_remote_password", kNone, text("password")).body(&remote::set_remote_password),
      sync_cmd("clear_remote_password", kNone).body(&remote::clear_remote_password),
      sync_cmd("get_remote_auth_info", kNone).body(&remote::get_remote_auth_info),
      // Cloud sign-in and updates.
      async_cmd("cloud_sign_in", kAppState)
          .body([](const AppHandle& app, const std::shared_ptr<app::AppState>& state) {
            return cloud::cloud_sign_in(*app.runtime, state);
          }),
      sync_cmd("cloud_sign_out", kState).body(&cloud::cloud_sign_out),
      sync_cmd("get_cloud_status", kNone).body(&cloud::get_cloud_status),
      async_cmd("check_for_updates_cmd", kApp).body([](const AppHandle& app) {
        return updates::check_for_updates_cmd(app);
      }),
      async_cmd("download_and_install_update_cmd", kAppState).body([](const AppHandle& app, app::AppState&) {
        return updates::download_and_install_update_cmd(app);
      }),
      sync_cmd("start_update_install_cmd", kAppState).body([](const AppHandle& app, app::AppState&) {
        return updates::start_update_install_cmd(app);
      }),
      // Controller console.
      async_cmd("controller_sign_in", kAppState, text("platform"), text("displayName"))
          .body([](const AppHandle& app, const std::shared_ptr<app::AppState>& state, std::string platform,
                   std::string display_name) {
            return controller::controller_sign_in(*app.runtime, state, std::move(platform), std::move(display_name));
          }),
      async_cmd("controller_step_up", kAppState)
          .body([](const AppHandle& app, const std::shared_ptr<app::AppState>& state) {
            return controller::controller_step_up(*app.runtime, state);
          }),
      sync_cmd("controller_sign_out", kState).body([](app::AppState& state) -> Status {
        controller::controller_sign_out(state);
        return {};
      }),
      sync_cmd("get_controller_status", kState).fixture("controller_status").body(&controller::get_controller_status),
      blocking_cmd("get_pending_rotations", kState).fixture("pending_rotations")
          .body(&controller::get_pending_rotations),
      sync_cmd("get_pending_privileged_approvals_cmd", kState).fixture("pending_privileged_approvals")
          .body([](app::AppState&) { return endpoint::get_pending_privileged_approvals_cmd(); }),
      sync_cmd("approve_pending_privileged_approval_cmd", kState, text("id"))
          .body(&endpoint::approve_pending_privileged_approval_cmd),
      sync_cmd("reject_pending_privileged_approval_cmd", kState, text("id"))
          .body(&endpoint::reject_pending_privileged_approval_cmd),
      blocking_cmd("approve_pending_rotation", kState, text("instanceId"), text("keyId"))
          .body(&controller::approve_pending_rotation),
      blocking_cmd("reject_pending_rotation", kState, text("instanceId"), text("keyId"))
          .body(&controller::reject_pending_rotation),
      blocking_cmd("get_controller_devices", kState, optional_text("scope")).fixture("controller_devices")
          .body(&controller::get_controller_devices),
      blocking_cmd("revoke_controller_device", kState, text("controllerDeviceId"))
          .body(&controller::revoke_controller_device),
      blocking_cmd("get_org_context", kState).fixture("organization_context")
          .body(&controller::get_org_context),
      blocking_cmd("get_discovery_overview", kState, optional_text("scope"))
          .body(&controller::get_discovery_overview),
      blocking_cmd("list_discovery_sites", kState, optional_text("scope"), optional_text("siteId"))
          .body(&controller::list_discovery_sites),
      blocking_cmd("list_discovery_probes", kState, optional_text("scope"), optional_text("siteId"),
                   optional_text("reachability"))
          .body(&controller::list_discovery_probes),
      blocking_cmd("list_discovered_devices", kState, optional_text("scope"), optional_text("siteId"),
                   optional_text("reachability"), optional_text("installability"))
          .body(&controller::list_discovered_devices),
      blocking_cmd("get_discovered_device", kState, text("id"), optional_text("scope"))
          .body(&controller::get_discovered_device),
      blocking_cmd("list_controller_organizations", kState)
          .body(&controller::list_controller_organizations),
      blocking_cmd("switch_controller_organization", kState, text("organizationId"))
          .body(&controller::switch_controller_organization),
      blocking_cmd("list_endpoint_operation_templates", kState)
          .body(&controller::list_endpoint_operation_templates),
      blocking_cmd("get_endpoint_operation_template", kState, record<model::EndpointOperationTemplateDetailArgs>("args"))
          .body(&controller::get_endpoint_operation_template),
      blocking_cmd("create_endpoint_operation_task", kState, record<model::EndpointOperationTaskArgs>("args"))
          .body(&controller::create_endpoint_operation_task),
      blocking_cmd("get_org_members", kState).fixture("organization_members")
          .body(&controller::get_org_members),
      blocking_cmd("get_org_security_policy", kState).fixture("security_policy")
          .body(&controller::get_org_security_policy),
      blocking_cmd("get_audit_events", kState, optional_u32("limit"), optional_text("eventType")).fixture("audit_events")
          .body(&controller::get_audit_events),
      // Relay and media status, remote-desktop automation snapshots.
      sync_cmd("get_relay_status", kState).body(&cloud::get_relay_status),
      sync_cmd("get_remote_webrtc_status_cmd", kState).body(&remote_desktop::get_remote_webrtc_status_cmd),
      sync_cmd("set_remote_desktop_automation_snapshot_cmd", kState, optional_text("windowLabel"), any("snapshot"))
          .body(&set_remote_desktop_automation_snapshot_cmd),
      sync_cmd("get_remote_desktop_automation_snapshot_cmd", kState, optional_text("windowLabel"))
          .body(&get_remote_desktop_automation_snapshot_cmd),
      sync_cmd("clear_remote_desktop_automation_snapshot_cmd", kState, optional_text("windowLabel"))
          .body(&clear_remote_desktop_automation_snapshot_cmd),
      // Instance media and cloud devices.
      blocking_cmd("get_instance_media_transport_config_cmd", kState, text("instanceId"))
          .body(&controller::get_instance_media_transport_config_cmd),
      blocking_cmd("get_instance_media_session_bootstrap_cmd", kState, text("instanceId"))
          .body(&controller::get_instance_media_session_bootstrap_cmd),
      blocking_cmd("report_instance_media_usage_cmd", kState, text("instanceId"), any("payload"))
          .body(&controller::report_instance_media_usage_cmd),
      blocking_cmd("report_instance_terminal_usage_cmd", kState, text("instanceId"), any("payload"))
          .body(&controller::report_instance_terminal_usage_cmd),
      blocking_cmd("get_instance_relay_runtime_status_cmd", kState, text("instanceId"))
          .body(&controller::get_instance_relay_runtime_status_cmd),
      blocking_cmd("get_cloud_devices", kState).fixture("cloud_devices")
          .body(&controller::get_cloud_devices),
      blocking_cmd("get_current_cloud_device_cmd", kState)
          .body(&controller::get_current_cloud_device_cmd),
      // Shell, usage, ticket, clients and host.
      // These answer null (a Status) once done.
      sync_cmd("persist_window_state", kApp).body([](const AppHandle& app) -> Status {
        shell::persist_window_state(*app.state);
        return {};
      }),
      sync_cmd("quit_app", kApp).body([](const AppHandle& app) -> Status {
        shell::quit_app(*app.state);
        return {};
      }),
      sync_cmd("update_tray_tooltip", kAppState).body([](const AppHandle&, app::AppState& state) -> Status {
        shell::update_tray_tooltip(state);
        return {};
      }),
      sync_cmd("get_home_dir", kNone).body(&settings::get_home_dir),
      sync_cmd("get_program_folder_cmd", kNone).body(&config::get_program_folder_cmd),
      blocking_cmd("get_usage_cmd", kNone).body(&core::desktop::get_usage_cmd),
      blocking_cmd("get_cloud_devices_ticket", kState, text("instanceId"))
          .body(&controller::get_cloud_devices_ticket),
      sync_cmd("kick_client", kState, text("clientId")).body(&remote::kick_client),
      sync_cmd("get_host_os_cmd", kNone).body(&settings::get_host_os_cmd),
      sync_cmd("get_local_hostname_cmd", kNone).body(&settings::get_local_hostname_cmd),
      // Relay client sessions.
      async_cmd("relay_client_connect", kAppState, text("instanceId")).body(&relay_client::relay_client_connect),
      async_cmd("relay_client_invoke", kState, text("sessionId"), text("cmd"), any("args"))
          .body(&relay_client::relay_client_invoke),
      async_cmd("relay_client_listen", kState, text("sessionId"), text("event"), optional_any("options"))
          .body(&relay_client::relay_client_listen),
      async_cmd("relay_client_unlisten", kState, text("sessionId"), text("event"))
          .body(&relay_client::relay_client_unlisten),
      async_cmd("relay_client_send_envelope", kState, text("sessionId"), text("channel"), text("messageType"),
                any("payload"), optional_u64("seq"), optional_u64("reference"))
          .body(&relay_client::relay_client_send_envelope),
      async_cmd("relay_client_probe", kState, text("sessionId")).body(&relay_client::relay_client_probe),
      async_cmd("relay_client_disconnect", kState, text("sessionId")).body(&relay_client::relay_client_disconnect),
      // Target groups, snippets, tags and security policy.
      blocking_cmd("list_target_groups", kState).fixture("target_groups")
          .body(&controller::list_target_groups),
      blocking_cmd("create_target_group", kState, text("name"), any("selector"))
          .body(&controller::create_target_group),
      blocking_cmd("delete_target_group", kState, text("groupId"))
          .body(&controller::delete_target_group),
      blocking_cmd("list_saved_snippets", kState).fixture("saved_snippets")
          .body(&controller::list_saved_snippets),
      blocking_cmd("create_saved_snippet", kState, text("name"), text("command"), optional_text("workingDir"))
          .body(&controller::create_saved_snippet),
      blocking_cmd("delete_saved_snippet", kState, text("snippetId"))
          .body(&controller::delete_saved_snippet),
      blocking_cmd("get_instance_tags", kState, text("instanceId"))
          .body(&controller::get_instance_tags),
      blocking_cmd("update_instance_tags", kState, text("instanceId"), any("tags"))
          .body(&controller::update_instance_tags),
      blocking_cmd("update_org_security_policy", kState, any("policy"))
          .body(&controller::update_org_security_policy),
  };
}

}  // namespace

std::shared_ptr<const CommandTable> desktop_command_table() {
  static const auto table = std::make_shared<const CommandTable>(desktop_rows());
  return table;
}

}  // namespace korvanel::commands
