#pragma once
// Builds agent session files of exact sizes and times inside a test's home.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvanel::sessions::testing {

// 2024-05-01T12:00:00Z: a fixed "now" for file times.
inline constexpr std::int64_t kBaseSeconds = 1'714'564'800;

inline std::int64_t ns_at(std::int64_t seconds, std::int64_t nanos = 0) {
  return seconds * 1'000'000'000 + nanos;
}

inline void set_mtime(const std::filesystem::path& file, std::int64_t modified_ns) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(modified_ns / 1'000'000'000);
  times[0].tv_nsec = static_cast<long>(modified_ns % 1'000'000'000);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Head lines, a filler line of 'x' and tail lines, padded so that the file
// is exactly `size` bytes long (when the lines alone are shorter).
inline void write_session_file(const std::filesystem::path& file, const std::vector<std::string>& head,
                               std::uint64_t size, const std::vector<std::string>& tail = {},
                               std::int64_t modified_ns = ns_at(kBaseSeconds)) {
  std::filesystem::create_directories(file.parent_path());
  std::string start, end;
  for (const auto& line : head) start += line + "\n";
  for (const auto& line : tail) end += line + "\n";
  std::string filler;
  const std::uint64_t used = start.size() + end.size();
  if (size > used) filler = std::string(size - used - 1, 'x') + "\n";
  {
    std::ofstream out(file, std::ios::binary);
    out << start << filler << end;
  }
  ASSERT_EQ(std::filesystem::file_size(file), std::max<std::uint64_t>(size, used)) << file;
  set_mtime(file, modified_ns);
}

inline void write_text_file(const std::filesystem::path& file, const std::string& text,
                            std::int64_t modified_ns = ns_at(kBaseSeconds)) {
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  set_mtime(file, modified_ns);
}

// A Claude Code head line as the CLI writes it (the fields in one line).
inline std::string claude_user_line(const std::string& cwd, const std::string& branch, const std::string& text) {
  return R"({"type":"user","cwd":")" + cwd + R"(","gitBranch":")" + branch +
         R"(","message":{"role":"user","content":")" + text + R"("}})";
}

inline std::string claude_assistant_line(const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","content":")" + text + R"("}})";
}

}  // namespace korvanel::sessions::testing
