/*
 * Formats a session file's time as an age and a local timestamp, derives the key by which folders
 * are compared, cuts a working folder down to its part below the asked one, and orders sessions
 * newest first. session_match_key and session_project both go through slashed, so comparing and
 * cutting see the same separators.
 */
#include "sessions/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <cwctype>

#include "base/utf8.hpp"

namespace korvanel::sessions {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Backslashes as "/" and trailing "/" removed, case kept.
std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string format_session_age(std::uint64_t seconds) {
  // Integer division rounds down: 3599 s shows "59m ago" and 3600 s shows "1h ago".
  if (seconds < 3'600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 86'400) return fmt::format("{}h ago", seconds / 3'600);
  return fmt::format("{}d ago", seconds / 86'400);
}

std::string format_session_time(std::int64_t modified_ns) {
  std::int64_t secs = modified_ns / kNanosPerSecond;
  std::int64_t nanos = modified_ns % kNanosPerSecond;
  // % keeps the dividend's sign, so a negative remainder borrows a second: -1.5 s gives secs -2
  // and nanos 500000000.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // The shortest of 3, 6 or 9 digits that holds the fraction exactly: 250000000 ns gives ".250".
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  // tm_gmtoff is in seconds east of UTC: -19800 gives -330 minutes and "-05:30".
  const long offset_min = local.tm_gmtoff / 60;
  const long magnitude = offset_min < 0 ? -offset_min : offset_min;
  out += fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

std::string session_match_key(std::string_view path) { return lower_utf8(slashed(path)); }

bool session_belongs(std::string_view cwd, std::string_view match_prefix) {
  const std::string key = session_match_key(cwd);
  // An empty key, from a session with no cwd found, never belongs, even to an empty prefix.
  return !key.empty() && key.starts_with(match_prefix);
}

std::string session_project(std::string_view cwd, std::string_view asked) {
  const std::string folder = slashed(cwd);
  const std::string base = slashed(asked);
  // Cut by characters: the lower-cased forms that matched have as many
  // characters as the originals, not always as many bytes.
  const std::size_t n = utf8_length(base);
  // Example: asked "/home/a" (7 characters) and cwd "/home/a/proj/x" leave "/proj/x", and
  // stripping the leading slash gives "proj/x".
  if (utf8_length(folder) <= n) return "(root)";
  std::string_view rest = std::string_view(folder).substr(utf8_prefix(folder, n).size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

void sort_sessions(std::vector<Session>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.modified_ns > b.modified_ns; });
}

}  // namespace korvanel::sessions
