#include "config/lookup.hpp"
#include "base/log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "config/config.hpp"
#include "os/paths.hpp"

namespace korvanel::config {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

Status folder_trusted(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail("its folder cannot be examined");
  if ((info.st_mode & S_IWOTH) != 0) {
    return fail(fmt::format("its folder {} is writable by others (mode {})", folder.string(), mode_text(info.st_mode)));
  }
  return {};
}

}  // namespace

Status settings_file_trusted(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("it cannot be examined");
  if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return fail(fmt::format("it is owned by another user (uid {})", info.st_uid));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("it is writable by group or others (mode {})", mode_text(info.st_mode)));
  }
  if (auto folder = folder_trusted(folder_of(path)); !folder) return folder;
  // A link is only as safe as the folder of what it points at.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto target = std::filesystem::canonical(path, ec);
    if (ec) return fail("its link cannot be followed");
    return folder_trusted(folder_of(target));
  }
  return {};
}

bool settings_file_believed(const std::filesystem::path& path) {
  auto trusted = settings_file_trusted(path);
  if (trusted) return true;
  // Every load looks the file up again: say it once, not at every read.
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> told;
  std::lock_guard lock(mutex);
  if (told.emplace(path.string(), trusted.error()).second) {
    log::warn("config", "ignoring {}: {}", path.string(), trusted.error());
  }
  return false;
}

bool settings_folder_usable(const std::filesystem::path& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
  return folder_trusted(folder).has_value();
}

std::filesystem::path user_config_folder() { return os::xdg_config_home() / kUserConfigFolderName; }

ConfigLocation locate_config(const std::filesystem::path& executable) {
  ConfigLocation location;
  const auto program_folder = folder_of(executable);
  std::optional<std::filesystem::path> found;
  auto folder = program_folder;
  for (int i = 0; i <= kConfigLookupAncestors; ++i) {
    const auto candidate = folder / kConfigFileName;
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec) && settings_file_believed(candidate)) {
      found = candidate;
      break;
    }
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  const auto home_folder = found ? folder_of(*found) : program_folder;
  // A program folder that is gone (the copy was moved away while it ran)
  // is no install to keep settings for: its saves fail and say so.
  std::error_code missing;
  if (!std::filesystem::exists(home_folder, missing) || settings_folder_usable(home_folder)) {
    location.path = found.value_or(program_folder / kConfigFileName);
    location.defaults_path = location.path;
    return location;
  }
  const auto user_folder = user_config_folder();
  location.path = user_folder / kConfigFileName;
  location.defaults_path = program_folder / kConfigFileName;
  std::error_code ec;
  if (!std::filesystem::exists(user_folder, ec)) {
    // A folder that cannot be made shows as the save's own error later.
    (void)ensure_directory(user_folder, FileMode::Private);
  }
  // The settings an installer left beside a read-only copy are where a new
  // user starts from.
  if (found && !std::filesystem::exists(location.path, ec)) location.seed = found;
  return location;
}

}  // namespace korvanel::config
