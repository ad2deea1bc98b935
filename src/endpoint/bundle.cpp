/*
 * Copies the desktop bundle's service host, optional helpers and mcp-dist folder into the bundle
 * folder, writes a manifest, and promotes staged files into the folder of the service binary.
 * Staging, planning and promotion all go through stage_and_hold. It resolves both sets of paths,
 * takes a lock file in the checked bundle folder and stages the files, and the returned Staged
 * keeps that lock held while the caller uses the staged files. Copies go through copy_file_whole,
 * which refuses links and non-regular files and renames a synced temporary file into place.
 * Promotion reports each copy or skip as a PromotionEntry.
 */
#include "endpoint/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "endpoint/role_launch.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_control.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/session_helper.hpp"
#include "endpoint/status_file.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMcpDistName = "mcp-dist";
constexpr const char* kStagingLockName = ".staging.lock";
constexpr const char* kNoParentError = "Target service binary path has no parent directory";

std::string errno_text(int error) { return std::strerror(error); }

// Owns one descriptor and closes it on destruction. release() hands the descriptor over so that
// its close can be checked separately.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // After release, the destructor no longer closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// symlink_status does not follow links, so a dangling link counts as existing. A lookup error
// reads as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_directory_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The bundle folder holds code that root copies into its own install and
// runs: only root and this account may be able to change it.
Status check_bundle_folder(const fs::path& dir) {
  // lstat means a link standing in for the folder fails the directory test.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("Failed to read {}: {}", dir.string(), errno_text(errno)));
  const bool trusted_owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  // 022 is the group and other write bits: a folder with mode 0755 passes and one with 0775 fails.
  if (!S_ISDIR(st.st_mode) || !trusted_owner || (st.st_mode & 022) != 0) {
    return fail(fmt::format("The bundle folder {} can be changed by another account", dir.string()));
  }
  return {};
}

struct StagedPaths {
  fs::path root;
  fs::path service_host;
  fs::path session_helper;
  fs::path maintenance_host;
  fs::path mcp_dist;
  fs::path manifest;
};

// Each path must resolve, or the whole staging fails before the lock is taken.
Result<StagedPaths> staged_paths() {
  auto root = endpoint_agent_bundle_dir();
  if (!root) return fail(root.error());
  auto host = bundle_service_host_path();
  if (!host) return fail(host.error());
  auto helper = bundle_session_helper_path();
  if (!helper) return fail(helper.error());
  auto maintenance = bundle_maintenance_host_path();
  if (!maintenance) return fail(maintenance.error());
  auto mcp = bundle_mcp_dist_path();
  if (!mcp) return fail(mcp.error());
  auto manifest = bundle_manifest_path();
  if (!manifest) return fail(manifest.error());
  return StagedPaths{*root, *host, *helper, *maintenance, *mcp, *manifest};
}

struct SourcePaths {
  fs::path executable;
  fs::path session_helper;
  fs::path maintenance_host;
  fs::path mcp_dist;
};

Result<SourcePaths> source_paths() {
  auto beside = session_helper_beside_exe();
  if (!beside) return fail(beside.error());
  auto maintenance = maintenance_host_beside_exe();
  if (!maintenance) return fail(maintenance.error());
  // mcp-dist is looked for in the folder that session_helper_beside_exe reports.
  return SourcePaths{beside->exe, beside->helper, *maintenance, beside->dir / kMcpDistName};
}

// Taken by staging and promotion for their whole run, so that one never
// reads a bundle another is rewriting. The lock file lives in the bundle
// folder, where no other account can make or hold it.
Result<LaunchLock> lock_bundle() {
  auto root = endpoint_agent_bundle_dir();
  if (!root) return fail(root.error());
  if (auto checked = check_bundle_folder(*root); !checked) return fail(checked.error());
  // The folder is checked before the lock file is opened inside it.
  return LaunchLock::acquire(*root / kStagingLockName);
}

// A copy of a file that may be absent from the desktop bundle: present
// means copied, absent means the staged copy is deleted.
Status stage_optional(const fs::path& source, const fs::path& target, std::string_view what) {
  // When the source is absent, an older staged copy is removed so the bundle does not keep a stale
  // file. Removal errors are ignored.
  if (!exists_no_follow(source)) {
    std::error_code ec;
    fs::remove(target, ec);
    return {};
  }
  if (auto copied = copy_file_whole(source, target); !copied) {
    return fail(fmt::format("Failed to stage {} to '{}': {}", what, target.string(), copied.error()));
  }
  return {};
}

