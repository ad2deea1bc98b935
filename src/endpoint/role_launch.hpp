#pragma once
// What launching a maintenance host and a session helper share: the
// environment a role child starts with, waiting for its first heartbeat,
// and telling whether a recorded binary is one of ours.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

// This process's environment as "NAME=value" entries.
std::vector<std::string> inherited_environment();

struct LocalStart {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::filesystem::path status_path;
  std::function<Result<json::Json>()> read_status;
  int poll_ms = 0;
  int polls = 0;
  std::string_view not_converged_message;
};

// Starts the role as this account and reads its status up to `polls`
// times, `poll_ms` apart, until its `running` is true: that status is the
// answer. After the last poll it answers {ok, present, running: false, pid,
// statusFile, message}; the child keeps starting. An error of the start or
// of a read ends it at once.
Result<json::Json> start_and_wait(const LocalStart& start);

// Stops the process `status` names (its claim read with `binary_key`) and
// removes its status file when the status came from one.
Result<json::Json> stop_recorded(const json::Json& status, std::string_view binary_key,
                                 const std::filesystem::path& status_path);

// Whether `recorded` names, as a path, one of the candidates.
bool same_binary(const std::string& recorded, const std::vector<std::filesystem::path>& candidates);

// `running` is exactly the boolean true.
bool is_true(const json::Json& object, std::string_view key);

}  // namespace korvanel::endpoint
