#pragma once
// Status files of the runtime folder: written whole through a temporary
// file and a rename, so a reader never meets half a record; read only when
// they are plain files owned by an account that may speak for the process
// they name. In a world-writable folder anyone can leave a file (or a link
// to one) under a status file's name; such a file counts as absent.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

// Root and this account; `also` adds more (the console user, for the
// service host reading the session helper's file).
std::vector<uid_t> status_owners(std::optional<uid_t> also = std::nullopt);

// None when the file is missing, a link, not a plain file or owned by
// someone else; an error naming the file when it cannot be read, is not
// JSON, or holds JSON that is neither an object nor null (null reads as an
// empty object).
Result<std::optional<json::Json>> read_status_file(const std::filesystem::path& path,
                                                   const std::vector<uid_t>& owners);

// Pretty JSON (sorted keys), parent folders made first.
Status write_status_file(const std::filesystem::path& path, const json::Json& status);

// Removes the file; a failure is of no interest to the callers.
void remove_status_file(const std::filesystem::path& path);

// An exclusive flock on a lock file beside the status files, held while
// the object lives: two processes (or threads) that launch or supervise the
// same helper do it one after the other, so only one starts a child.
class LaunchLock {
 public:
  static Result<LaunchLock> acquire(const std::filesystem::path& path);
  // The lock file `name` of the runtime folder.
  static Result<LaunchLock> in_runtime_folder(std::string_view name);
  LaunchLock(LaunchLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LaunchLock& operator=(LaunchLock&&) = delete;
  LaunchLock(const LaunchLock&) = delete;
  ~LaunchLock();

 private:
  explicit LaunchLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvanel::endpoint
