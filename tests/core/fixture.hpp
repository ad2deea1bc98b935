#pragma once
// Small builders for the folder fixtures of the core tests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvanel::testing {

// Writes the file, creating its folders.
std::filesystem::path write_text(const std::filesystem::path& path, std::string_view content);

// A file of exactly `size` bytes whose first line is `first_line`.
std::filesystem::path write_sized(const std::filesystem::path& path, std::string_view first_line, std::size_t size);

// Sets the modification time to `seconds` since the epoch.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds);

}  // namespace korvanel::testing
