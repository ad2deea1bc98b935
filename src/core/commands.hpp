#pragma once
// The command bodies of the workspace, agent settings and usage views, as the
// command table calls them: typed arguments in, the JSON answer or the error
// text out. Each takes the folders of the call explicitly so that the desktop
// table, the remote table and the tests share them.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "core/agent_paths.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::core {

// The home folder and the configured workspace root, read afresh at each
// call (the configuration file may have changed since the last one).
AgentPaths current_agent_paths();

// The working folders of the agent sessions recorded under a workspace root.
using SessionCwdSource = std::function<Result<std::vector<std::string>>(const std::string& workspace_root)>;

// The working folders of every session of the three agents under the root,
// without the per-agent limits.
SessionCwdSource recorded_session_cwds();

using Answer = Result<nlohmann::json>;

namespace cmd {

// Workspaces and projects.
Answer detect_workspaces(const AgentPaths& paths);
Answer get_workspace_projects_cmd(const AgentPaths& paths, const SessionCwdSource& sessions);
Answer get_workspace_files_cmd(const AgentPaths& paths);
// Blocking: the table runs these two on the blocking pool.
Answer get_project_info_cmd(const std::string& workspace);
Answer get_git_branch(const AgentPaths& paths);

// Agent settings and guarded files.
Answer get_mcps_cmd(const AgentPaths& paths);
Answer save_mcp_cmd(const AgentPaths& paths, const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& scope);
Answer delete_mcp_cmd(const AgentPaths& paths, const std::string& name, const std::string& scope);
Answer get_hooks_cmd(const AgentPaths& paths);
Answer get_skills_cmd(const AgentPaths& paths);
Answer delete_skill_cmd(const AgentPaths& paths, const std::string& path);
Answer get_agent_settings_cmd(const AgentPaths& paths);
Answer set_agent_setting(const AgentPaths& paths, const std::string& key, const nlohmann::json& value,
                         const std::string& scope);
Answer get_memory_files_cmd(const AgentPaths& paths);
Answer read_file_cmd(const AgentPaths& paths, const std::string& path);
Answer save_file_cmd(const AgentPaths& paths, const std::string& path, const std::string& content);

// Token usage, counted up to the clock's now.
Answer get_usage_stats_cmd(const AgentPaths& paths);
Answer get_usage_cmd(const AgentPaths& paths);

}  // namespace cmd

// The same bodies as the desktop command table calls them: the folders of the
// call are the home folder and the configured workspace root, read afresh.
namespace desktop {

Answer detect_workspaces();
Answer get_workspace_projects_cmd();
Answer get_workspace_files_cmd();
Answer get_project_info_cmd(const std::string& workspace);
Answer get_git_branch();
Answer get_mcps_cmd();
Answer save_mcp_cmd(const std::string& name, const std::string& command, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& scope);
Answer delete_mcp_cmd(const std::string& name, const std::string& scope);
Answer get_hooks_cmd();
Answer get_skills_cmd();
Answer delete_skill_cmd(const std::string& path);
Answer get_agent_settings_cmd();
Answer set_agent_setting(const std::string& key, const nlohmann::json& value, const std::string& scope);
Answer get_memory_files_cmd();
Answer read_file_cmd(const std::string& path);
Answer save_file_cmd(const std::string& path, const std::string& content);
Answer get_usage_stats_cmd();
Answer get_usage_cmd();

}  // namespace desktop

// Runs `body` as one job on the runtime's blocking pool and hands its answer
// to `reply` there.
void answer_on_blocking_pool(Runtime& runtime, std::function<Answer()> body, std::function<void(Answer)> reply);

}  // namespace korvanel::core
