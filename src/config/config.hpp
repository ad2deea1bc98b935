#pragma once
// The program's configuration file, korvanel.json, and the one record it holds.
//
// There is no copy in memory: every reader calls load_config, which finds and
// parses the file anew, and every writer changes a loaded copy and saves the
// whole record. Writers that load, change and save should go through
// update_config, which holds the in-process lock across the three steps so
// that two writers never drop each other's changes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "model/update_operation.hpp"

namespace korvanel::config {

inline constexpr std::string_view kConfigFileName = "korvanel.json";
// The lookup tries the executable's own folder and this many ancestors.
inline constexpr int kConfigLookupAncestors = 5;

enum class RemoteExposureMode { LoopbackOnly, Lan, TunnelOnly };

std::string_view remote_exposure_mode_name(RemoteExposureMode mode);

}  // namespace korvanel::config

namespace korvanel::json {
// Stored as its name; any other text (another case included) is refused.
template <>
struct Codec<config::RemoteExposureMode> {
  static Result<config::RemoteExposureMode> read(const Json& value);
  static Ordered write(config::RemoteExposureMode mode);
};
}  // namespace korvanel::json

namespace korvanel::config {

struct OpenSession {
  static constexpr std::string_view kRecordName = "OpenSession";

  std::string session_id;
  std::string name;
  std::string cwd;  // empty when the terminal had none

  template <class V>
  void fields(V& v) {
    v.required("sessionId", session_id);
    v.required("name", name);
    v.required("cwd", cwd);
  }
  bool operator==(const OpenSession&) const = default;
};

struct WindowStateConfig {
  static constexpr std::string_view kRecordName = "WindowStateConfig";

  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;

  template <class V>
  void fields(V& v) {
    v.optional("width", width);
    v.optional("height", height);
    v.optional("x", x);
    v.optional("y", y);
    v.optional("maximized", maximized);
  }
  bool operator==(const WindowStateConfig&) const = default;
};

// Command-line templates for cloud tasks; "{{PROMPT_FILE}}" stands for the
// file holding the prompt. Empty selects the built-in command lines.
struct AgentRuntimeConfig {
  static constexpr std::string_view kRecordName = "AgentRuntimeConfig";

  std::optional<std::string> prompt_command_template;
  std::optional<std::string> investigate_command_template;

  template <class V>
  void fields(V& v) {
    v.optional("promptCommandTemplate", prompt_command_template);
    v.optional("investigateCommandTemplate", investigate_command_template);
  }
  bool operator==(const AgentRuntimeConfig&) const = default;
};

// Member initialisers are what a key missing from the file reads as.
struct Config {
  static constexpr std::string_view kRecordName = "Config";

  std::string workspace_root;
  bool skip_permissions = true;
  std::vector<OpenSession> open_sessions;
  bool hide_settings_toast = false;
  std::uint32_t grid_cols = 3;
  std::uint32_t grid_rows = 2;
  std::vector<std::string> pinned_sessions;
  std::vector<std::string> workspace_paths;
  std::vector<std::string> pinned_workspaces;
  std::optional<std::string> remote_password;  // bcrypt hash, never the password
  std::uint64_t remote_session_expiry = 3600;  // seconds
  RemoteExposureMode remote_exposure_mode = RemoteExposureMode::LoopbackOnly;
  std::vector<std::string> remote_allowed_origins;
  std::string update_channel;
  std::optional<model::UpdateOperationState> last_update_outcome;
  std::optional<model::PendingUpdateObservation> pending_update_observation;
  std::optional<std::string> cloud_instance_id;
  std::optional<std::string> cloud_user_email;
  bool cloud_enabled = false;
  std::optional<std::string> cloud_controller_device_id;
  std::optional<std::string> cloud_controller_email;
  std::optional<std::string> cloud_controller_name;
  std::optional<std::string> cloud_controller_type;
  std::optional<std::string> cloud_controller_display_name;
  std::optional<std::string> cloud_controller_platform;
  bool cloud_controller_enabled = false;
  std::optional<std::string> cloud_controller_org_id;
  std::optional<std::string> cloud_controller_org_name;
  std::optional<std::string> cloud_controller_org_role;
  std::optional<std::string> cloud_controller_org_type;
  std::optional<std::string> cloud_controller_billing_model;
  std::optional<std::string> cloud_controller_ownership_model;
  std::optional<std::string> cloud_controller_effective_plan;
  std::optional<std::string> cloud_controller_effective_plan_source;
  std::optional<std::string> cloud_controller_enforced_plan;
  std::optional<bool> cloud_controller_plan_model_aligned;
  std::string default_agent = "claude";
  AgentRuntimeConfig agent_runtime;
  std::optional<WindowStateConfig> window_state;

