// The agent's files behind the path guard, workspaces and projects, usage,
// workflows, sessions, and the desktop-only effects a remote client asks for.
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/workflows.hpp"
#include "core/commands.hpp"
#include "core/path_guard.hpp"
#include "github/github_info.hpp"
#include "integrations/agent_cli.hpp"
#include "os/paths.hpp"
#include "proxy/arguments.hpp"
#include "proxy/rows.hpp"
#include "sessions/commands.hpp"
#include "settings/host_commands.hpp"

namespace korvanel::proxy {
namespace {

// The rows that read one required text and hand it to the desktop's body.
template <auto Body>
Result<json::Json> with_text(const ProxyCall& c, std::string_view key) {
  return and_then(required_string_arg(c.args, key), [](const std::string& value) { return to_answer(Body(value)); });
}

Result<json::Json> save_file(const ProxyCall& c) {
  return and_then(required_string_args(c.args, "path", "content"),
                  [](const TwoTexts& a) { return core::desktop::save_file_cmd(a.first, a.second); });
}

// The desktop's guarded delete, which removes only a skill folder inside an
// agent's skills folder: a remote client gets no wider reach than the page.
Result<json::Json> delete_skill(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "path"), [](const std::string& path) -> Result<json::Json> {
    const auto paths = core::current_agent_paths();
    if (!core::is_path_allowed(path, paths)) return fail("Access denied: " + path);
    return core::cmd::delete_skill_cmd(paths, path);
  });
}

// The same folder, seen through any links and spellings ("a/./b/").
bool same_folder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec_a;
  std::error_code ec_b;
  const auto real_a = std::filesystem::canonical(a, ec_a);
  const auto real_b = std::filesystem::canonical(b, ec_b);
  if (!ec_a && !ec_b) return real_a == real_b;
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// A remote browser learns about the workspaces of this desktop, not about
// any folder it names: only the configured root and the registered
// workspace folders are walked.
Result<json::Json> project_info(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "workspace"), [](const std::string& workspace) -> Result<json::Json> {
    const config::Config config = config::load_config();
    bool known = same_folder(workspace, config.workspace_root);
    for (const auto& path : config.workspace_paths) known = known || same_folder(workspace, path);
    if (!known) return fail("Access denied: not a workspace folder: " + workspace);
    return to_answer(core::desktop::get_project_info_cmd(workspace));
  });
}

Result<json::Json> save_mcp(const ProxyCall& c) {
  auto server = required_string_args(c.args, "name", "command");
  if (!server) return fail(server.error());
  const auto args = string_list_arg(c.args, "args");
  const auto env = string_map_arg(c.args, "env");
  auto scope = required_string_arg(c.args, "scope");
  if (!scope) return fail(scope.error());
  return core::desktop::save_mcp_cmd(server->first, server->second, args, env, *scope);
}

Result<json::Json> delete_mcp(const ProxyCall& c) {
  return and_then(required_string_args(c.args, "name", "scope"),
                  [](const TwoTexts& a) { return core::desktop::delete_mcp_cmd(a.first, a.second); });
}

Result<json::Json> set_agent_setting(const ProxyCall& c) {
  auto key = required_string_arg(c.args, "key");
  if (!key) return fail(key.error());
  const auto value = any_arg(c.args, "value");
  auto scope = required_string_arg(c.args, "scope");
  if (!scope) return fail(scope.error());
  return core::desktop::set_agent_setting(*key, value, *scope);
}

// Refused when it is not a list, as the desktop refuses it: whatever else
// stood there would replace the stored workflows.
Result<json::Json> save_workflows(const ProxyCall& c) {
  auto workflows = list_arg(c.args, "workflows");
  if (!workflows) return fail(missing_arg("workflows"));
  return config::save_custom_workflows_cmd(*workflows);
}

