/*
 * Builds and reads the service host's published record. probe_interactive_session combines the
 * session helper's status with the active console session into a state and a next step.
 * write_service_host_status wraps that probe with the caller's mode, pid, times and executable
 * path into a ServiceHostStatus written whole over the status path.
 * get_service_host_runtime_status reads the file back, accepting it only from root or this
 * account, and replaces the stored running flag with a fresh check of the recorded process.
 */
#include "endpoint/service_host_status.hpp"

#include "base/clock.hpp"
#include "endpoint/console_session.hpp"
#include "endpoint/liveness.hpp"
#include "endpoint/role_launch.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/session_helper.hpp"
#include "endpoint/status_file.hpp"

namespace korvanel::endpoint {

json::Json probe_interactive_session() {
  auto helper = get_session_helper_status();
  // A failed status read still yields a view, marked ok false, so the probe never fails; the
  // read's error text is dropped.
  const json::Json helper_view =
      helper ? std::move(*helper) : json::Json{{"ok", false}, {"present", false}, {"running", false}, {"ready", false}};
  const auto session = active_console_session();
  const bool helper_running = is_true(helper_view, "running");
  json::Json probe{
      {"interactiveSessionId", nullptr},
      {"interactiveSessionPresent", session.has_value()},
      {"interactiveUser", nullptr},
      {"nextStep", session && !helper_running ? "launch_session_helper" : "observe"},
      {"sessionHelper", helper_view},
      {"state", !session ? "no_interactive_session" : helper_running ? "helper_running" : "helper_missing"},
  };
  if (session) {
    probe["interactiveSessionId"] = session->id;
    // A greeter has nobody signed in: the session is there, its user is not.
    if (session->uid && session->user) probe["interactiveUser"] = *session->user;
  }
  return probe;
}

Status write_service_host_status(std::string_view mode, std::uint32_t pid, std::uint64_t started_at,
                                 const std::optional<std::string>& executable_path, bool running) {
  auto path = service_host_status_path();
  if (!path) return fail(path.error());
  ServiceHostStatus status;
  status.executable_path = executable_path;
  status.mode = std::string(mode);
  status.pid = pid;
  status.running = running;
  status.started_at = started_at;
  status.supervision = probe_interactive_session();
  status.updated_at = now_ms();
  return write_status_file(*path, json::to_generic(json::write_record(status)));
}

Result<json::Json> get_service_host_runtime_status() {
  auto path = service_host_status_path();
  if (!path) return fail(path.error());
  auto file = read_status_file(*path, status_owners());
  if (!file) return fail(file.error());
  if (!*file) {
    return json::Json{{"mode", "service_host"},          {"ok", true},
                      {"present", false},                {"running", false},
                      {"statusFile", path->string()},    {"supervision", probe_interactive_session()}};
  }
  json::Json status = std::move(**file);
  status["present"] = true;
  // The stored running flag is only what the writer claimed; it is recomputed from the pid and
  // executablePath the record names.
  status["running"] = claim_holds(claim_from_status(status, "executablePath"));
  status["statusFile"] = path->string();
  return status;
}

}  // namespace korvanel::endpoint
