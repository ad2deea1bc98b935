#pragma once
// Whole-file reads and writes. Every file another process reads, and every
// settings or record file, is written to a temporary file in the same folder
// and renamed into place, so a reader never sees half a file.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel {

Result<std::string> read_file(const std::filesystem::path& path);

enum class FileMode { Normal = 0644, Private = 0600 };

// Writes `content` whole: temporary file in the same folder, fsync, rename.
// The folder must exist. Private files are created 0600 from the start.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         FileMode mode = FileMode::Normal);

// Moves an unreadable file out of the way as "<name>.corrupt-<ms>" so that
// defaults written afterwards do not destroy what it held. Answers the new path.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path);

// Creates the folder and its parents; with Private the last one is 0700.
Status ensure_directory(const std::filesystem::path& path, FileMode mode = FileMode::Normal);

}  // namespace korvanel
