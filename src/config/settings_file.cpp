/*
 * Replaces a settings file whole, following a symbolic link to its target and first moving aside
 * any existing content that cannot be read or is refused.
 */
#include "config/settings_file.hpp"

#include <system_error>

namespace korvanel::config {

std::filesystem::path settings_file_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    if (auto resolved = std::filesystem::canonical(path, ec); !ec) return resolved;
  }
  return path;
}

Status replace_settings_file(const std::filesystem::path& path, std::string_view content,
                             const std::function<bool(std::string_view)>& readable, FileMode mode) {
  std::error_code ec;
  const auto target = settings_file_target(path);
  if (std::filesystem::is_regular_file(target, ec)) {
    auto text = read_file(target);
    if (!text || !readable(*text)) {
      auto aside = set_aside_corrupt(target);
      // If setting aside fails, nothing is written, so the old content is never overwritten before
      // it has been kept.
      if (!aside) return fail(aside.error());
    }
  }
  return write_file_atomic(target, content, mode);
}

}  // namespace korvanel::config
