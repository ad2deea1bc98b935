#pragma once
// Small text helpers shared by the scanners: file names and file contents on
// Linux are bytes, while every answer to the page must be valid UTF-8.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace korvanel::core {


// The path's text with ill-formed sequences replaced.
std::string path_text(const std::filesystem::path& path);

// The text after the last "." of a file name; none when the name has no dot
// or its only dot is the first character (".bashrc").
std::optional<std::string_view> file_extension(std::string_view name);

std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace korvanel::core
