/*
 * Opens, reads and lists the files the session scanners look at, and turns every failure into an
 * empty or absent result. open_session_file is the one way in to a file's contents:
 * read_session_file, for_each_line and read_tail_text all go through it, so each refuses a link at
 * the path's end and anything not a regular file. regular_file_facts and is_real_folder use lstat
 * for the same reason, while is_folder follows links. for_each_line and split_lines strip line
 * endings the same way.
 */
#include "sessions/reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/utf8.hpp"

namespace korvanel::sessions::detail {
namespace {

// Removes one trailing carriage return only; a line ending in two keeps one.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

int open_session_file(const std::filesystem::path& path) {
  // Non-blocking so that a planted FIFO cannot hold the scan at its open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // The type is tested on the opened descriptor, not the path, so it describes the very file that
  // was opened; anything not regular is closed and reported as EINVAL.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::optional<std::string> read_session_file(const std::filesystem::path& path) {
  const int fd = open_session_file(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried; any other error drops the whole text rather than
    // return part of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<FileFacts> regular_file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 1700000000 s and 5 ns give 1700000000000000005.
  facts.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return facts;
}

std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return entries;
  // increment(ec) reports an error instead of throwing; the loop stops at the first one and keeps
  // the entries listed before it.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool for_each_line(const std::filesystem::path& path, std::size_t max_lines,
                   const std::function<void(std::string_view)>& line, std::string* error) {
  const int fd = open_session_file(path);
  // When fdopen fails the descriptor is still ours and is closed below; on success it belongs to
  // the FILE, and fclose releases it.
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (!file) {
    if (error) *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t seen = 0;
  while (max_lines == 0 || seen < max_lines) {
    // getline grows the one buffer as needed and returns the length with its newline; -1 means end
    // of file or an error, and both end the loop. Invalid lines still count towards max_lines.
    const ssize_t n = ::getline(&buffer, &capacity, file);
    if (n < 0) break;
    ++seen;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    text = without_cr(text);
    if (is_valid_utf8(text)) line(text);
  }
  std::free(buffer);
  std::fclose(file);
  return true;
}

std::string read_tail_text(const std::filesystem::path& path, std::uint64_t size, std::uint64_t tail_bytes) {
  const int fd = open_session_file(path);
  if (fd < 0) return {};
  // Example: size 20000 and tail_bytes 8192 start the read at 11808; a smaller file is read from
  // 0. The read runs to the actual end, so a file that grew after `size` was taken yields more
  // bytes.
  const off_t start = size > tail_bytes ? static_cast<off_t>(size - tail_bytes) : 0;
  std::string text;
  bool ok = ::lseek(fd, start, SEEK_SET) == start;
  char chunk[8192];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The tail is checked as a whole, so a start that falls inside a multibyte character makes the
  // result empty.
  if (!ok || !is_valid_utf8(text)) return {};
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(without_cr(text));
      break;
    }
    lines.push_back(without_cr(text.substr(0, end)));
    // Text ending in a newline adds no empty final line: "a\nb\n" gives two lines.
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string file_stem_text(const std::filesystem::path& path) { return utf8_lossy(path.stem().native()); }

}  // namespace korvanel::sessions::detail
