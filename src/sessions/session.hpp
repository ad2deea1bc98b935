#pragma once
// One conversation of an agent CLI as the sessions sidebar and the project
// scanner see it, and the small rules every scanner shares: which sessions
// belong to an asked folder, how a file's time is shown, and the order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::sessions {

struct Session {
  static constexpr std::string_view kRecordName = "Session";

  std::string id;
  std::string name;
  std::string branch;
  std::string project;
  std::string cwd;
  std::string age;
  std::uint64_t size_kb = 0;
  std::string ts;
  std::string preview;
  std::string agent;
  // The file's modification time (ns since the epoch). Lists are ordered by
  // it rather than by `ts`, whose text does not sort across a change of the
  // UTC offset; it is not part of the JSON form.
  std::int64_t modified_ns = 0;

  template <class V>
  void fields(V& v) {
    v.required("id", id);
    v.required("name", name);
    v.required("branch", branch);
    v.required("project", project);
    v.required("cwd", cwd);
    v.required("age", age);
    v.required("sizeKb", size_kb);
    v.required("ts", ts);
    v.required("preview", preview);
    v.required("agent", agent);
  }
};

// How many sessions each list keeps.
inline constexpr std::size_t kClaudeSessionLimit = 30;
inline constexpr std::size_t kCodexSessionLimit = 20;
inline constexpr std::size_t kGeminiSessionLimit = 20;
inline constexpr std::size_t kProjectSessionLimit = 20;
inline constexpr std::size_t kWorkspaceSessionLimit = 50;

// "{}m ago" below an hour, "{}h ago" below a day, else "{}d ago".
std::string format_session_age(std::uint64_t seconds);

// Local time, ISO 8601 with the fraction of the second when there is one
// (3, 6 or 9 digits) and the UTC offset, e.g. "2024-03-31T02:30:00.250+02:00".
std::string format_session_time(std::int64_t modified_ns);

// The form in which an asked folder and a session's working folder are
// compared: backslashes as "/", lower case, no trailing "/".
std::string session_match_key(std::string_view path);

// A session belongs to the folder when its key is not empty and begins with
// the folder's key (a sibling folder whose name extends the asked one's
// therefore matches too).
bool session_belongs(std::string_view cwd, std::string_view match_prefix);

// The working folder relative to the asked one, or "(root)" when it is not
// longer than the asked folder.
std::string session_project(std::string_view cwd, std::string_view asked);

// Newest first by modification time; sessions of equal time keep their order.
void sort_sessions(std::vector<Session>& sessions);

}  // namespace korvanel::sessions
