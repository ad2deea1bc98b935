/*
 * Turns the home folder and the workspace setting into the agent's folder and file paths; each
 * file function goes through agent_dir, which picks the folder by scope, so a missing workspace
 * carries through as none.
 */
#include "core/agent_paths.hpp"

namespace korvanel::core {

// Only the exact text "global" is global: "Global", an empty text or a typo all choose the project
// scope.
Scope parse_scope(std::string_view text) { return text == "global" ? Scope::Global : Scope::Project; }

std::string_view scope_name(Scope scope) { return scope == Scope::Global ? "global" : "project"; }

std::filesystem::path global_agent_dir(const std::filesystem::path& home) {
  if (home.empty()) return std::filesystem::path(kAgentDirName);
  return home / kAgentDirName;
}

std::optional<std::filesystem::path> project_agent_dir(const std::string& workspace_root) {
  if (workspace_root.empty()) return std::nullopt;
  return std::filesystem::path(workspace_root) / kAgentDirName;
}

std::optional<std::filesystem::path> agent_dir(const AgentPaths& paths, Scope scope) {
  if (scope == Scope::Global) return global_agent_dir(paths.home);
  return project_agent_dir(paths.workspace_root);
}

std::optional<std::filesystem::path> mcp_file(const AgentPaths& paths, Scope scope) {
  auto dir = agent_dir(paths, scope);
  if (!dir) return std::nullopt;
  // In the project scope the MCP file and the settings file are the same settings.local.json, so
  // MCP servers and settings share one file there.
  return *dir / (scope == Scope::Global ? "config.json" : "settings.local.json");
}

std::optional<std::filesystem::path> settings_file(const AgentPaths& paths, Scope scope) {
  auto dir = agent_dir(paths, scope);
  if (!dir) return std::nullopt;
  return *dir / (scope == Scope::Global ? "settings.json" : "settings.local.json");
}

std::filesystem::path agent_projects_dir(const std::filesystem::path& home) {
  return global_agent_dir(home) / "projects";
}

}  // namespace korvanel::core
