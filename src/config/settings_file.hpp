#pragma once
// Whole-file replacement of the program's own settings files, shared by the
// configuration and the workflows file.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace korvanel::config {

// The file a save at `path` writes: the target of a symbolic link (replacing
// the link itself would cut the file off from wherever the user keeps it),
// else `path`, also for a dangling link.
std::filesystem::path settings_file_target(const std::filesystem::path& path);

// Writes `content` as the new file at `path` (temporary file + rename, so a
// reader sees the old file or the new one, never half of one). When the file
// there now cannot be read, or `readable` refuses its text, it is first set
// aside as "<name>.corrupt-<ms>": the save goes ahead only once that content
// is safe. Writes to settings_file_target(path). Answers the write layer's
// error text.
Status replace_settings_file(const std::filesystem::path& path, std::string_view content,
                             const std::function<bool(std::string_view)>& readable, FileMode mode);

}  // namespace korvanel::config
