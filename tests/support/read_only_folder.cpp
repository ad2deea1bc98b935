/*
 * Makes a folder refuse new files for as long as the object lives, and reports through problem()
 * when it cannot. The constructor sets mode 0555 and then probes by creating a file. Only if that
 * probe still succeeds does it set the immutable attribute and probe a second time. The destructor
 * clears the attribute only when it was set, then sets mode 0755 whatever the constructor managed.
 */
#include "support/read_only_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvanel::testing {
namespace {

bool accepts_new_files(const std::filesystem::path& folder) {
  const auto probe = folder / ".write-probe";
  // O_EXCL makes creation fail if the probe name already exists, so a leftover probe counts as a
  // refusal rather than as write access.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// Sets or clears the immutable attribute; false when the file system or the
// process's capabilities do not allow it.
bool set_immutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only the immutable bit changes; the other attribute flags read by FS_IOC_GETFLAGS are
    // written back as they were.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path path) : path_(std::move(path)) {
  if (::chmod(path_.c_str(), 0555) != 0) {
    problem_ = "cannot make " + path_.string() + " read-only: " + std::strerror(errno);
    return;
  }
  if (!accepts_new_files(path_)) return;
  immutable_ = set_immutable(path_, true);
  if (!immutable_ || accepts_new_files(path_)) {
    problem_ = "this process writes into read-only folders and cannot make " + path_.string() + " immutable";
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (immutable_) set_immutable(path_, false);
  ::chmod(path_.c_str(), 0755);
}

}  // namespace korvanel::testing
