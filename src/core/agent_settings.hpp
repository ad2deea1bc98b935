#pragma once
// The agent's own configuration files: MCP servers, hooks, skills, memory
// files and the raw settings objects. Every call reads the files afresh.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "core/agent_paths.hpp"

namespace korvanel::core {

struct McpInfo {
  static constexpr std::string_view kRecordName = "McpInfo";
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::string scope;
  bool enabled = true;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
    v.required("command", command);
    v.required("args", args);
    v.required("scope", scope);
    v.required("enabled", enabled);
  }
  bool operator==(const McpInfo&) const = default;
};

struct HookInfo {
  static constexpr std::string_view kRecordName = "HookInfo";
  std::string event;
  std::string command;
  template <class V>
  void fields(V& v) {
    v.required("event", event);
    v.required("command", command);
  }
  bool operator==(const HookInfo&) const = default;
};

struct SkillInfo {
  static constexpr std::string_view kRecordName = "SkillInfo";
  std::string name;
  std::string description;
  std::string scope;
  std::string path;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
    v.required("description", description);
    v.required("scope", scope);
    v.required("path", path);
  }
  bool operator==(const SkillInfo&) const = default;
};

struct MemoryFileInfo {
  static constexpr std::string_view kRecordName = "MemoryFileInfo";
  std::string name;
  std::string path;
  std::uint64_t size_kb = 0;
  std::string project;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
    v.required("path", path);
    v.required("sizeKb", size_kb);
    v.required("project", project);
  }
  bool operator==(const MemoryFileInfo&) const = default;
};

// The parsed file, or null when it is missing, unreadable or not JSON.
nlohmann::json read_json_file_if_exists(const std::filesystem::path& path);

std::vector<McpInfo> parse_mcp_servers(const nlohmann::json& value, Scope scope);
std::vector<HookInfo> parse_hooks(const nlohmann::json& value);
std::vector<SkillInfo> list_skills(const std::filesystem::path& agent_folder, Scope scope);

// The global MCP servers, then the project's.
std::vector<McpInfo> list_mcp_servers(const AgentPaths& paths);
// The global hooks, then the project's.
std::vector<HookInfo> list_hooks(const AgentPaths& paths);
// The project skills, then the global ones.
std::vector<SkillInfo> list_all_skills(const AgentPaths& paths);
std::vector<MemoryFileInfo> list_memory_files(const std::filesystem::path& home);

// {globalSettings, projectSettings}: each the settings file's JSON or null.
nlohmann::json agent_settings_json(const AgentPaths& paths);

// Writes go through one path: the file is loaded (a missing one starts as
// {}), changed, and written back whole with sorted keys and a two-space
// indent. A file that cannot be read or parsed, or does not hold an object,
// is refused with an error and left as it is: rewriting it would lose what
// the user had there.
Status save_mcp_server(const AgentPaths& paths, const std::string& name, const std::string& command,
                       const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       Scope scope);
// "Config file not found" when the scope's MCP file does not exist.
Status delete_mcp_server(const AgentPaths& paths, const std::string& name, Scope scope);
// Sets one top-level member (null is stored as null).
Status write_agent_setting(const AgentPaths& paths, const std::string& key, const nlohmann::json& value,
                           Scope scope);

}  // namespace korvanel::core
