/*
 * Reads and writes the JSON status files and takes the launch lock beside them. Reads open without
 * following links and accept content only from a plain file whose owner is in the caller's list,
 * treating anything else as absent. Writes create the parent folders first and replace the file
 * whole. LaunchLock holds an exclusive flock through one owned descriptor, released when the
 * object that still owns it is destroyed.
 */
#include "endpoint/status_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "endpoint/runtime.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;

std::vector<uid_t> status_owners(std::optional<uid_t> also) {
  // Root and the effective uid are always included; a duplicate when running as root does not
  // affect the membership test.
  std::vector<uid_t> owners{0, ::geteuid()};
  if (also) owners.push_back(*also);
  return owners;
}

Result<std::optional<json::Json>> read_status_file(const fs::path& path, const std::vector<uid_t>& owners) {
  // O_NONBLOCK keeps a FIFO left in the file's place from blocking the open; it is then rejected
  // as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP: a link in the file's place.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::optional<json::Json>{};
    return fail(fmt::format("Failed to read {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
  std::string text;
  int read_error = 0;
  // An untrusted file is never read, only closed.
  if (trusted) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!trusted) return std::optional<json::Json>{};
  if (read_error != 0) return fail(fmt::format("Failed to read {}: {}", path.string(), std::strerror(read_error)));
  auto parsed = json::parse_json(text);
  if (!parsed) return fail(fmt::format("Failed to parse {}: {}", path.string(), parsed.error()));
  if (parsed->is_null()) return std::optional<json::Json>(json::Json::object());
  if (!parsed->is_object()) {
    return fail(fmt::format("Status file {} does not hold a JSON object", path.string()));
  }
  return std::optional<json::Json>(std::move(*parsed));
}

Status write_status_file(const fs::path& path, const json::Json& status) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", path.parent_path().string(), ec.message()));
  return write_file_atomic(path, json::dump_pretty(status));
}

void remove_status_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Result<LaunchLock> LaunchLock::acquire(const fs::path& path) {
  // Read-only is enough for flock, and lets every account open a lock file
  // that another account made (0644) in the shared folder.
  // An existing file is opened without O_CREAT, which sticky folders refuse
  // for another account's file even when it could be read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(fmt::format("Failed to open {}: {}", path.string(), std::strerror(errno)));
  // flock waits until the current holder's descriptor closes; a signal interruption simply
  // retries.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("Failed to lock {}: {}", path.string(), std::strerror(err)));
  }
  return LaunchLock(fd);
}

Result<LaunchLock> LaunchLock::in_runtime_folder(std::string_view name) {
  auto dir = endpoint_runtime_dir();
  if (!dir) return fail(dir.error());
  return acquire(*dir / name);
}

// A moved-from lock holds -1 and closes nothing; closing the owned descriptor releases the flock.
LaunchLock::~LaunchLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvanel::endpoint
