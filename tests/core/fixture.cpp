/*
 * Builds on-disk test fixtures: files with given content, files of an exact size, and fixed
 * modification times. Each helper throws on failure, so a broken fixture stops the test instead of
 * leaving it to check the wrong files.
 */
#include "core/fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvanel::testing {

std::filesystem::path write_text(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode and truncation make the file hold exactly the given bytes, with no newline
  // translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::filesystem::path write_sized(const std::filesystem::path& path, std::string_view first_line, std::size_t size) {
  std::string content(first_line);
  content += '\n';
  // The added line feed counts toward size, so size must be at least the line's length plus one.
  if (content.size() > size) throw std::logic_error("first line longer than the file");
  content.resize(size, 'x');
  return write_text(path, content);
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  // times[0] is the access time and times[1] the modification time; both are set to the same
  // second.
  times[1] = times[0];
  // Flag 0 makes utimensat follow a link to its target.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

}  // namespace korvanel::testing