// Staging with the bundle lock held.
Result<json::Json> stage_locked(const SourcePaths& src, const StagedPaths& staged) {
  // The service host is required: a failed copy aborts before any optional part is touched.
  if (auto copied = copy_file_whole(src.executable, staged.service_host); !copied) {
    return fail(fmt::format("Failed to stage endpoint agent service host to '{}': {}", staged.service_host.string(),
                            copied.error()));
  }
  if (auto s = stage_optional(src.session_helper, staged.session_helper, "endpoint agent session helper"); !s) {
    return fail(s.error());
  }
  if (auto s = stage_optional(src.maintenance_host, staged.maintenance_host, "endpoint agent maintenance host"); !s) {
    return fail(s.error());
  }
  {
    std::error_code ec;
    // The old staged folder is cleared first, so files dropped from the source do not survive.
    // When there is no source folder, it stays removed.
    fs::remove_all(staged.mcp_dist, ec);
  }
  if (is_directory_no_follow(src.mcp_dist)) {
    if (auto copied = copy_path_recursive(src.mcp_dist, staged.mcp_dist); !copied) return fail(copied.error());
  }

  BundleManifest manifest;
  manifest.prepared_at = now_ms();
  manifest.source = {utf8_lossy(src.executable.string()), utf8_lossy(src.session_helper.string()),
                     utf8_lossy(src.maintenance_host.string()), utf8_lossy(src.mcp_dist.string())};
  manifest.staging.bundle_root = utf8_lossy(staged.root.string());
  manifest.staging.manifest_path = utf8_lossy(staged.manifest.string());
  manifest.staging.service_host_binary = utf8_lossy(staged.service_host.string());
  manifest.staging.session_helper_binary = utf8_lossy(staged.session_helper.string());
  manifest.staging.maintenance_host_binary = utf8_lossy(staged.maintenance_host.string());
  manifest.staging.mcp_dist = utf8_lossy(staged.mcp_dist.string());
  manifest.version = std::string(kProgramVersion);
  // The manifest is written only after every copy has succeeded.
  if (auto written = write_file_atomic(staged.manifest, json::dump_pretty(json::to_generic(json::write_record(manifest))));
      !written) {
    return fail(written.error());
  }

  BundleStageResult result;
  result.bundle_root = manifest.staging.bundle_root;
  result.manifest_path = *manifest.staging.manifest_path;
  result.manifest_present = exists_no_follow(staged.manifest);
  result.version = manifest.version;
  result.service_host_binary = manifest.staging.service_host_binary;
  result.service_host_present = exists_no_follow(staged.service_host);
  result.session_helper_binary = manifest.staging.session_helper_binary;
  // An optional part counts as present only when both its source and its staged copy exist.
  result.session_helper_present = exists_no_follow(src.session_helper) && exists_no_follow(staged.session_helper);
  result.maintenance_host_binary = manifest.staging.maintenance_host_binary;
  result.maintenance_host_present =
      exists_no_follow(src.maintenance_host) && exists_no_follow(staged.maintenance_host);
  result.mcp_dist = manifest.staging.mcp_dist;
  result.mcp_dist_present = is_directory_no_follow(src.mcp_dist) && exists_no_follow(staged.mcp_dist);
  result.source_executable = manifest.source.desktop_bundle_executable;
  result.source_session_helper = manifest.source.desktop_bundle_session_helper;
  result.source_maintenance_host = manifest.source.desktop_bundle_maintenance_host;
  result.source_mcp_dist = manifest.source.desktop_bundle_mcp_dist;
  // Readiness depends only on the staged service host.
  result.ready = result.service_host_present;
  return json::to_generic(json::write_record(result));
}

// Keeps the bundle lock held for as long as the caller holds this value; the lock is released when
// the value is destroyed.
struct Staged {
  LaunchLock lock;
  SourcePaths source;
  StagedPaths staged;
  json::Json result;
};

// Paths are resolved before the lock, and staging runs only once the lock is held.
Result<Staged> stage_and_hold() {
  auto src = source_paths();
  if (!src) return fail(src.error());
  auto staged = staged_paths();
  if (!staged) return fail(staged.error());
  auto lock = lock_bundle();
  if (!lock) return fail(lock.error());
  auto result = stage_locked(*src, *staged);
  if (!result) return fail(result.error());
  return Staged{std::move(*lock), std::move(*src), std::move(*staged), std::move(*result)};
}

// Example: "/opt/k/bin/host" gives "/opt/k/bin", while a bare name such as "host" has no parent
// and fails.
Result<fs::path> target_dir(const fs::path& service_binary) {
  const fs::path dir = service_binary.parent_path();
  if (dir.empty()) return fail(kNoParentError);
  return dir;
}