Result<json::Json> open_window(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "workspace"), [&](const std::string& workspace) -> Result<json::Json> {
    const settings::ExecutableLocator locate =
        c.options.executable ? c.options.executable : settings::ExecutableLocator(&os::executable_path);
    auto started = settings::start_workspace_window(workspace, locate);
    if (!started) {
      // The remote answer names the launch without the word "window".
      constexpr std::string_view kDesktopPrefix = "Failed to launch new window: ";
      const std::string& error = started.error();
      if (error.starts_with(kDesktopPrefix)) return fail("Failed to launch: " + error.substr(kDesktopPrefix.size()));
      return fail(error);
    }
    return json::Json(true);
  });
}

}  // namespace

std::vector<ProxyRow> workspace_rows() {
  return {
      {"get_skills_cmd", [](const ProxyCall&) { return core::desktop::get_skills_cmd(); }},
      {"get_mcps_cmd", [](const ProxyCall&) { return core::desktop::get_mcps_cmd(); }},
      {"get_memory_files_cmd", [](const ProxyCall&) { return core::desktop::get_memory_files_cmd(); }},
      {"get_agent_settings_cmd", [](const ProxyCall&) { return core::desktop::get_agent_settings_cmd(); }},
      {"get_hooks_cmd", [](const ProxyCall&) { return core::desktop::get_hooks_cmd(); }},
      {"read_file_cmd", [](const ProxyCall& c) { return with_text<&core::desktop::read_file_cmd>(c, "path"); }},
      {"save_file_cmd", &save_file},
      {"delete_skill_cmd", &delete_skill},
      {"save_mcp_cmd", &save_mcp},
      {"delete_mcp_cmd", &delete_mcp},
      {"set_agent_setting", &set_agent_setting},
      {"get_git_branch", [](const ProxyCall&) { return core::desktop::get_git_branch(); }},
      {"get_home_dir", [](const ProxyCall&) { return settings::get_home_dir(); }},
      {"get_program_folder_cmd", [](const ProxyCall&) { return config::get_program_folder_cmd(); }},
      {"get_host_os_cmd", [](const ProxyCall&) { return settings::get_host_os_cmd(); }},
      {"get_github_info_cmd",
       [](const ProxyCall& c) { return with_text<&github::get_github_info_cmd>(c, "workspace"); }},
      {"get_usage_stats_cmd", [](const ProxyCall&) { return core::desktop::get_usage_stats_cmd(); }},
      {"get_usage_cmd", [](const ProxyCall&) { return core::desktop::get_usage_cmd(); }},
      {"get_project_info_cmd", &project_info},
      {"get_custom_workflows_cmd", [](const ProxyCall&) { return config::get_custom_workflows_cmd(); }},
      {"save_custom_workflows_cmd", &save_workflows},
      {"get_workspace_projects_cmd", [](const ProxyCall&) { return core::desktop::get_workspace_projects_cmd(); }},
      {"get_sessions_for_project_cmd",
       [](const ProxyCall& c) { return with_text<&sessions::get_sessions_for_project_cmd>(c, "projectPath"); }},
      {"get_workspace_files_cmd", [](const ProxyCall&) { return core::desktop::get_workspace_files_cmd(); }},
      {"detect_workspaces", [](const ProxyCall&) { return core::desktop::detect_workspaces(); }},
      {"get_agent_account_cmd", [](const ProxyCall&) { return integrations::get_agent_account_cmd(); }},
      {"export_session_cmd",
       [](const ProxyCall& c) { return with_text<&sessions::export_session_cmd>(c, "sessionId"); }},
      {"open_new_window", &open_window},
      // The desktop's own surface (notifications, tray, further windows) is
      // not a remote client's to change.
      {"send_notification", [](const ProxyCall&) -> Result<json::Json> { return json::Json(nullptr); }},
      {"launch_pinned_workspaces", [](const ProxyCall&) -> Result<json::Json> { return json::Json(false); }},
      {"update_tray_tooltip", [](const ProxyCall&) -> Result<json::Json> { return json::Json(nullptr); }},
  };
}

}  // namespace korvanel::proxy
