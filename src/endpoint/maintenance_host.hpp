#pragma once
// The maintenance host: a headless role (`--maintenance-host`) that, in
// this version, only proves it lives by rewriting a heartbeat status file
// every 2 s. Around it: its status with a liveness test of the recorded
// process, launch, stop, and the supervision that keeps one compatible
// instance running (the service host calls it every round).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/liveness.hpp"

namespace korvanel::endpoint {

struct MaintenanceHostStatus {
  static constexpr std::string_view kRecordName = "MaintenanceHostStatus";
  bool ok = true;
  std::uint32_t pid = 0;
  std::string mode = "maintenance_host";
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> binary_path;
  std::string strategy = "headless_service_host";
  std::string surface = "maintenance_runtime_pending";
  bool ready = true;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("pid", pid);
    v.required("mode", mode);
    v.required("startedAt", started_at);
    v.required("updatedAt", updated_at);
    v.optional("binaryPath", binary_path);
    v.required("strategy", strategy);
    v.required("surface", surface);
    v.required("ready", ready);
  }
};

inline constexpr int kMaintenanceHeartbeatMs = 2000;
inline constexpr int kMaintenanceLaunchPollMs = 200;
inline constexpr int kMaintenanceLaunchPolls = 20;

// Milliseconds since the epoch, 0 before 1970.
std::uint64_t maintenance_clock_ms();

// `korvanel-maintenance-host` beside the running executable.
Result<std::filesystem::path> maintenance_host_binary_path();

// Success at once when no argument is `--maintenance-host` (any letter
// case); otherwise runs the role, which only comes back with an error.
Status run_maintenance_host(const std::vector<std::string>& args);

bool maintenance_host_pid_alive(const ProcessClaim& claim);

Result<json::Json> get_maintenance_host_status();
Result<json::Json> launch_maintenance_host();
Result<json::Json> stop_maintenance_host();
Result<json::Json> ensure_supervised_maintenance_host();

}  // namespace korvanel::endpoint
