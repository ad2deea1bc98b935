/*
 * Runs the workspace, agent settings and usage commands as thin wrappers: each cmd function calls
 * one core function with the call's AgentPaths and turns its result into an Answer, and each
 * desktop function supplies current_agent_paths(), plus recorded_session_cwds() for projects, then
 * forwards to the cmd function of the same name. Writes answer JSON true on success through done.
 */
#include "core/commands.hpp"

#include "sessions/scanners.hpp"

#include "base/answer.hpp"
#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "core/agent_settings.hpp"
#include "core/dir_walk.hpp"
#include "core/git.hpp"
#include "core/path_guard.hpp"
#include "core/project_info.hpp"
#include "core/usage.hpp"
#include "core/workspace.hpp"
#include "os/paths.hpp"

namespace korvanel::core {
namespace {

// A bare Status becomes an answer: its error text on failure, JSON true on success.
Answer done(const Status& status) {
  if (!status) return fail(status.error());
  return json::Json(true);
}

}  // namespace

AgentPaths current_agent_paths() { return AgentPaths{os::home_dir(), config::load_config().workspace_root}; }

SessionCwdSource recorded_session_cwds() {
  // The scanning happens only when the returned function is called; each of the three scanners
  // then runs unlimited on the same root and their working folders are joined in scanner order.
  return [](const std::string& root) -> Result<std::vector<std::string>> {
    std::vector<std::string> cwds;
    for (auto scan : {&sessions::scan_claude_sessions, &sessions::scan_codex_sessions, &sessions::scan_gemini_sessions}) {
      // A scanner that finds nothing adds nothing, and this source itself never returns an error.
      for (auto& session : scan(root, /*limited=*/false)) cwds.push_back(std::move(session.cwd));
    }
    return cwds;
  };
}

void answer_on_blocking_pool(Runtime& runtime, std::function<Answer()> body, std::function<void(Answer)> reply) {
  // Both functions are moved into the posted job, so the job owns them and reply runs right after
  // body in that same job.
  runtime.post_blocking([body = std::move(body), reply = std::move(reply)] { reply(body()); });
}

namespace cmd {

Answer detect_workspaces(const AgentPaths& paths) { return to_answer(core::detect_workspaces(paths.home)); }

Answer get_workspace_projects_cmd(const AgentPaths& paths, const SessionCwdSource& sessions) {
  // A workspace root that is not a folder, after following links, answers an empty list without
  // scanning any sessions.
  if (!is_directory_following_links(paths.workspace_root)) return json::Json::array();
  auto cwds = sessions(paths.workspace_root);
  // A failing session source fails the whole command rather than listing projects without it.
  if (!cwds) return fail(cwds.error());
  return to_answer(list_workspace_projects(paths.workspace_root, *cwds));
}

Answer get_workspace_files_cmd(const AgentPaths& paths) {
  return to_answer(walk_workspace_files(paths.workspace_root));
}

Answer get_project_info_cmd(const std::string& workspace) {
  auto info = collect_project_info(workspace);
  if (!info) return fail(info.error());
  return to_answer(*info);
}

Answer get_git_branch(const AgentPaths& paths) { return json::Json(current_workspace_branch(paths.workspace_root)); }

Answer get_mcps_cmd(const AgentPaths& paths) { return to_answer(list_mcp_servers(paths)); }

Answer save_mcp_cmd(const AgentPaths& paths, const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& scope) {
  // An unrecognised scope text saves to the project scope, as parse_scope decides.
  return done(save_mcp_server(paths, name, command, args, env, parse_scope(scope)));
}

Answer delete_mcp_cmd(const AgentPaths& paths, const std::string& name, const std::string& scope) {
  return done(delete_mcp_server(paths, name, parse_scope(scope)));
}

Answer get_hooks_cmd(const AgentPaths& paths) { return to_answer(list_hooks(paths)); }

Answer get_skills_cmd(const AgentPaths& paths) { return to_answer(list_all_skills(paths)); }

Answer delete_skill_cmd(const AgentPaths& paths, const std::string& path) { return done(delete_skill(path, paths)); }

// The settings object is the answer itself; this command has no error path.
Answer get_agent_settings_cmd(const AgentPaths& paths) { return agent_settings_json(paths); }

Answer set_agent_setting(const AgentPaths& paths, const std::string& key, const json::Json& value,
                         const std::string& scope) {
  return done(write_agent_setting(paths, key, value, parse_scope(scope)));
}

Answer get_memory_files_cmd(const AgentPaths& paths) { return to_answer(list_memory_files(paths.home)); }

Answer read_file_cmd(const AgentPaths& paths, const std::string& path) {
  auto text = read_agent_file(path, paths);
  if (!text) return fail(text.error());
  return json::Json(std::move(*text));
}

Answer save_file_cmd(const AgentPaths& paths, const std::string& path, const std::string& content) {
  return done(write_agent_file(path, content, paths));
}

// Every transcript of every project is read: on the background readers,
// below the terminals' priority.
Answer get_usage_stats_cmd(const AgentPaths& paths) {
  return run_in_background([&] { return to_answer(collect_usage_stats(agent_projects_dir(paths.home), now_ms())); });
}

Answer get_usage_cmd(const AgentPaths& paths) {
  // The same statistics as get_usage_stats_cmd, reshaped into rows by usage_rows.
  return run_in_background(
      [&] { return to_answer(usage_rows(collect_usage_stats(agent_projects_dir(paths.home), now_ms()))); });
}

}  // namespace cmd

namespace desktop {

// Each desktop command loads the configuration afresh, so two commands in a row may see different
// workspace roots if the file changes between them.
Answer detect_workspaces() { return cmd::detect_workspaces(current_agent_paths()); }
Answer get_workspace_projects_cmd() {
  return cmd::get_workspace_projects_cmd(current_agent_paths(), recorded_session_cwds());
}
Answer get_workspace_files_cmd() { return cmd::get_workspace_files_cmd(current_agent_paths()); }
// The workspace comes from the caller, not from the configuration.
Answer get_project_info_cmd(const std::string& workspace) { return cmd::get_project_info_cmd(workspace); }
Answer get_git_branch() { return cmd::get_git_branch(current_agent_paths()); }
Answer get_mcps_cmd() { return cmd::get_mcps_cmd(current_agent_paths()); }
Answer save_mcp_cmd(const std::string& name, const std::string& command, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& scope) {
  return cmd::save_mcp_cmd(current_agent_paths(), name, command, args, env, scope);
}
Answer delete_mcp_cmd(const std::string& name, const std::string& scope) {
  return cmd::delete_mcp_cmd(current_agent_paths(), name, scope);
}
Answer get_hooks_cmd() { return cmd::get_hooks_cmd(current_agent_paths()); }
Answer get_skills_cmd() { return cmd::get_skills_cmd(current_agent_paths()); }
Answer delete_skill_cmd(const std::string& path) { return cmd::delete_skill_cmd(current_agent_paths(), path); }
Answer get_agent_settings_cmd() { return cmd::get_agent_settings_cmd(current_agent_paths()); }
Answer set_agent_setting(const std::string& key, const json::Json& value, const std::string& scope) {
  return cmd::set_agent_setting(current_agent_paths(), key, value, scope);
}
Answer get_memory_files_cmd() { return cmd::get_memory_files_cmd(current_agent_paths()); }
Answer read_file_cmd(const std::string& path) { return cmd::read_file_cmd(current_agent_paths(), path); }
Answer save_file_cmd(const std::string& path, const std::string& content) {
  return cmd::save_file_cmd(current_agent_paths(), path, content);
}
Answer get_usage_stats_cmd() { return cmd::get_usage_stats_cmd(current_agent_paths()); }
Answer get_usage_cmd() { return cmd::get_usage_cmd(current_agent_paths()); }

}  // namespace desktop
}  // namespace korvanel::core
