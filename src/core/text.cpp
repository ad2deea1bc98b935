/*
 * Byte-level name helpers: path text made valid UTF-8, a file name's extension after its last dot,
 * and repeated substring replacement.
 */
#include "core/text.hpp"

namespace korvanel::core {

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::optional<std::string_view> file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resuming after the inserted text stops a `to` containing `from` from matching again: "a" to
    // "aa" in "a" gives "aa".
    pos += to.size();
  }
  return text;
}

}  // namespace korvanel::core
