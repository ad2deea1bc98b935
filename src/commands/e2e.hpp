#pragma once
// End-to-end fixture mode and the remote-desktop automation snapshots: two
// small stores in the application state that automated tests and the page's
// automation use to drive the desktop without a cloud account.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {

// Ready-made answers for the organisation and controller queries. The state
// keeps one of these (AppState::e2e_fixture); a member that is absent or
// null answers nothing, so its command asks the cloud service as usual.
struct DesktopE2EFixture {
  static constexpr std::string_view kRecordName = "DesktopE2EFixture";

  std::optional<json::Json> controller_status;
  std::optional<json::Json> organization_context;
  std::optional<json::Json> organization_members;
  std::optional<json::Json> cloud_devices;
  std::optional<json::Json> pending_rotations;
  std::optional<json::Json> pending_privileged_approvals;
  std::optional<json::Json> controller_devices;
  std::optional<json::Json> audit_events;
  std::optional<json::Json> security_policy;
  std::optional<json::Json> target_groups;
  std::optional<json::Json> saved_snippets;

  template <class V>
  void fields(V& v) {
    v.optional("controllerStatus", controller_status);
    v.optional("organizationContext", organization_context);
    v.optional("organizationMembers", organization_members);
    v.optional("cloudDevices", cloud_devices);
    v.optional("pendingRotations", pending_rotations);
    v.optional("pendingPrivilegedApprovals", pending_privileged_approvals);
    v.optional("controllerDevices", controller_devices);
    v.optional("auditEvents", audit_events);
    v.optional("securityPolicy", security_policy);
    v.optional("targetGroups", target_groups);
    v.optional("savedSnippets", saved_snippets);
  }
};

}  // namespace korvanel::app

namespace korvanel::commands {

inline constexpr std::string_view kE2eDisabledError = "Desktop E2E runtime is disabled";
inline constexpr std::string_view kDefaultRemoteDesktopWindowLabel = "remote-desktop-session";

// Whether the mode is on is config::e2e_mode_enabled (KORVANEL_E2E), read anew
// at every call: switching it off stops fixture answers at once.

// The stored fixture's answer for a lookup key ("controller_status",
// "organization_context", "organization_members", "cloud_devices",
// "pending_rotations", "pending_privileged_approvals", "controller_devices",
// "audit_events", "security_policy", "target_groups", "saved_snippets"), or
// nothing: mode off, no fixture, member not given, or another key.
std::optional<json::Json> controller_cache_entry(const app::AppState& state, std::string_view lookup_key);

// The label trimmed of white space; "remote-desktop-session" when absent or blank.
std::string remote_desktop_window_label(const std::optional<std::string>& window_label);

// Command bodies.
json::Json get_e2e_runtime();
Result<bool> set_e2e_fixture(app::AppState& state, app::DesktopE2EFixture fixture);
Result<bool> clear_e2e_fixture(app::AppState& state);
json::Json set_remote_desktop_automation_snapshot_cmd(app::AppState& state, std::optional<std::string> window_label,
                                                      json::Json snapshot);
json::Json get_remote_desktop_automation_snapshot_cmd(app::AppState& state, std::optional<std::string> window_label);
bool clear_remote_desktop_automation_snapshot_cmd(app::AppState& state, std::optional<std::string> window_label);

}  // namespace korvanel::commands
