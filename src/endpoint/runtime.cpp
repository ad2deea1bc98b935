/*
 * Locates and creates the runtime folders, and answers the process's own identity: executable,
 * arguments, role and elevation. endpoint_runtime_dir prefers a machine-wide folder (PROGRAMDATA
 * or the fixed path). Root builds that folder with every exchange subfolder in its mode. Other
 * accounts use it only when it is owned by root or by them and writable, otherwise they fall back
 * to a private folder under the XDG data home. Each subfolder lookup goes back through
 * make_folder. The identity answers come from /proc unless a ScopedProcessOverride has set them,
 * sharing one mutex-guarded slot.
 */
#include "endpoint/runtime.hpp"

#include "base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "os/paths.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

// Folders other accounts drop files into: anyone may add, only the owner of
// a file may rename or delete it.
constexpr mode_t kSharedFolderMode = 01777;
// Staged code: written by root only.
constexpr mode_t kBundleFolderMode = 0755;
constexpr mode_t kPrivateFolderMode = 0700;

// 8 << 20 is 8 MiB, the size at which the service log is rotated.
constexpr off_t kServiceLogCapBytes = 8 << 20;

constexpr const char* kMachineRuntimeDir = "/var/lib/korvanel/runtime";
constexpr const char* kMachineInstallDir = "/opt/korvanel/agent";

struct Overrides {
  std::mutex mutex;
  std::optional<fs::path> executable;
  std::optional<std::vector<std::string>> arguments;
  std::optional<bool> elevated;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string errno_text(int error) { return std::strerror(error); }

bool running_as_root() { return geteuid() == 0; }

// Root never builds on a folder someone else made (or a link someone laid
// in its place): that account could swap what root reads and runs. The
// impostor is kept under another name, for whoever wants to look at it.
Status set_aside_foreign(const fs::path& path) {
  // Example: "queue" becomes "queue.foreign-<ms now>".
  const fs::path aside = path.string() + fmt::format(".foreign-{}", now_ms());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return fail(fmt::format("Failed to set aside {}: {}", path.string(), errno_text(errno)));
  }
  return {};
}

// Makes one folder (its parent exists) with `mode` when root, else
// privately, and answers whether it can be used.
Status make_folder(const fs::path& path, mode_t root_mode) {
  const bool root = running_as_root();
  const mode_t mode = root ? root_mode : kPrivateFolderMode;
  // Two rounds: if the first finds a foreign entry and sets it aside, the second makes the folder
  // anew. A second foreign entry ends in the "keeps being replaced" failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(fmt::format("Failed to create {}: {}", path.string(), errno_text(errno)));
    }
    struct stat st {};
    // lstat, not stat, so a link in the folder's place is seen as a link and not as its target.
    if (::lstat(path.c_str(), &st) != 0) {
      return fail(fmt::format("Failed to read {}: {}", path.string(), errno_text(errno)));
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (!root) {
      // Another account accepts any real folder here, whoever owns it. A link or file yields
      // ENOTDIR.
      if (!folder) return fail(fmt::format("Failed to create {}: {}", path.string(), errno_text(ENOTDIR)));
      return {};
    }
    if (folder && st.st_uid == 0) {
      // mkdir applied the umask; the mode must be exactly this.
      if ((st.st_mode & 07777) != root_mode && ::chmod(path.c_str(), root_mode) != 0) {
        return fail(fmt::format("Failed to set the mode of {}: {}", path.string(), errno_text(errno)));
      }
      return {};
    }
    if (auto aside = set_aside_foreign(path); !aside) return aside;
  }
  return fail(fmt::format("Failed to create {}: it keeps being replaced", path.string()));
}

Status make_parents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", path.parent_path().string(), ec.message()));
  return {};
}

bool usable_machine_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder owned by some third account is refused, because that account could change what lands
  // in it.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  // access checks the real uid, so writing and entering must be allowed for the account itself.
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

struct ExchangeFolder {
  const char* name;
  mode_t mode;
};

constexpr ExchangeFolder kExchangeFolders[] = {
    {"privileged-broker-queue", kSharedFolderMode}, {"privileged-broker-receipts", kSharedFolderMode},
    {"privileged-runner-requests", kSharedFolderMode}, {"privileged-approvals", kSharedFolderMode},
    {"privileged-grants", kSharedFolderMode},          {"endpoint-agent-bundle", kBundleFolderMode},
};

