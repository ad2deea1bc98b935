#pragma once
// Whole-file replacement for the agent files and the guarded editor.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::core {

// Writes `content` whole to `path` through a temporary file in the same
// folder and a rename, keeping the permission bits of the file it replaces
// (a private settings file stays private; new files are 0644). The folder
// must exist. The error is the operating system's text alone.
Status replace_file(const std::filesystem::path& path, std::string_view content);

// The file's bytes; the error is the operating system's text alone.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates the folder with its missing parents; the error is the operating
// system's text alone.
Status create_folders(const std::filesystem::path& folder);

}  // namespace korvanel::core
