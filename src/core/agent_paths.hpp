#pragma once
// Where the coding agent keeps its files: a global folder in the home folder
// and a project folder in the configured workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::core {

// The folders one command call works with, read afresh at each call.
struct AgentPaths {
  std::filesystem::path home;   // the user's home folder; empty when unknown
  std::string workspace_root;   // the configured workspace folder as stored
};

enum class Scope { Global, Project };

// "global" is the global scope; any other text means the project.
Scope parse_scope(std::string_view text);
std::string_view scope_name(Scope scope);

inline constexpr std::string_view kAgentDirName = ".claude";

// home/.claude, or the relative ".claude" when the home folder is unknown.
std::filesystem::path global_agent_dir(const std::filesystem::path& home);

// <workspace>/.claude; none while no workspace folder is set, so that an empty
// setting never reads or writes the agent folder of whatever folder the
// program happens to run in.
std::optional<std::filesystem::path> project_agent_dir(const std::string& workspace_root);

// The folder of a scope (none for a project scope without a workspace).
std::optional<std::filesystem::path> agent_dir(const AgentPaths& paths, Scope scope);

// The MCP file and the settings file of a scope.
std::optional<std::filesystem::path> mcp_file(const AgentPaths& paths, Scope scope);
std::optional<std::filesystem::path> settings_file(const AgentPaths& paths, Scope scope);

// home/.claude/projects: one folder per project holding its transcripts and
// its memory folder.
std::filesystem::path agent_projects_dir(const std::filesystem::path& home);

}  // namespace korvanel::core