mode_t folder_mode(std::string_view name) {
  for (const auto& f : kExchangeFolders) {
    if (name == f.name) return f.mode;
  }
  // A name outside the table gets the shared mode.
  return kSharedFolderMode;
}

Result<fs::path> machine_runtime_dir(const fs::path& machine, bool overridden) {
  if (running_as_root()) {
    if (auto parents = make_parents(machine); !parents) return fail(parents.error());
    if (auto made = make_folder(machine, kSharedFolderMode); !made) return fail(made.error());
    // Every folder at once, so that no account gets to make one first.
    for (const auto& f : kExchangeFolders) {
      if (auto made = make_folder(machine / f.name, f.mode); !made) return fail(made.error());
    }
    return machine;
  }
  if (usable_machine_folder(machine)) return machine;
  // With PROGRAMDATA set, a non-root account makes the folder itself (privately, by make_folder's
  // rule) instead of falling back.
  if (overridden) {
    if (auto parents = make_parents(machine); !parents) return fail(parents.error());
    if (auto made = make_folder(machine, kSharedFolderMode); !made) return fail(made.error());
    return machine;
  }
  return fail("machine runtime folder not usable");
}

Result<fs::path> runtime_subfolder(std::string_view name) {
  auto dir = endpoint_runtime_dir();
  if (!dir) return dir;
  const fs::path path = *dir / name;
  // Going through make_folder on every lookup means a subfolder removed or replaced since the last
  // call is made again, and under root it is checked again.
  if (auto made = make_folder(path, folder_mode(name)); !made) return fail(made.error());
  return path;
}

// Only the path is answered. The file is neither made nor checked.
Result<fs::path> runtime_file(std::string_view name) {
  auto dir = endpoint_runtime_dir();
  if (!dir) return dir;
  return *dir / name;
}

Result<fs::path> bundle_entry(std::string_view name) {
  auto dir = endpoint_agent_bundle_dir();
  if (!dir) return dir;
  return *dir / name;
}

std::vector<std::string> read_own_command_line() {
  std::vector<std::string> out;
  auto text = read_file("/proc/self/cmdline");
  if (!text) return out;
  std::string current;
  // cmdline ends each argument with a NUL, so an empty argument in the middle is kept as "". A
  // last piece without a NUL is kept only when it is not empty.
  for (char c : *text) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

Result<fs::path> endpoint_runtime_dir() {
  const auto program_data = env_value("PROGRAMDATA");
  const fs::path machine = program_data ? fs::path(*program_data) / "korvanel" / "runtime" : fs::path(kMachineRuntimeDir);
  auto shared = machine_runtime_dir(machine, program_data.has_value());
  // When PROGRAMDATA is set, its answer stands even when it is a failure: there is no private
  // fallback.
  if (shared || program_data) return shared;
  const fs::path own = os::xdg_data_home() / "korvanel" / "runtime";
  if (auto parents = make_parents(own); !parents) return fail(parents.error());
  if (auto made = make_folder(own, kPrivateFolderMode); !made) return fail(made.error());
  return own;
}

Result<fs::path> service_host_status_path() { return runtime_file("service-host-status.json"); }
Result<fs::path> session_helper_status_path() { return runtime_file("session-helper-status.json"); }
Result<fs::path> maintenance_host_status_path() { return runtime_file("maintenance-host-status.json"); }
Result<fs::path> privileged_broker_status_path() { return runtime_file("privileged-broker-status.json"); }
Result<fs::path> promotion_status_path() { return runtime_file("endpoint-agent-promotion-status.json"); }

Result<fs::path> privileged_broker_queue_dir() { return runtime_subfolder("privileged-broker-queue"); }
Result<fs::path> privileged_broker_receipts_dir() { return runtime_subfolder("privileged-broker-receipts"); }
Result<fs::path> privileged_runner_requests_dir() { return runtime_subfolder("privileged-runner-requests"); }
Result<fs::path> privileged_approvals_dir() { return runtime_subfolder("privileged-approvals"); }
Result<fs::path> privileged_grants_dir() { return runtime_subfolder("privileged-grants"); }
Result<fs::path> endpoint_agent_bundle_dir() { return runtime_subfolder("endpoint-agent-bundle"); }

Result<fs::path> bundle_service_host_path() { return bundle_entry("agent"); }
Result<fs::path> bundle_session_helper_path() { return bundle_entry(kSessionHelperBinaryName); }
Result<fs::path> bundle_maintenance_host_path() { return bundle_entry(kMaintenanceHostBinaryName); }
Result<fs::path> bundle_mcp_dist_path() { return bundle_entry("mcp-dist"); }
Result<fs::path> bundle_manifest_path() { return bundle_entry("bundle-manifest.json"); }

fs::path service_host_install_path() {
  // env_value treats an empty variable as unset, so an empty ProgramFiles falls back to the fixed
  // install folder.
  if (auto program_files = env_value("ProgramFiles")) return fs::path(*program_files) / "korvanel" / "agent";
  return kMachineInstallDir;
}

std::vector<std::string> process_arguments() {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.arguments) return *o.arguments;
  }
  return read_own_command_line();
}

