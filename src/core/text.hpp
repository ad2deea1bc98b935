#pragma once
// Small text helpers shared by the scanners: file names and file contents on
// Linux are bytes, while every answer to the page must be valid UTF-8.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace korvanel::core {

// UTF-8 checks shared with the configuration room.
using korvanel::is_valid_utf8;
using korvanel::utf8_lossy;

// The path's text with ill-formed sequences replaced.
std::string path_text(const std::filesystem::path& path);

// White space (ASCII and the Unicode spaces) removed from both ends.
std::string_view trim(std::string_view text);

std::string ascii_lower(std::string_view text);

// Unicode lower-casing of UTF-8 text (ill-formed bytes are kept as they are).
std::string unicode_lower(std::string_view text);

// The text after the last "." of a file name; none when the name has no dot
// or its only dot is the first character (".bashrc").
std::optional<std::string_view> file_extension(std::string_view name);

// The first `count` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace korvanel::core
