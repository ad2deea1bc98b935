#pragma once
// File reading for the session scanners: every failure reads as "nothing
// there", because a listing must never fail on one bad file or folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::sessions::detail {

struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

// Session files are found in folders other programs (and whoever can write
// there) fill: a link planted among them would have us read, list and
// export a file from anywhere. So a link is never a session file nor a
// project folder, and every open refuses one and anything not a regular
// file.

// Size and modification time of a regular file that is not a link.
std::optional<FileFacts> regular_file_facts(const std::filesystem::path& path);

// A descriptor of the regular file at `path` (never through a link at its
// end), or -1 with errno set.
int open_session_file(const std::filesystem::path& path);

// The whole file, opened as open_session_file does; none on any failure.
std::optional<std::string> read_session_file(const std::filesystem::path& path);

// The entries of a folder in listing order; an unreadable folder or entry
// ends or shortens the list.
std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder);

// A folder, links followed: for the agents' own top folders.
bool is_folder(const std::filesystem::path& path);
// A folder that is not a link: for the folders found inside them.
bool is_real_folder(const std::filesystem::path& path);

// Calls `line` for each line (line feed removed, with a carriage return
// before it) up to `max_lines` lines, or all when zero. Lines that are not
// valid UTF-8 are counted but not passed on. False when the file cannot be
// opened, with the reason in `error`.
bool for_each_line(const std::filesystem::path& path, std::size_t max_lines,
                   const std::function<void(std::string_view)>& line, std::string* error = nullptr);

// The file's last `tail_bytes` bytes (all of it when smaller) as text;
// empty when they are not valid UTF-8 as a whole or cannot be read.
std::string read_tail_text(const std::filesystem::path& path, std::uint64_t size, std::uint64_t tail_bytes);

// Splits text into lines the way for_each_line does.
std::vector<std::string_view> split_lines(std::string_view text);

// The file name without its extension, invalid UTF-8 replaced.
std::string file_stem_text(const std::filesystem::path& path);

}  // namespace korvanel::sessions::detail
