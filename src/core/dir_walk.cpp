/*
 * Lists folders through DirReader, which owns one open directory stream and yields its entries one
 * at a time, each with a kind read without following links. open follows a link in the caller's
 * path. open_child and open_no_follow open with O_NOFOLLOW, so a listed sub-folder later swapped
 * for a link is refused. rest and list_dir drain a reader into a vector, and the free functions
 * answer through stat or lstat.
 */
#include "core/dir_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvanel::core {
namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

}  // namespace

std::optional<DirReader> DirReader::open(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  return DirReader(dir, folder);
}

std::optional<DirReader> DirReader::open_child(const DirEntry& entry) {
  if (entry.kind != EntryKind::Directory) return std::nullopt;
  return open_no_follow(entry.path);
}

std::optional<DirReader> DirReader::open_no_follow(const std::filesystem::path& folder) {
  // O_DIRECTORY fails the open on anything but a folder, O_NOFOLLOW fails it when the last
  // component is a link, and O_CLOEXEC keeps the descriptor out of spawned processes.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  // The descriptor is still owned here when fdopendir fails; once it succeeds, closedir in the
  // destructor closes it.
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  return DirReader(dir, folder);
}

DirReader::DirReader(DirReader&& other) noexcept : dir_(other.dir_), folder_(std::move(other.folder_)) {
  // Nulling the source keeps its destructor from closing the same stream a second time.
  other.dir_ = nullptr;
}

DirReader::~DirReader() {
  if (dir_) ::closedir(dir_);
}

std::optional<DirEntry> DirReader::next_dir_entry() {
  if (!dir_) return std::nullopt;
  for (;;) {
    // readdir returns null both at the end and on error, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* d = ::readdir(dir_);
    if (!d) return std::nullopt;
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    entry.path = folder_ / name;
    switch (d->d_type) {
      case DT_LNK: entry.kind = EntryKind::Link; break;
      case DT_DIR: entry.kind = EntryKind::Directory; break;
      case DT_REG: entry.kind = EntryKind::File; break;
      // Some file systems leave the type unknown. fstatat on the open folder with
      // AT_SYMLINK_NOFOLLOW then reports a link as a link, and an entry that vanished meanwhile is
      // skipped.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entry.kind = kind_of_mode(st.st_mode);
        break;
      }
      default: entry.kind = EntryKind::Other; break;
    }
    return entry;
  }
}

std::vector<DirEntry> DirReader::rest(std::size_t limit) {
  std::vector<DirEntry> out;
  while (out.size() < limit) {
    auto e = next_dir_entry();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<DirEntry> list_dir(const std::filesystem::path& folder) {
  auto reader = DirReader::open(folder);
  if (!reader) return {};
  return reader->rest();
}

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace korvanel::core
