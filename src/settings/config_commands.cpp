/*
 * Applies a JSON settings object to the stored config and serves the config commands.
 * merge_settings copies only the members that are present, so a partial object changes just those
 * fields; save_config_cmd runs it inside config::update_config. get_config_cmd returns the loaded
 * config with remote_password removed, and launch_pinned_workspaces passes the pinned list and
 * workspace root to one launcher kept for the life of the process.
 */
#include "settings/config_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "os/paths.hpp"
#include "settings/host_commands.hpp"

namespace korvanel::settings {
namespace {

// Sets `field` when the member is present and reads as its type.
template <class T>
void take(const nlohmann::json& data, const char* key, T& field) {
  const auto it = data.find(key);
  // An absent member leaves the field unchanged, and so does a present member for which read_value
  // gives nothing.
  if (it == data.end()) return;
  // Strict reading also refuses a grid size that would not fit 32 bits
  // rather than wrapping it around to a different size.
  if (auto value = json::read_value<T>(*it, key)) field = std::move(*value);
}

// A present member sets the text, or clears it when it is anything else.
void take_or_clear(const nlohmann::json& data, const char* key, std::optional<std::string>& field) {
  const auto it = data.find(key);
  if (it == data.end()) return;
  // Unlike take, a present member of any other type, null included, clears the field.
  if (it->is_string()) field = it->get<std::string>();
  else field.reset();
}

}  // namespace

void merge_settings(config::Config& config, const nlohmann::json& data) {
  // A non-object such as an array or null changes nothing.
  if (!data.is_object()) return;
  take(data, "skipPermissions", config.skip_permissions);
  take(data, "workspaceRoot", config.workspace_root);
  take(data, "openSessions", config.open_sessions);
  take(data, "hideSettingsToast", config.hide_settings_toast);
  take(data, "gridCols", config.grid_cols);
  take(data, "gridRows", config.grid_rows);
  take(data, "pinnedSessions", config.pinned_sessions);
  take(data, "workspacePaths", config.workspace_paths);
  take(data, "pinnedWorkspaces", config.pinned_workspaces);
  take(data, "defaultAgent", config.default_agent);
  take(data, "updateChannel", config.update_channel);
  take_or_clear(data, "cloudInstanceId", config.cloud_instance_id);
  take_or_clear(data, "cloudUserEmail", config.cloud_user_email);
  take(data, "cloudEnabled", config.cloud_enabled);
  take_or_clear(data, "cloudControllerDeviceId", config.cloud_controller_device_id);
  take_or_clear(data, "cloudControllerEmail", config.cloud_controller_email);
  take_or_clear(data, "cloudControllerName", config.cloud_controller_name);
  take_or_clear(data, "cloudControllerType", config.cloud_controller_type);
  take_or_clear(data, "cloudControllerDisplayName", config.cloud_controller_display_name);
  take_or_clear(data, "cloudControllerPlatform", config.cloud_controller_platform);
  take(data, "cloudControllerEnabled", config.cloud_controller_enabled);
}

Result<nlohmann::json> save_config_cmd(const nlohmann::json& data) {
  // Success answers true, and a failed update passes its error on through fail.
  auto saved = config::update_config([&](config::Config& config) { merge_settings(config, data); });
  if (!saved) return fail(saved.error());
  return nlohmann::json(true);
}

Result<nlohmann::json> launch_pinned_workspaces() {
  // Built on the first call with os::executable_path and reused by every later call.
  static PinnedWorkspaceLauncher launcher(os::executable_path);
  const config::Config config = config::load_config();
  auto launched = launcher.launch(config.pinned_workspaces, config.workspace_root);
  if (!launched) return fail(launched.error());
  return nlohmann::json(*launched);
}

config::Config get_config_cmd() {
  config::Config config = config::load_config();
  // The password is cleared only in the returned copy, so it is never sent back to the caller.
  config.remote_password.reset();
  return config;
}

}  // namespace korvanel::settings