json::Json source_root(const json::Json& stage) {
  const auto it = stage.find("bundleRoot");
  return it == stage.end() ? json::Json(nullptr) : *it;
}

json::Json entries_json(const std::vector<PromotionEntry>& entries) {
  json::Json out = json::Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether the process a status names is running from `target`.
bool runs_from(const Result<json::Json>& status, std::string_view binary_key, const fs::path& target) {
  // Only a running process counts. Its recorded binary is compared with target as a path, without
  // resolving links.
  if (!status || !is_true(*status, "running")) return false;
  const auto binary = text_member(*status, binary_key);
  return binary && fs::path(*binary) == target;
}

}  // namespace

// The "skipped" and "reason" members appear only on entries that carry a skip reason.
json::Json PromotionEntry::to_json() const {
  json::Json out{{"kind", kind}, {"source", source.string()}, {"target", target.string()}};
  if (skip_reason) {
    out["skipped"] = true;
    out["reason"] = *skip_reason;
  }
  return out;
}

Status copy_file_whole(const fs::path& source, const fs::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) {
    // O_NOFOLLOW makes open fail with ELOOP on a link, which gets its own message.
    if (errno == ELOOP) return fail(fmt::format("Refusing to copy the symbolic link '{}'", source.string()));
    return fail(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Refusing to copy '{}': not a regular file", source.string()));
  // Permissions are limited to 0755: 0777 and 4755 both become 0755, and 0644 stays 0644.
  const mode_t mode = st.st_mode & 0755;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file sits beside the target so that the final rename stays within one file
  // system. Example: target "/x/host" uses "/x/.host.tmp-<hex>".
  const fs::path temp = dir / ("." + target.filename().string() + ".tmp-" + random_hex(6));
  // O_EXCL refuses an existing file instead of reusing it.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.get() < 0) return fail(errno_text(errno));
  // Removes the temporary file on every failure that comes after it was created.
  const auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  };
  // The mode given to open is reduced by the umask, so fchmod sets the intended bits.
  if (::fchmod(out.get(), mode) != 0) return abandon(errno);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) break;
    // write may accept only part of the buffer, so the loop continues until all n bytes are
    // written.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno);
      done += w;
    }
  }
  // fsync comes before the rename, so the new name never points at unflushed content. release
  // hands the descriptor to close, whose result is checked, and stops the Fd from closing it a
  // second time.
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return abandon(errno);
  // rename replaces any existing target in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  return {};
}

Status copy_path_recursive(const fs::path& source, const fs::path& target) {
  if (!is_directory_no_follow(source)) {
    if (exists_no_follow(source) && fs::is_symlink(fs::symlink_status(source))) {
      return fail(fmt::format("Refusing to copy the symbolic link '{}'", source.string()));
    }
    return fail(fmt::format("Failed to read '{}': not a directory", source.string()));
  }
  std::error_code ec;
  // An existing target folder is not an error.
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // This is the entry's own status: a link anywhere in the tree stops the copy, and whatever was
    // already copied is left in place.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_symlink(status)) return fail(fmt::format("Refusing to copy the symbolic link '{}'", from.string()));
    if (fs::is_directory(status)) {
      if (auto copied = copy_path_recursive(from, to); !copied) return copied;
      continue;
    }
    if (auto copied = copy_file_whole(from, to); !copied) {
      return fail(fmt::format("Failed to copy '{}' to '{}': {}", from.string(), to.string(), copied.error()));
    }
  }
  // Catches an error raised by the last increment.
  if (ec) return fail(ec.message());
  return {};
}

Result<json::Json> stage_endpoint_agent_bundle() {
  auto staged = stage_and_hold();
  if (!staged) return fail(staged.error());
  // The lock is released when staged goes out of scope here; the caller gets only the staging
  // result.
  return std::move(staged->result);
}

Result<json::Json> plan_runtime_promotion(const fs::path& service_binary) {
  auto staged = stage_and_hold();
  if (!staged) return fail(staged.error());
  auto dir = target_dir(service_binary);
  if (!dir) return fail(dir.error());
  const StagedPaths& s = staged->staged;
  // The plan copies nothing and checks no running process. The service host is always listed, and
  // each optional part only when its staged copy exists.
  std::vector<PromotionEntry> entries{{"serviceHostBinary", s.service_host, service_binary, std::nullopt}};
  const std::pair<const char*, const fs::path*> optional_kinds[] = {
      {"sessionHelperBinary", &s.session_helper},
      {"maintenanceHostBinary", &s.maintenance_host},
      {"mcpDist", &s.mcp_dist},
  };
  for (const auto& [kind, path] : optional_kinds) {
    // Each optional part's target is the staged name inside the target folder.
    if (exists_no_follow(*path)) entries.push_back({kind, *path, *dir / path->filename(), std::nullopt});
  }
  return json::Json{{"ok", true},
                    {"mode", "preflight"},
                    {"sourceRoot", source_root(staged->result)},
                    {"targetRoot", dir->string()},
                    {"promoted", entries_json(entries)}};
}

