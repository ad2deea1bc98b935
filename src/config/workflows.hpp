#pragma once
// The custom workflows file, korvanel-workflows.json, beside the
// configuration file. Its entries belong to the clients of the command
// interface: they are stored and returned as handed over, only the members
// of objects come back ordered by name.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::config {

inline constexpr std::string_view kWorkflowsFileName = "korvanel-workflows.json";

// In the configuration directory, resolved anew at every call. The workspace
// override does not apply: instances opened for a workspace write it too.
std::filesystem::path custom_workflows_path();

// The stored list; empty when there is no file or it is not one JSON array.
std::vector<json::Json> load_custom_workflows();

// Replaces the stored list. An unreadable file is set aside first (as
// "korvanel-workflows.json.corrupt-<ms>"), so a save never destroys it.
// Error text: "Failed to write workflows: <reason>".
Status save_custom_workflows(const std::vector<json::Json>& workflows);

// The two command bodies: the list as a JSON array, and true once saved.
Result<json::Json> get_custom_workflows_cmd();
Result<json::Json> save_custom_workflows_cmd(const std::vector<json::Json>& workflows);

}  // namespace korvanel::config
