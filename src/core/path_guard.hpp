#pragma once
// The guard in front of the file editor: only files inside the configured
// workspace or the global agent folder may be read, written or deleted.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/agent_paths.hpp"

namespace korvanel::core {

// The real path a guarded operation works on: the given path made absolute
// and normalised lexically, its longest existing part resolved through links
// and the rest appended. None when that path lies outside both roots, or
// when the path still climbs with "..".
std::optional<std::filesystem::path> resolve_allowed_path(std::string_view path, const AgentPaths& paths);

bool is_path_allowed(std::string_view path, const AgentPaths& paths);

// The file's whole text. Errors: the access error with the path as given,
// "Failed to read {}: {}".
Result<std::string> read_agent_file(const std::string& path, const AgentPaths& paths);

// Writes the text whole, creating missing parent folders. Errors: the
// access error, "Failed to create directory: {}", "Failed to write {}: {}".
Status write_agent_file(const std::string& path, std::string_view content, const AgentPaths& paths);

// Deletes one skill: a folder directly inside a `skills` folder of the
// global or project agent folder that holds SKILL.md and is not a link.
// Errors: the access error, "Skill directory not found: {}", "Not a skill
// folder: {}", "Failed to delete skill: {}".
Status delete_skill(const std::string& path, const AgentPaths& paths);

std::string access_denied_message(std::string_view path);

}  // namespace korvanel::core
