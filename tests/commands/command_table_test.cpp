/*
 * Checks the desktop command table that the page calls by name. Every name in kCommandNames must
 * be present, in that exact order, and find must return the stored row itself. A row's mode (Sync,
 * Async or Blocking) decides which of its two callables is set, and only sync rows report a lane
 * through desktop_lane_of. The expected sets of blocking rows, app rows and rows off the State
 * lane are written out here and compared whole, so a row added to the table without updating them
 * fails. Argument declarations are checked through a one-line signature string, name lookups must
 * match exactly, and a table built with a repeated name must throw.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvanel::commands {
namespace {

// The page's whole vocabulary, in its canonical order.
const std::vector<std::string> kCommandNames = {
    "get_e2e_runtime",
    "set_e2e_fixture",
    "clear_e2e_fixture",
    "automation_ready_cmd",
    "automation_complete_cmd",
    "get_config",
    "save_config_cmd",
    "get_sessions_cmd",
    "detect_installed_agents_cmd",
    "pty_spawn",
    "pty_write",
    "pty_resize",
    "pty_kill",
    "list_running_terminals",
    "get_pty_output_buffer",
    "get_pty_output_snapshot",
    "get_pty_output_since",
    "ack_pty_output",
    "start_remote_host",
    "get_remote_host_status",
    "stop_remote_host",
    "list_ui_monitors_cmd",
    "list_ui_windows_cmd",
    "get_ui_state_cmd",
    "read_focused_ui_cmd",
    "read_window_ui_cmd",
    "read_ui_at_point_cmd",
    "capture_screen_cmd",
    "capture_screen_preview_cmd",
    "capture_window_cmd",
    "capture_monitor_cmd",
    "activate_window_cmd",
    "ui_click_cmd",
    "ui_move_cmd",
    "ui_drag_cmd",
    "ui_scroll_cmd",
    "ui_type_text_cmd",
    "ui_press_key_cmd",
    "get_endpoint_runtime_status_cmd",
    "get_endpoint_agent_status_cmd",
    "get_endpoint_service_status_cmd",
    "get_service_host_runtime_status_cmd",
    "get_maintenance_host_status_cmd",
    "get_privileged_execution_status_cmd",
    "repair_endpoint_install_cmd",
    "operate_endpoint_agent_cmd",
    "execute_privileged_endpoint_action_cmd",
    "ensure_supervised_session_helper_cmd",
    "ensure_supervised_maintenance_host_cmd",
    "install_endpoint_service_cmd",
    "remove_endpoint_service_cmd",
    "start_endpoint_service_cmd",
    "stop_endpoint_service_cmd",
    "get_session_helper_status_cmd",
    "launch_session_helper_cmd",
    "stop_session_helper_cmd",
    "forward_session_helper_request_cmd",
    "launch_maintenance_host_cmd",
    "stop_maintenance_host_cmd",
    "configure_interactive_autostart_cmd",
    "remove_interactive_autostart_cmd",
    "get_skills_cmd",
    "get_mcps_cmd",
    "get_desktop_mcp_targets_cmd",
    "get_memory_files_cmd",
    "get_agent_settings_cmd",
    "read_file_cmd",
    "save_file_cmd",
    "delete_skill_cmd",
    "save_mcp_cmd",
    "delete_mcp_cmd",
    "install_desktop_mcp_target_cmd",
    "remove_desktop_mcp_target_cmd",
    "get_hooks_cmd",
    "set_agent_setting",
    "open_new_window",
    "send_notification",
    "get_git_branch",
    "get_github_info_cmd",
    "get_usage_stats_cmd",
    "get_project_info_cmd",
    "get_custom_workflows_cmd",
    "save_custom_workflows_cmd",
    "get_workspace_projects_cmd",
    "get_sessions_for_project_cmd",
    "get_workspace_files_cmd",
    "detect_workspaces",
    "launch_pinned_workspaces",
    "get_agent_account_cmd",
    "export_session_cmd",
    "get_tunnel_status",
    "start_tunnel",
    "stop_tunnel",
    "download_cloudflared",
    "set_remote_password",
    "clear_remote_password",
    "get_remote_auth_info",
    "cloud_sign_in",
    "cloud_sign_out",
    "get_cloud_status",
    "check_for_updates_cmd",
    "download_and_install_update_cmd",
    "start_update_install_cmd",
    "controller_sign_in",
    "controller_step_up",
    "controller_sign_out",
    "get_controller_status",
    "get_pending_rotations",
    "get_pending_privileged_approvals_cmd",
    "approve_pending_privileged_approval_cmd",
    "reject_pending_privileged_approval_cmd",
    "approve_pending_rotation",
    "reject_pending_rotation",
    "get_controller_devices",
    "revoke_controller_device",
    "get_org_context",
    "get_discovery_overview",
    "list_discovery_sites",
    "list_discovery_probes",
    "list_discovered_devices",
    "get_discovered_device",
    "list_controller_organizations",
    "switch_controller_organization",
    "list_endpoint_operation_templates",
    "get_endpoint_operation_template",
    "create_endpoint_operation_task",
    "get_org_members",
    "get_org_security_policy",
    "get_audit_events",
    "get_relay_status",
    "get_remote_webrtc_status_cmd",
    "set_remote_desktop_automation_snapshot_cmd",
    "get_remote_desktop_automation_snapshot_cmd",
    "clear_remote_desktop_automation_snapshot_cmd",
    "get_instance_media_transport_config_cmd",
    "get_instance_media_session_bootstrap_cmd",
    "report_instance_media_usage_cmd",
    "report_instance_terminal_usage_cmd",
    "get_instance_relay_runtime_status_cmd",
    "get_cloud_devices",
    "get_current_cloud_device_cmd",
    "persist_window_state",
    "quit_app",
    "update_tray_tooltip",
    "get_home_dir",
    "get_program_folder_cmd",
    "get_usage_cmd",
    "get_cloud_devices_ticket",
    "kick_client",
    "get_host_os_cmd",
    "get_local_hostname_cmd",
    "relay_client_connect",
    "relay_client_invoke",
    "relay_client_listen",
    "relay_client_unlisten",
    "relay_client_send_envelope",
    "relay_client_probe",
    "relay_client_disconnect",
    "list_target_groups",
    "create_target_group",
    "delete_target_group",
    "list_saved_snippets",
    "create_saved_snippet",
    "delete_saved_snippet",
    "get_instance_tags",
    "update_instance_tags",
    "update_org_security_policy",
};

// The rows whose info.app flag is set, compared as a set. The flag is separate from the mode:
// pty_kill is an app row on the Terminal lane, and get_desktop_mcp_targets_cmd is an app row that
// is also blocking.
const std::set<std::string> kAppCommands = {
    "persist_window_state",
    "quit_app",
    "update_tray_tooltip",
    "get_desktop_mcp_targets_cmd",
    "install_desktop_mcp_target_cmd",
    "remove_desktop_mcp_target_cmd",
    "pty_spawn",
    "pty_kill",
    "start_remote_host",
    "cloud_sign_in",
    "controller_sign_in",
    "controller_step_up",
    "relay_client_connect",
    "repair_endpoint_install_cmd",
    // Its policy refresh waits on the cloud, so it runs on the blocking pool.
    "get_endpoint_agent_status_cmd",
    "operate_endpoint_agent_cmd",
    "execute_privileged_endpoint_action_cmd",
    "check_for_updates_cmd",
    "download_and_install_update_cmd",
    "start_update_install_cmd",
};

// Bodies that read many files, run a program or capture the screen run on
// the blocking pool rather than on a serial lane, where they would hold up
// every invoke queued behind them.
const std::set<std::string> kBlockingCommands = {
    "get_sessions_cmd", "get_git_branch", "get_agent_account_cmd", "download_cloudflared", "get_project_info_cmd",
    "get_github_info_cmd", "detect_installed_agents_cmd", "list_ui_monitors_cmd", "list_ui_windows_cmd",
    "get_ui_state_cmd", "read_focused_ui_cmd", "read_window_ui_cmd", "read_ui_at_point_cmd", "capture_screen_cmd",
    "capture_screen_preview_cmd", "forward_session_helper_request_cmd", "capture_window_cmd", "capture_monitor_cmd", "get_skills_cmd", "get_mcps_cmd",
    "get_desktop_mcp_targets_cmd", "get_memory_files_cmd", "get_agent_settings_cmd",
    "install_desktop_mcp_target_cmd", "remove_desktop_mcp_target_cmd", "get_hooks_cmd", "open_new_window",
    "send_notification", "get_usage_stats_cmd", "get_workspace_projects_cmd", "get_sessions_for_project_cmd",
    "get_workspace_files_cmd", "detect_workspaces", "launch_pinned_workspaces", "export_session_cmd",
    "get_usage_cmd", "start_tunnel",
    // The controller's requests wait on the cloud, up to their time-outs.
    "get_pending_rotations", "approve_pending_rotation", "reject_pending_rotation", "get_controller_devices",
    "revoke_controller_device", "get_org_context", "get_discovery_overview", "list_discovery_sites",
    "list_discovery_probes", "list_discovered_devices", "get_discovered_device", "list_controller_organizations",
    "switch_controller_organization", "list_endpoint_operation_templates", "get_endpoint_operation_template",
    "create_endpoint_operation_task", "get_org_members", "get_org_security_policy", "get_audit_events",
    "get_instance_media_transport_config_cmd", "get_instance_media_session_bootstrap_cmd",
    "report_instance_media_usage_cmd", "report_instance_terminal_usage_cmd", "get_instance_relay_runtime_status_cmd",
    "get_cloud_devices", "get_current_cloud_device_cmd", "get_cloud_devices_ticket", "list_target_groups",
    "create_target_group", "delete_target_group", "list_saved_snippets", "create_saved_snippet",
    "delete_saved_snippet", "get_instance_tags", "update_instance_tags", "update_org_security_policy"};

// Sync rows off the state lane: terminal input keeps its own order and never
// waits behind a settings body; synthetic input keeps its own.
const std::map<std::string, Lane> kLaneCommands = {
    {"pty_write", Lane::Terminal},          {"pty_resize", Lane::Terminal},    {"pty_kill", Lane::Terminal},
    {"activate_window_cmd", Lane::Input},   {"ui_click_cmd", Lane::Input},     {"ui_move_cmd", Lane::Input},
    {"ui_drag_cmd", Lane::Input},           {"ui_scroll_cmd", Lane::Input},    {"ui_type_text_cmd", Lane::Input},
    {"ui_press_key_cmd", Lane::Input}};

// "key:type" per argument, "?" after an optional type.
std::string signature(const CommandInfo& info) {
  // Arguments are joined with single spaces. A type may itself contain a space, as in "string
  // list".
  std::string out;
  for (const auto& arg : info.arguments) {
    if (!out.empty()) out += " ";
    // For example, termId then afterSeq gives "termId:string afterSeq:u64", and an optional
    // monitorId gives "monitorId:string?".
    out += std::string(arg.key) + ":" + std::string(arg.type) + (arg.optional ? "?" : "");
  }
  return out;
}

// Every canonical name must be found, the table must hold exactly that many rows, and row i must
// carry name i. find must also return the address of that stored row, not a copy.
TEST(CommandTable, HoldsEveryCommandInCanonicalOrder) {
  const auto table = desktop_command_table();
  const auto& entries = table->entries();
  for (const auto& name : kCommandNames) {
    EXPECT_NE(table->find(name), nullptr) << "missing from the command table: " << name;
  }
  ASSERT_EQ(entries.size(), kCommandNames.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].info.name, kCommandNames[i]) << "position " << i + 1;
    EXPECT_EQ(table->find(kCommandNames[i]), &entries[i]);
  }

  // These counts are only printed for whoever runs the tests. Nothing here asserts them.
  std::size_t built = 0;
  std::size_t fixture_only = 0;
  std::vector<std::string> built_names;
  for (const auto& entry : entries) {
    if (entry.info.built) {
      ++built;
      built_names.emplace_back(entry.info.name);
    } else if (entry.info.fixture_key) {
      ++fixture_only;
    }
  }
  std::cout << "commands with real bodies: " << built << " of " << entries.size() << "; " << fixture_only
            << " more answer end-to-end fixtures only; the rest answer \"Not available yet\"\n";
  for (const auto& name : built_names) std::cout << "  built: " << name << "\n";
}

// Tallies modes, app rows, state rows and non-default lanes over the whole table and compares them
// with the lists above.
TEST(CommandTable, ModesAndContextsMatchTheVocabulary) {
  const auto table = desktop_command_table();
  std::size_t sync = 0, async = 0, blocking = 0, with_state = 0;
  std::set<std::string> app, blocking_names;
  std::map<std::string, Lane> lanes;
  for (const auto& entry : table->entries()) {
    const auto& info = entry.info;
    switch (info.mode) {
      case Mode::Sync:
        ++sync;
        break;
      case Mode::Async:
        ++async;
        break;
      case Mode::Blocking:
        ++blocking;
        blocking_names.emplace(info.name);
        break;
    }
    if (info.app) app.emplace(info.name);
    if (info.state) ++with_state;
    // Only rows off the State lane are collected, so the map equals kLaneCommands exactly only if
    // every other row stays on the State lane.
    if (info.lane != Lane::State) lanes.emplace(info.name, info.lane);
    // desktop_lane_of reports a lane only for sync rows. For async and blocking rows it gives
    // nullopt whatever info.lane holds.
    EXPECT_EQ(desktop_lane_of(info.name), info.mode == Mode::Sync ? std::optional(info.lane) : std::nullopt)
        << info.name;
    // A row runs the way its mode says.
    EXPECT_EQ(static_cast<bool>(entry.run), info.mode == Mode::Sync) << info.name;
    // Together with the check above, exactly one of run and run_task is set on each row.
    EXPECT_EQ(static_cast<bool>(entry.run_task), info.mode != Mode::Sync) << info.name;
  }
  // 77 + 17 + 73 = 167, the number of names in kCommandNames, so every row falls into one of the
  // three modes.
  EXPECT_EQ(sync, 77u);
  EXPECT_EQ(async, 17u);
  EXPECT_EQ(blocking, 73u);
  EXPECT_EQ(blocking_names, kBlockingCommands);
  EXPECT_EQ(lanes, kLaneCommands);
  EXPECT_EQ(app.size(), 20u);
  EXPECT_EQ(app, kAppCommands);
  // 84 rows declare that they take the state context.
  EXPECT_EQ(with_state, 84u);
}

// Spot-checks the argument declarations of a spread of rows: none, plain, optional, list and map
// types, and named argument structs.
TEST(CommandTable, ArgumentsAreDeclaredInExtractionOrder) {
  struct Case {
    std::string name;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"get_home_dir", ""},
      {"pty_write", "termId:string data:string"},
      {"pty_resize", "termId:string rows:u16 cols:u16"},
      {"get_pty_output_since", "termId:string afterSeq:u64"},
      {"save_config_cmd", "data:any"},
      {"save_mcp_cmd", "name:string command:string args:string list env:string map scope:string"},
      {"save_custom_workflows_cmd", "workflows:value list"},
      {"automation_complete_cmd", "requestId:string ok:boolean result:any? error:string?"},
      {"capture_monitor_cmd", "monitorId:string?"},
      {"capture_screen_preview_cmd", "args:CapturePreviewArgs?"},
      {"ui_click_cmd", "args:UiClickArgs"},
      {"set_e2e_fixture", "fixture:DesktopE2EFixture"},
      {"set_remote_desktop_automation_snapshot_cmd", "windowLabel:string? snapshot:any"},
      {"get_audit_events", "limit:u32? eventType:string?"},
      {"list_discovered_devices", "scope:string? siteId:string? reachability:string? installability:string?"},
      {"relay_client_send_envelope",
       "sessionId:string channel:string messageType:string payload:any seq:u64? reference:u64?"},
      {"relay_client_listen", "sessionId:string event:string options:any?"},
      {"repair_endpoint_install_cmd", "args:RepairEndpointInstallArgs?"},
      {"create_endpoint_operation_task", "args:EndpointOperationTaskArgs"},
  };
  const auto table = desktop_command_table();
  for (const auto& c : cases) {
    const auto* entry = table->find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(signature(entry->info), c.signature) << c.name;
  }
}

// Lookup is exact. Case, leading or trailing spaces, a shorter or longer name, a hyphen and the
// empty string all miss.
TEST(CommandTable, NamesMatchExactly) {
  const auto table = desktop_command_table();
  for (const std::string name :
       {"Get_config", "get_config ", " get_config", "get_confi", "get_configs", "GET_CONFIG", "get-config", ""}) {
    EXPECT_EQ(table->find(name), nullptr) << "'" << name << "'";
  }
}

// Building a table with a name used twice throws std::logic_error, even when the two rows differ
// in mode and context.
TEST(CommandTable, RefusesARepeatedName) {
  std::vector<CommandEntry> rows = {sync_cmd("twice", kNone), async_cmd("twice", kState)};
  EXPECT_THROW(CommandTable{std::move(rows)}, std::logic_error);
}

}  // namespace
}  // namespace korvanel::commands
