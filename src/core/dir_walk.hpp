#pragma once
// Directory listings for the scanners. An entry's kind is read without
// following symbolic links, and a sub-folder is opened so that a link swapped
// in after the listing is refused, so no walk ever leaves the tree it was
// given through a link.
#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::core {

enum class EntryKind { File, Directory, Link, Other };

struct DirEntry {
  std::string name;             // the entry's bytes as stored
  std::filesystem::path path;   // the listed folder joined with the name
  EntryKind kind = EntryKind::Other;
};

class DirReader {
 public:
  // Opens a folder named by the caller (a link given here is followed).
  static std::optional<DirReader> open(const std::filesystem::path& folder);
  // Opens a sub-folder found in a listing; a link is refused.
  static std::optional<DirReader> open_child(const DirEntry& entry);
  // Opens a folder whose last component must not be a link.
  static std::optional<DirReader> open_no_follow(const std::filesystem::path& folder);

  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&&) = delete;
  ~DirReader();

  // The next readable entry ("." and ".." left out); entries whose kind
  // cannot be read are skipped silently. None at the end or on a read error.
  std::optional<DirEntry> next_dir_entry();

  // What is left, in listing order, at most `limit` entries.
  std::vector<DirEntry> rest(std::size_t limit = SIZE_MAX);

 private:
  DirReader(DIR* dir, std::filesystem::path folder) : dir_(dir), folder_(std::move(folder)) {}
  DIR* dir_;
  std::filesystem::path folder_;
};

// Every readable entry of a folder; empty when it cannot be listed.
std::vector<DirEntry> list_dir(const std::filesystem::path& folder);

// True when the path names a folder, following links (a plain stat).
bool is_directory_following_links(const std::filesystem::path& path);

// True when the path names something, following links (a dangling link is
// nothing).
bool path_exists(const std::filesystem::path& path);

// Size in bytes of the entry itself (a link is not followed); none when it
// cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);

}  // namespace korvanel::core
