/*
 * Manages the session helper from outside it: reading its status file, starting it as a detached
 * child of the caller or as the console user, stopping it, and vetting its advertised endpoint.
 * The public launch, stop and ensure calls take the session-helper.lock flock before any locked
 * step runs, so two callers never start two children. get_session_helper_status is the shared view
 * every step decides by: the file's object with present, running and statusFile added.
 * ensure_supervised_session_helper is the service host's round: keep a compatible running helper,
 * replace any other, start it in the console session, and fall back to a local launch only outside
 * the service host.
 */
#include "endpoint/session_helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "endpoint/console_session.hpp"
#include "endpoint/role_launch.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/spawn.hpp"
#include "endpoint/status_file.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

// Record key naming the helper's binary; stopping and the compatibility check both identify the
// helper by it.
constexpr std::string_view kBinaryKey = "helperBinary";
constexpr std::string_view kConsoleStrategy = "wts_active_session_token";

Result<LaunchLock> helper_lock() { return LaunchLock::in_runtime_folder("session-helper.lock"); }

// The helper is this same executable in its helper role, told where to write its status: the
// executable, the helper flag, the status-file flag and the path.
std::vector<std::string> helper_argv(const fs::path& exe, const fs::path& status_path) {
  return {exe.string(), std::string(kSessionHelperArg), std::string(kStatusFileArg), status_path.string()};
}

// A bare file name has no parent part, so the current folder is used then.
fs::path working_folder(const fs::path& exe) { return exe.has_parent_path() ? exe.parent_path() : fs::path("."); }

Result<json::Json> launch_locked() {
  auto view = get_session_helper_status();
  // Runs only with the helper lock held by the caller; a status read error is passed on unchanged.
  if (!view) return view;
  // One helper per machine: a live one is answered, not doubled.
  if (is_true(*view, "running")) return view;
  auto exe = current_exe_path();
  if (!exe) return fail(exe.error());
  std::error_code ec;
  if (!fs::exists(*exe, ec)) return fail(fmt::format("Session helper binary not found: {}", exe->string()));
  auto status_path = session_helper_status_path();
  if (!status_path) return fail(status_path.error());
  // The launch and its wait are handed over with the status reader, the header's poll settings
  // (200 ms, up to 30 times) and the message to report if the file has not converged by then.
  return start_and_wait({helper_argv(*exe, *status_path), working_folder(*exe), *status_path,
                         &get_session_helper_status, kHelperLaunchPollMs, kHelperLaunchPolls,
                         "Session helper launch requested but heartbeat file did not converge yet."});
}

// Stops whatever process the current record names, identified through helperBinary; the caller
// holds the helper lock.
Result<json::Json> stop_locked() {
  auto view = get_session_helper_status();
  if (!view) return view;
  auto status_path = session_helper_status_path();
  if (!status_path) return fail(status_path.error());
  return stop_recorded(*view, kBinaryKey, *status_path);
}

