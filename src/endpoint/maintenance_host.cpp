/*
 * Runs the maintenance-host role and manages it from outside. Inside the role, a loop rewrites a
 * MaintenanceHostStatus record to the status file on a fixed interval. Callers read that file,
 * test the recorded pid, start time and binary against /proc, and launch, stop or replace the
 * host. launch, stop and ensure each take the maintenance-host.lock launch lock first and then
 * call the *_locked helpers. Those helpers assume the lock is already held.
 */
#include "endpoint/maintenance_host.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "endpoint/role_launch.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/spawn.hpp"
#include "endpoint/status_file.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

// The status key naming the recorded binary, shared by the liveness claim, the stop and the
// compatibility test.
constexpr std::string_view kHostBinaryKey = "binaryPath";

Result<LaunchLock> maintenance_lock() { return LaunchLock::in_runtime_folder("maintenance-host.lock"); }

// updated_at is refreshed in the shared record before every write, so readers see when the host
// last proved itself.
Status write_heartbeat(const fs::path& path, MaintenanceHostStatus& status) {
  status.updated_at = maintenance_clock_ms();
  return write_status_file(path, json::to_generic(json::write_record(status)));
}

// Uses the dedicated host binary beside the executable, or the running executable itself when that
// file is missing. start_and_wait then polls the status file every 200 ms, up to 20 times (about 4
// s).
Result<json::Json> launch_host_locked() {
  auto binary = maintenance_host_binary_path();
  if (!binary) return fail(binary.error());
  std::error_code ec;
  if (!fs::exists(*binary, ec)) {
    auto exe = current_exe_path();
    if (!exe) return fail(exe.error());
    binary = *exe;
  }
  // Catches the fallback case too, when the running executable's own path no longer exists.
  if (!fs::exists(*binary, ec)) return fail(fmt::format("Maintenance host binary not found: {}", binary->string()));
  auto status_path = maintenance_host_status_path();
  if (!status_path) return fail(status_path.error());
  return start_and_wait(
      {{binary->string(), std::string(kMaintenanceHostArg), std::string(kStatusFileArg), status_path->string()},
       binary->has_parent_path() ? binary->parent_path() : fs::path("."),
       *status_path,
       &get_maintenance_host_status,
       kMaintenanceLaunchPollMs,
       kMaintenanceLaunchPolls,
       "Maintenance host launch requested but heartbeat file did not converge yet."});
}

// A failure to read the status comes back unchanged; otherwise stop_recorded gets the recorded
// status, its binary key and the file path.
Result<json::Json> stop_host_locked() {
  auto status = get_maintenance_host_status();
  if (!status) return status;
  auto path = maintenance_host_status_path();
  if (!path) return fail(path.error());
  return stop_recorded(*status, kHostBinaryKey, *path);
}

// Compatible means the recorded binaryPath is the same binary as the running executable or the
// sibling host binary. A status without a string binaryPath is never compatible, so ensure
// replaces it.
bool compatible_host(const json::Json& status) {
  const auto it = status.find(kHostBinaryKey);
  if (it == status.end() || !it->is_string()) return false;
  std::vector<fs::path> candidates;
  if (auto exe = current_exe_path()) candidates.push_back(*exe);
  if (auto beside = maintenance_host_binary_path()) candidates.push_back(*beside);
  return same_binary(it->get<std::string>(), candidates);
}

}  // namespace

std::uint64_t maintenance_clock_ms() { return now_ms(); }

Result<fs::path> maintenance_host_binary_path() {
  auto exe = current_exe_path();
  if (!exe) return fail(exe.error());
  // A path that is its own parent (the root) leaves no folder to put the host binary in.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return fail("Failed to resolve current executable directory");
  return exe->parent_path() / kMaintenanceHostBinaryName;
}

Status run_maintenance_host(const std::vector<std::string>& args) {
  // Returns success at once without the flag, so a caller can call it unconditionally.
  if (!has_arg_ignoring_case(args, kMaintenanceHostArg)) return {};
  auto default_path = maintenance_host_status_path();
  if (!default_path) return fail(default_path.error());
  fs::path path = *default_path;
  // Only the first exact-case --status-file counts; if it is the last argument, the default path
  // stays.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kStatusFileArg) {
      if (i + 1 < args.size()) path = args[i + 1];
      break;
    }
  }
  MaintenanceHostStatus status;
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.started_at = maintenance_clock_ms();
  if (auto exe = current_exe_string()) status.binary_path = *exe;
  // The loop ends only when a heartbeat write fails, returning that error.
  for (;;) {
    if (auto written = write_heartbeat(path, status); !written) return written;
    std::this_thread::sleep_for(std::chrono::milliseconds(kMaintenanceHeartbeatMs));
  }
}

bool maintenance_host_pid_alive(const ProcessClaim& claim) { return claim_holds(claim); }

Result<json::Json> get_maintenance_host_status() {
  auto path = maintenance_host_status_path();
  if (!path) return fail(path.error());
  auto file = read_status_file(*path, status_owners());
  if (!file) return fail(file.error());
  // A missing status file is a normal answer, not an error.
  if (!*file) return json::Json{{"ok", true}, {"present", false}, {"running", false}, {"statusFile", path->string()}};
  json::Json status = std::move(**file);
  const bool alive = maintenance_host_pid_alive(claim_from_status(status, kHostBinaryKey));
  status["present"] = true;
  status["running"] = alive;
  status["ready"] = alive;
  status["statusFile"] = path->string();
  // "stale" appears only on a record whose claim no longer holds.
  if (alive) {
    status.erase("stale");
  } else {
    status["stale"] = true;
  }
  return status;
}

Result<json::Json> launch_maintenance_host() {
  auto lock = maintenance_lock();
  if (!lock) return fail(lock.error());
  return launch_host_locked();
}

Result<json::Json> stop_maintenance_host() {
  auto lock = maintenance_lock();
  if (!lock) return fail(lock.error());
  return stop_host_locked();
}

// All under one lock. A running, compatible host is left alone. A running, incompatible one is
// stopped and replaced. A host that is not running is simply launched.
Result<json::Json> ensure_supervised_maintenance_host() {
  auto lock = maintenance_lock();
  if (!lock) return fail(lock.error());
  auto status = get_maintenance_host_status();
  if (!status) return status;
  bool replaced = false;
  if (is_true(*status, "running")) {
    if (compatible_host(*status)) return json::Json{{"ok", true}, {"alreadyRunning", true}, {"maintenanceHost", *status}};
    // The stop's result is ignored; the launch goes ahead even if the stop failed.
    [[maybe_unused]] auto stopped = stop_host_locked();
    replaced = true;
  }
  auto launched = launch_host_locked();
  if (!launched) return launched;
  return json::Json{{"ok", true}, {"replacedIncompatible", replaced}, {"maintenanceHost", std::move(*launched)}};
}

}  // namespace korvanel::endpoint
