/*
 * Reads and writes whole files with POSIX calls, naming the path and the system error in every
 * failure. write_file_atomic writes a hidden, randomly named sibling, syncs and closes it, then
 * renames it over the target, so a reader sees the old content or the new, and each failure after
 * creation removes that sibling. FdCloser closes a descriptor on any early return unless release()
 * hands it over.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/clock.hpp"
#include "base/random.hpp"

namespace korvanel {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to read " + path.string() + ": " + errno_text(errno));
  FdCloser closer(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; 0 bytes means end of file.
      if (errno == EINTR) continue;
      return fail("Failed to read " + path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, FileMode mode) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Kept in the target's own folder so the rename stays within one filesystem; the random suffix
  // with O_EXCL keeps two writers off the same temporary.
  const auto temp = folder / ("." + path.filename().string() + ".tmp-" + random_hex(6));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail("Failed to write " + path.string() + ": " + errno_text(errno));
  FdCloser closer(fd);
  // The umask may have taken bits away; the asked-for mode is what holds.
  ::fchmod(fd, static_cast<mode_t>(mode));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(temp.c_str());
      return fail("Failed to write " + path.string() + ": " + errno_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync puts the data on disk before the name points at it; release() keeps the closer from
  // closing the descriptor a second time.
  if (::fsync(fd) != 0 || ::close(closer.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("Failed to write " + path.string() + ": " + errno_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("Failed to write " + path.string() + ": " + errno_text(err));
  }
  return {};
}

Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path) {
  auto target = path;
  // The suffix is the current Unix time in milliseconds.
  target += ".corrupt-" + std::to_string(now_ms());
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  if (ec) return fail("Failed to set aside " + path.string() + ": " + ec.message());
  return target;
}

Status ensure_directory(const std::filesystem::path& path, FileMode mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("Failed to create " + path.string() + ": " + ec.message());
  // Only the last directory gets 0700; parents created on the way keep the mode the umask gives.
  if (mode == FileMode::Private && ::chmod(path.c_str(), 0700) != 0) {
    return fail("Failed to protect " + path.string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace korvanel