// The environment of a program of the console user's desktop: ours, with
// the session's display, cookie and runtime folder, and, for another
// account, that account's identity in place of ours.
std::vector<std::string> console_environment(const ConsoleSession& session, const std::optional<SpawnAccount>& account) {
  // An empty value removes the variable, so a session without a display, cookie or runtime folder
  // also drops ours.
  std::map<std::string, std::optional<std::string>> changes{
      {"DISPLAY", session.display}, {"XAUTHORITY", session.xauthority}, {"XDG_RUNTIME_DIR", session.runtime_dir}};
  // A launch under our own account keeps our identity variables as they are.
  if (account && account->uid != ::geteuid()) {
    changes["HOME"] = account->home;
    changes["USER"] = account->name;
    changes["LOGNAME"] = account->name;
    changes["SHELL"] = account->shell;
    // Our own folders are not the user's.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      changes[name] = std::nullopt;
    }
  }
  std::vector<std::string> env;
  for (auto& entry : inherited_environment()) {
    // An entry without '=' is taken whole as its name.
    const auto name = entry.substr(0, entry.find('='));
    // Every changed name is first dropped from the inherited list, so none of them appears twice
    // in the result.
    if (!changes.contains(name)) env.push_back(std::move(entry));
  }
  // Changed variables are appended after the inherited ones, in the map's name order.
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Starts the helper as the user signed in at the console; the failure text
// says which step failed.
Result<json::Json> start_in_console_session() {
  auto exe = current_exe_path();
  if (!exe) return fail(exe.error());
  auto status_path = session_helper_status_path();
  if (!status_path) return fail(status_path.error());
  std::error_code ec;
  if (!fs::exists(*exe, ec)) return fail(fmt::format("Session helper binary not found: {}", exe->string()));
  const auto session = active_console_session();
  if (!session) return fail("No active console session found");
  // A greeter session has no uid, so there is no account to start the helper as.
  if (!session->uid) return fail(fmt::format("No user is signed in to console session {}", session->id));
  std::optional<SpawnAccount> account;
  // Root switches to the console user's account, looked up with its groups; any other caller may
  // start the helper only when it already runs as that user, and otherwise EPERM is reported
  // without trying.
  if (::geteuid() == 0) {
    auto found = account_of(*session->uid);
    if (!found) return fail(found.error());
    account = std::move(*found);
  } else if (*session->uid != ::geteuid()) {
    return fail(fmt::format("Starting a process as user {} failed: {} (errno {})", *session->uid,
                            std::strerror(EPERM), EPERM));
  }
  // Unlike launch_locked there is no heartbeat wait: success means the child exec'd, and the
  // result carries its pid.
  auto pid = spawn_role_process(
      {helper_argv(*exe, *status_path), working_folder(*exe), console_environment(*session, account), account});
  if (!pid) return fail(pid.error());
  return json::Json{{"ok", true},
                    {"strategy", kConsoleStrategy},
                    {"sessionId", session->id},
                    {"pid", *pid},
                    {"statusFile", status_path->string()}};
}

// Compatible only when the record names its binary as a string and that binary matches this
// executable or the helper beside it; a missing or non-string helperBinary counts as incompatible.
bool compatible_helper(const json::Json& view) {
  const auto it = view.find(kBinaryKey);
  if (it == view.end() || !it->is_string()) return false;
  std::vector<fs::path> candidates;
  if (auto exe = current_exe_path()) candidates.push_back(*exe);
  if (auto beside = session_helper_beside_exe()) candidates.push_back(beside->helper);
  return same_binary(it->get<std::string>(), candidates);
}

}  // namespace

std::vector<uid_t> session_helper_file_owners() {
  std::optional<uid_t> console_user;
  // Only the service host also trusts the console user's files, since there the helper runs as
  // that user; with nobody signed in the owners stay root and this account.
  if (current_runtime_role() == kRoleServiceHost) {
    if (auto session = active_console_session()) console_user = session->uid;
  }
  return status_owners(console_user);
}

SessionHelperStatus session_helper_status_record(std::uint32_t pid, std::int64_t started_at, std::uint16_t port,
                                                 const std::optional<std::string>& helper_binary) {
  SessionHelperStatus status;
  status.pid = pid;
  status.started_at = started_at;
  status.updated_at = now_ms();
  status.helper_binary = helper_binary;
  status.port = port;
  // The endpoint is always loopback and derived from the port, which session_helper_endpoint later
  // checks against this exact form.
  status.helper_endpoint = fmt::format("http://127.0.0.1:{}", port);
  return status;
}

Status write_session_helper_status(const fs::path& path, std::uint32_t pid, std::int64_t started_at,
                                   std::uint16_t port, const std::optional<std::string>& helper_binary) {
  const auto status = session_helper_status_record(pid, started_at, port, helper_binary);
  return write_status_file(path, json::to_generic(json::write_record(status)));
}

bool session_helper_pid_alive(const ProcessClaim& claim) { return claim_holds(claim); }

