#pragma once
// The machine-wide runtime folder where the endpoint processes (the desktop
// program, the service host, the elevated runner, the session helper and the
// maintenance host, all this one executable in different roles) meet: status
// files, the broker's request and receipt folders, the approval and grant
// stores and the staged bundle. Also where the endpoint service is installed,
// where the helper copies of the desktop bundle sit, a process's role, and
// the small utilities the endpoint rooms share.
//
// The folder is /var/lib/korvanel/runtime. Root makes it (and the folders
// where other accounts drop requests) world-writable with the sticky bit, so
// a desktop user can publish its own files but never replace anyone else's,
// and the bundle folder 0755, so only root stages code. An account that can
// neither find nor make it keeps a private folder of its own
// ($XDG_DATA_HOME/korvanel/runtime, 0700). PROGRAMDATA, when set, moves the
// whole tree (tests give every process of a run the same private root).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::endpoint {

inline constexpr std::string_view kRoleServiceHost = "service_host";
inline constexpr std::string_view kRolePrivilegedRunner = "privileged_runner";
inline constexpr std::string_view kRoleDesktopConsole = "desktop_console";

inline constexpr std::string_view kServiceHostArg = "--service-host";
inline constexpr std::string_view kPrivilegedRunnerArg = "--privileged-action-runner";
inline constexpr std::string_view kSessionHelperArg = "--session-helper";
inline constexpr std::string_view kMaintenanceHostArg = "--maintenance-host";
inline constexpr std::string_view kStatusFileArg = "--status-file";

inline constexpr std::string_view kSessionHelperBinaryName = "korvanel-session-helper";
inline constexpr std::string_view kMaintenanceHostBinaryName = "korvanel-maintenance-host";

// The runtime folder, made (with its parents and modes) on every call.
Result<std::filesystem::path> endpoint_runtime_dir();

// Files of the runtime folder: only the name is joined.
Result<std::filesystem::path> service_host_status_path();
Result<std::filesystem::path> session_helper_status_path();
Result<std::filesystem::path> maintenance_host_status_path();
Result<std::filesystem::path> privileged_broker_status_path();
Result<std::filesystem::path> promotion_status_path();

// Folders of the runtime folder, each made on every call.
Result<std::filesystem::path> privileged_broker_queue_dir();
Result<std::filesystem::path> privileged_broker_receipts_dir();
Result<std::filesystem::path> privileged_runner_requests_dir();
Result<std::filesystem::path> privileged_approvals_dir();
Result<std::filesystem::path> privileged_grants_dir();
Result<std::filesystem::path> endpoint_agent_bundle_dir();

// Entries of the staged bundle (the bundle folder is made first).
Result<std::filesystem::path> bundle_service_host_path();
Result<std::filesystem::path> bundle_session_helper_path();
Result<std::filesystem::path> bundle_maintenance_host_path();
Result<std::filesystem::path> bundle_mcp_dist_path();
Result<std::filesystem::path> bundle_manifest_path();

// /opt/korvanel/agent ($ProgramFiles/korvanel/agent when that is set, for
// tests). Makes nothing, never fails.
std::filesystem::path service_host_install_path();

// This process's arguments (the program path first).
std::vector<std::string> process_arguments();
// "service_host", "privileged_runner" or "desktop_console", from the
// arguments, each compared whole ignoring ASCII letter case.
std::string current_runtime_role();
// Whether any argument equals `option` ignoring ASCII letter case.
bool has_arg_ignoring_case(const std::vector<std::string>& args, std::string_view option);

// The running executable's path as text.
Result<std::string> current_exe_string();
Result<std::filesystem::path> current_exe_path();

struct HelperBesideExe {
  std::filesystem::path exe;
  std::filesystem::path dir;
  std::filesystem::path helper;
};
Result<HelperBesideExe> session_helper_beside_exe();
Result<std::filesystem::path> maintenance_host_beside_exe();

// One line (message + CR LF) appended to
// $XDG_STATE_HOME/korvanel/logs/endpoint-service.log; failures are dropped.
void append_endpoint_service_log(std::string_view message);


// Real and effective user both root.
bool is_process_elevated();

// What the system would tell, replaced while an override lives (tests
// only; install it before the code under test starts).
class ScopedProcessOverride {
 public:
  ScopedProcessOverride() = default;
  ~ScopedProcessOverride();
  ScopedProcessOverride(const ScopedProcessOverride&) = delete;
  ScopedProcessOverride& operator=(const ScopedProcessOverride&) = delete;
  // The executable that launches start and that compatibility compares with.
  void executable(std::filesystem::path path);
  // The arguments the role is read from.
  void arguments(std::vector<std::string> args);
  // Whether the process counts as elevated.
  void elevated(bool value);

 private:
  bool executable_set_ = false;
  bool arguments_set_ = false;
  bool elevated_set_ = false;
};

}  // namespace korvanel::endpoint
