#include "core/file_write.hpp"

#include <sys/stat.h>

#include <string>

#include "base/files.hpp"

namespace korvanel::core {
namespace {

// The file helpers of base name the file first ("Failed to write <path>: ");
// callers here word their own message around the operating system's text.
std::string os_text(std::string message, std::string_view verb, const std::filesystem::path& path) {
  const std::string prefix = std::string(verb) + " " + path.string() + ": ";
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return message;
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view content) {
  struct stat st {};
  // FileMode carries the mode bits through to the temporary file's creation.
  const auto mode = ::stat(path.c_str(), &st) == 0 ? static_cast<FileMode>(st.st_mode & 0777) : FileMode::Normal;
  auto written = write_file_atomic(path, content, mode);
  if (written) return {};
  return fail(os_text(std::move(written.error()), "Failed to write", path));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail(os_text(std::move(text.error()), "Failed to read", path));
  return text;
}

Status create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace korvanel::core