Result<json::Json> promote_endpoint_runtime(const fs::path& service_binary) {
  auto staged = stage_and_hold();
  if (!staged) return fail(staged.error());
  auto dir = target_dir(service_binary);
  if (!dir) return fail(dir.error());
  {
    std::error_code ec;
    // The target folder is made before any copy.
    fs::create_directories(*dir, ec);
    if (ec) return fail(fmt::format("Failed to create {}: {}", dir->string(), ec.message()));
  }
  const StagedPaths& s = staged->staged;
  std::vector<PromotionEntry> entries;

  // A running executable is never copied over: the service host that runs
  // from the target (this process, or the installed one) keeps its file.
  const auto own_exe = current_exe_path();
  // This process is the service host and runs from the target itself.
  const bool in_place = current_runtime_role() == kRoleServiceHost && own_exe && *own_exe == service_binary;
  if (in_place || runs_from(get_service_host_runtime_status(), "executablePath", service_binary)) {
    entries.push_back({"serviceHostBinary", s.service_host, service_binary,
                       in_place ? "service_host_in_place" : "service_host_runtime_in_place"});
  } else if (s.service_host != service_binary) {
    if (auto copied = copy_file_whole(s.service_host, service_binary); !copied) {
      return fail(
          fmt::format("Failed to promote service host binary to '{}': {}", service_binary.string(), copied.error()));
    }
    entries.push_back({"serviceHostBinary", s.service_host, service_binary, std::nullopt});
  }

  if (exists_no_follow(s.session_helper)) {
    const fs::path helper = *dir / kSessionHelperBinaryName;
    // A session helper running from the target is skipped, the same way as the service host.
    if (runs_from(get_session_helper_status(), "helperBinary", helper)) {
      entries.push_back({"sessionHelperBinary", s.session_helper, helper, "session_helper_in_place"});
    } else if (s.session_helper != helper) {
      if (auto copied = copy_file_whole(s.session_helper, helper); !copied) {
        return fail(fmt::format("Failed to promote session helper to '{}': {}", helper.string(), copied.error()));
      }
      entries.push_back({"sessionHelperBinary", s.session_helper, helper, std::nullopt});
    }
  }

  // The maintenance host comes from beside the running executable.
  const fs::path maintenance = staged->source.maintenance_host;
  const fs::path maintenance_target = *dir / kMaintenanceHostBinaryName;
  // Not checked for a running process; the copy is skipped only when source and target are the
  // same path.
  if (exists_no_follow(maintenance) && maintenance != maintenance_target) {
    if (auto copied = copy_file_whole(maintenance, maintenance_target); !copied) {
      return fail(
          fmt::format("Failed to promote maintenance host to '{}': {}", maintenance_target.string(), copied.error()));
    }
    entries.push_back({"maintenanceHostBinary", maintenance, maintenance_target, std::nullopt});
  }

  if (exists_no_follow(s.mcp_dist)) {
    const fs::path mcp = *dir / kMcpDistName;
    std::error_code ec;
    // The old folder is removed first, and removal errors are ignored. A failed copy leaves a
    // partial folder.
    fs::remove_all(mcp, ec);
    if (auto copied = copy_path_recursive(s.mcp_dist, mcp); !copied) return fail(copied.error());
    entries.push_back({"mcpDist", s.mcp_dist, mcp, std::nullopt});
  }

  return json::Json{{"ok", true},
                    {"sourceRoot", source_root(staged->result)},
                    {"targetRoot", dir->string()},
                    {"promoted", entries_json(entries)}};
}

std::optional<json::Json> service_action_promotion(const std::optional<std::string>& executable_path) {
  // An absent or blank path selects the default install path. Any other path is used trimmed.
  const fs::path target = executable_path && !is_blank_utf8(*executable_path)
                              ? fs::path(std::string(trim_utf8(*executable_path)))
                              : service_host_install_path();
  auto plan = plan_runtime_promotion(target);
  // Any planning failure yields no promotion, and its error text is dropped.
  if (!plan) return std::nullopt;
  return json::Json{{"promotion", std::move(*plan)}, {"binPath", service_bin_path(target)}};
}

}  // namespace korvanel::endpoint