  template <class V>
  void fields(V& v) {
    v.required("workspaceRoot", workspace_root);
    v.required("skipPermissions", skip_permissions);
    v.optional("openSessions", open_sessions);
    v.optional("hideSettingsToast", hide_settings_toast);
    v.optional("gridCols", grid_cols);
    v.optional("gridRows", grid_rows);
    v.optional("pinnedSessions", pinned_sessions);
    v.optional("workspacePaths", workspace_paths);
    v.optional("pinnedWorkspaces", pinned_workspaces);
    v.optional("remotePassword", remote_password);
    v.optional("remoteSessionExpiry", remote_session_expiry);
    v.optional("remoteExposureMode", remote_exposure_mode);
    v.optional("remoteAllowedOrigins", remote_allowed_origins);
    v.optional("updateChannel", update_channel);
    v.optional("lastUpdateOutcome", last_update_outcome);
    v.optional("pendingUpdateObservation", pending_update_observation);
    v.optional("cloudInstanceId", cloud_instance_id);
    v.optional("cloudUserEmail", cloud_user_email);
    v.optional("cloudEnabled", cloud_enabled);
    v.optional("cloudControllerDeviceId", cloud_controller_device_id);
    v.optional("cloudControllerEmail", cloud_controller_email);
    v.optional("cloudControllerName", cloud_controller_name);
    v.optional("cloudControllerType", cloud_controller_type);
    v.optional("cloudControllerDisplayName", cloud_controller_display_name);
    v.optional("cloudControllerPlatform", cloud_controller_platform);
    v.optional("cloudControllerEnabled", cloud_controller_enabled);
    v.optional("cloudControllerOrgId", cloud_controller_org_id);
    v.optional("cloudControllerOrgName", cloud_controller_org_name);
    v.optional("cloudControllerOrgRole", cloud_controller_org_role);
    v.optional("cloudControllerOrgType", cloud_controller_org_type);
    v.optional("cloudControllerBillingModel", cloud_controller_billing_model);
    v.optional("cloudControllerOwnershipModel", cloud_controller_ownership_model);
    v.optional("cloudControllerEffectivePlan", cloud_controller_effective_plan);
    v.optional("cloudControllerEffectivePlanSource", cloud_controller_effective_plan_source);
    v.optional("cloudControllerEnforcedPlan", cloud_controller_enforced_plan);
    v.optional("cloudControllerPlanModelAligned", cloud_controller_plan_model_aligned);
    v.optional("defaultAgent", default_agent);
    v.optional("agentRuntime", agent_runtime);
    v.optional("windowState", window_state);
  }
  bool operator==(const Config&) const = default;
};

// "claude": the agent preselected when nothing else is stored.
std::string default_agent_name();

// The korvanel.json to use: the first that exists and may be believed
// (lookup.hpp) in the executable's folder or one of its five nearest
// ancestors, else the one in the executable's folder (created there at the
// first save). When that folder cannot hold our settings (not writable by
// us, or writable by others), the one in $XDG_CONFIG_HOME/korvanel instead.
// Never fails.
std::filesystem::path resolve_config_path();
// The same lookup starting from a given executable path ("." when it has no
// folder, as for an unknown executable).
std::filesystem::path resolve_config_path_for(const std::filesystem::path& executable);

// The executable's folder (the one the lookup starts from): the workspace of
// a configuration nobody has chosen one for yet.
std::filesystem::path program_folder();
// The command body: program_folder() as text. The page counts a workspace
// root equal to it as a first launch.
Result<json::Json> get_program_folder_cmd();

// The folder of the configuration file, where the workflows file, the
// automation bridge status file and the relay log live too.
std::filesystem::path config_directory();
std::filesystem::path config_directory_of(const std::filesystem::path& config_path);

// The record a missing or unreadable file stands for: the file's folder as
// the workspace, skip-permissions on, a 3 by 2 grid, everything else empty.
Config default_config(const std::filesystem::path& config_path);

// Reads the file anew, falling back to default_config on any failure, then
// applies the workspace override and the end-to-end rule. Never fails.
Config load_config();

// Writes the whole record (nothing while the workspace override is active).
// A file that could not be read is first set aside as
// "korvanel.json.corrupt-<ms>", so a save never destroys what it held. The
// error text is "Failed to save configuration: <reason>"; callers whose job
// is not to persist may ignore it.
Status save_config(const Config& config);

// load_config, `change`, save_config under the in-process configuration lock.
// `change` must not save by itself. Answers the save's status.
Status update_config(const std::function<void(Config&)>& change);

// The pretty file text: 39 keys in order, two-space indent, no final line feed.
std::string render_config(const Config& config);

// Makes the lookup start from `executable` instead of the running program
// while it lives, so tests can build their own folder trees (tests only).
class ScopedConfigLookupOverride {
 public:
  explicit ScopedConfigLookupOverride(std::filesystem::path executable);
  ~ScopedConfigLookupOverride();
  ScopedConfigLookupOverride(const ScopedConfigLookupOverride&) = delete;
  ScopedConfigLookupOverride& operator=(const ScopedConfigLookupOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace korvanel::config