Result<json::Json> get_session_helper_status() {
  auto path = session_helper_status_path();
  if (!path) return fail(path.error());
  auto file = read_status_file(*path, session_helper_file_owners());
  if (!file) return fail(file.error());
  // No file, or one whose owner is not trusted, reads as a helper that is not there.
  if (!*file) return json::Json{{"ok", true}, {"present", false}, {"running", false}};
  json::Json view = std::move(**file);
  view["present"] = true;
  // running is recomputed from the recorded pid and helperBinary, never taken from the file.
  view["running"] = session_helper_pid_alive(claim_from_status(view, kBinaryKey));
  view["statusFile"] = path->string();
  return view;
}

Result<json::Json> launch_session_helper() {
  auto lock = helper_lock();
  if (!lock) return fail(lock.error());
  return launch_locked();
}

Result<json::Json> stop_session_helper() {
  auto lock = helper_lock();
  if (!lock) return fail(lock.error());
  return stop_locked();
}

Result<HelperEndpoint> session_helper_endpoint() {
  auto view = get_session_helper_status();
  if (!view) return fail(view.error());
  const auto it = view->find("helperEndpoint");
  if (it == view->end() || !it->is_string() || it->get<std::string>().empty()) {
    return fail("Session helper endpoint is not available");
  }
  // Callers address the port themselves: an endpoint that names another
  // host or path than the helper's own loopback port is not believed.
  const auto port = view->find("port");
  if (port == view->end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
      port->get<std::uint64_t>() > 65535) {
    return fail("Session helper endpoint is not available");
  }
  const auto endpoint = fmt::format("http://127.0.0.1:{}", port->get<std::uint64_t>());
  if (it->get<std::string>() != endpoint) return fail("Session helper endpoint is not available");
  // Both the live process check and the record's own ready flag must hold.
  if (!is_true(*view, "running") || !is_true(*view, "ready")) return fail("Session helper is not ready");
  return HelperEndpoint{endpoint, std::move(*view)};
}

std::optional<std::string> session_helper_endpoint_if_ready() {
  auto found = session_helper_endpoint();
  if (!found) return std::nullopt;
  return std::move(found->endpoint);
}

Result<json::Json> ensure_supervised_session_helper() {
  auto lock = helper_lock();
  // The lock is held across the status read, any stop and the start, so a concurrent round cannot
  // launch in between.
  if (!lock) return fail(lock.error());
  auto view = get_session_helper_status();
  if (!view) return view;
  const bool running = is_true(*view, "running");
  bool replaced = false;
  if (running) {
    if (compatible_helper(*view)) return json::Json{{"ok", true}, {"alreadyRunning", true}, {"sessionHelper", *view}};
    // A helper of another installation (or one that could not name its
    // binary) serves the wrong code: it is replaced.
    [[maybe_unused]] auto stopped = stop_locked();
    replaced = true;
  }
  auto started = start_in_console_session();
  if (started) {
    // Read right after spawning, this status may not show the new helper yet; a failed read
    // becomes a not-present view.
    auto after = get_session_helper_status();
    return json::Json{{"ok", true},
                      {"strategy", kConsoleStrategy},
                      {"replacedIncompatible", replaced},
                      {"launch", std::move(*started)},
                      {"sessionHelper", after ? std::move(*after)
                                              : json::Json{{"ok", false}, {"present", false}, {"running", false}}}};
  }
  // The service host never starts a helper in its own session, which has
  // no desktop.
  if (current_runtime_role() == kRoleServiceHost) return fail(started.error());
  // Outside the service host, a failed console start falls back to launching the helper as the
  // caller's own child.
  auto local = launch_locked();
  if (!local) return fail(started.error());
  return json::Json{{"ok", true},
                    {"strategy", "local_fallback"},
                    {"replacedIncompatible", replaced},
                    {"launchError", started.error()},
                    {"sessionHelper", std::move(*local)}};
}

}  // namespace korvanel::endpoint
