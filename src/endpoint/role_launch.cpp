/*
 * Starts a role child with this process's environment and polls its status until it reports
 * running, stops a recorded role process, and compares recorded binaries with candidate paths.
 * start_and_wait depends on the caller's read_status callback for every answer after the spawn.
 */
#include "endpoint/role_launch.hpp"

#include <chrono>
#include <thread>

#include "endpoint/liveness.hpp"
#include "endpoint/spawn.hpp"
#include "endpoint/status_file.hpp"

// The process environment array from the C runtime, read directly to pass it on to children.
extern char** environ;

namespace korvanel::endpoint {

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<json::Json> start_and_wait(const LocalStart& start) {
  auto pid = spawn_role_process({start.argv, start.cwd, inherited_environment(), {}});
  if (!pid) return fail(pid.error());
  // Each poll sleeps before it reads, so polls = 0 answers the fallback at once without a read.
  // With polls 20 and poll_ms 250 the wait lasts about 5 seconds.
  for (int i = 0; i < start.polls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(start.poll_ms));
    auto status = start.read_status();
    // A failed read is returned as is, ending the wait early.
    if (!status || is_true(*status, "running")) return status;
  }
  return json::Json{{"ok", true},
                    {"present", true},
                    {"running", false},
                    {"pid", *pid},
                    {"statusFile", start.status_path.string()},
                    {"message", start.not_converged_message}};
}

Result<json::Json> stop_recorded(const json::Json& status, std::string_view binary_key,
                                 const std::filesystem::path& status_path) {
  const auto claim = claim_from_status(status, binary_key);
  stop_claimed_process(claim);
  // Only a file we trust was read, so only such a file is removed.
  if (is_true(status, "present")) remove_status_file(status_path);
  return json::Json{{"ok", true}, {"stopped", true}, {"pid", claim.pid}};
}

bool same_binary(const std::string& recorded, const std::vector<std::filesystem::path>& candidates) {
  // The comparison is lexical only: links are not resolved, so a link to a candidate does not
  // match.
  const auto wanted = std::filesystem::path(recorded).lexically_normal();
  for (const auto& c : candidates) {
    if (c.lexically_normal() == wanted) return true;
  }
  return false;
}

bool is_true(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace korvanel::endpoint