bool has_arg_ignoring_case(const std::vector<std::string>& args, std::string_view option) {
  for (const auto& a : args) {
    if (equals_ignoring_ascii_case(a, option)) return true;
  }
  return false;
}

std::string current_runtime_role() {
  const auto args = process_arguments();
  // The service-host flag is checked first, so a command line with both flags is a service host.
  // One with neither is the desktop console.
  if (has_arg_ignoring_case(args, kServiceHostArg)) return std::string(kRoleServiceHost);
  if (has_arg_ignoring_case(args, kPrivilegedRunnerArg)) return std::string(kRolePrivilegedRunner);
  return std::string(kRoleDesktopConsole);
}

Result<fs::path> current_exe_path() {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.executable) return *o.executable;
  }
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Failed to resolve the current executable: {}", ec.message()));
  return p;
}

Result<std::string> current_exe_string() {
  auto p = current_exe_path();
  if (!p) return fail(p.error());
  return p->string();
}

Result<HelperBesideExe> session_helper_beside_exe() {
  auto exe = current_exe_path();
  if (!exe) return fail(exe.error());
  // A path such as "/" is its own parent, which leaves no folder to look in.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    return fail("Current executable path has no parent directory");
  }
  const fs::path dir = exe->parent_path();
  return HelperBesideExe{*exe, dir, dir / kSessionHelperBinaryName};
}

Result<fs::path> maintenance_host_beside_exe() {
  auto beside = session_helper_beside_exe();
  if (!beside) return fail(beside.error());
  return beside->dir / kMaintenanceHostBinaryName;
}

void append_endpoint_service_log(std::string_view message) {
  const fs::path dir = os::xdg_state_home() / "korvanel" / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Logging is best effort: any failure here drops the message silently.
  if (ec) return;
  const fs::path file = dir / "endpoint-service.log";
  // A round may log every second: one older generation is kept beside the
  // current file, so the log never grows past about twice the cap.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kServiceLogCapBytes) {
    const fs::path older = dir / "endpoint-service.log.1";
    ::rename(file.c_str(), older.c_str());
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Entries end in CRLF.
  const std::string entry = std::string(message) + "\r\n";
  // One write, so that appends of several processes never interleave.
  [[maybe_unused]] const auto written = ::write(fd, entry.data(), entry.size());
  ::close(fd);
}


bool is_process_elevated() {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (o.elevated) return *o.elevated;
  }
  // Both the real and the effective uid must be 0, unlike running_as_root, which looks at the
  // effective uid only.
  return getuid() == 0 && geteuid() == 0;
}

ScopedProcessOverride::~ScopedProcessOverride() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  // Only the values this scope set are cleared, and they go back to unset, not to any override
  // held before.
  if (executable_set_) o.executable.reset();
  if (arguments_set_) o.arguments.reset();
  if (elevated_set_) o.elevated.reset();
}

void ScopedProcessOverride::elevated(bool value) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.elevated = value;
  elevated_set_ = true;
}

void ScopedProcessOverride::executable(fs::path path) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.executable = std::move(path);
  executable_set_ = true;
}

void ScopedProcessOverride::arguments(std::vector<std::string> args) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.arguments = std::move(args);
  arguments_set_ = true;
}

}  // namespace korvanel::endpoint
