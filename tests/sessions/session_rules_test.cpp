
/*
 * Checks the session helpers' text rules, each test walking a table of cases: cutting UTF-8 text
 * by characters, wording a session's age, printing a nanosecond time in the local zone set by TZ,
 * and deciding whether a session's working folder falls under an asked folder and what project
 * name it then gets. Every case prints its input on failure, so one bad row names itself.
 */
#include <gtest/gtest.h>

#include "sessions/session.hpp"
#include "base/utf8.hpp"
#include "sessions/time_zone.hpp"

namespace korvanel::sessions {
namespace {

// TZ set for one test; the C library reads it again at once.

TEST(SessionText, CutsByCharacters) {
  // Counts and cuts are in characters, not bytes: a prefix of 1 already spans two bytes, and a
  // count past the length returns the whole text.
  const std::string text = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";  // "été 😀"
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_prefix(text, 1), "\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 5), text);
  EXPECT_EQ(utf8_prefix(text, 80), text);
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

TEST(SessionAge, UnitBoundaries) {
  // Each unit is floored, never rounded: 3'599 s is still "59m ago", 3'600 s turns into "1h ago",
  // and anything under a minute reads "0m ago".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0m ago"},          {59, "0m ago"},        {59 * 60, "59m ago"}, {3'599, "59m ago"},
      {3'600, "1h ago"},      {86'399, "23h ago"},   {86'400, "1d ago"},   {3 * 86'400 + 5, "3d ago"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_session_age(seconds), text) << seconds;
}

// The fraction is printed only when non-zero and in groups of three digits: 250 ms gives ".250",
// 1'000 ns ".000001", 7 ns ".000000007". The offset follows the zone, so in "NST3:30" the same
// instant falls on the previous day at -03:30.
TEST(SessionTime, LocalTimeWithFractionAndOffset) {
  // 2024-01-02T03:04:05Z.
  const std::int64_t t = 1'704'164'645LL * 1'000'000'000;
  struct Case {
    const char* zone;
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", t, "2024-01-02T03:04:05+00:00"},
      {"UTC0", t + 250'000'000, "2024-01-02T03:04:05.250+00:00"},
      {"UTC0", t + 1'000, "2024-01-02T03:04:05.000001+00:00"},
      {"UTC0", t + 7, "2024-01-02T03:04:05.000000007+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", t, "2024-01-02T04:04:05+01:00"},
      {"NST3:30", t, "2024-01-01T23:34:05-03:30"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so each case's zone is undone before the next one is set.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_session_time(c.ns), c.text) << c.zone;
  }
}

// Matching ignores letter case (non-ASCII included), treats backslash and slash alike and ignores
// a trailing separator. It is a plain prefix test, so "/work/app2" belongs with project "2". The
// project is the rest of the path with forward slashes, or "(root)" when nothing is left.
TEST(SessionPaths, MatchingAndProject) {
  struct Case {
    const char* asked;
    const char* cwd;
    bool belongs;
    const char* project;
  };
  const Case cases[] = {
      {"/work/app", "/work/app", true, "(root)"},
      {"/work/app/", "/work/app", true, "(root)"},
      {"C:\\Work", "C:\\Work\\a\\b", true, "a/b"},
      {"C:\\Work\\", "c:/work/app", true, "app"},
      {"/WORK", "/work/app/sub", true, "app/sub"},
      // A sibling whose name extends the asked folder's belongs as well.
      {"/work/app", "/work/app2", true, "2"},
      {"/work/app", "/work/other", false, ""},
      {"/work/app", "", false, ""},
      {"/Überall", "/überall/x", true, "x"},
  };
  for (const auto& c : cases) {
    // The key is built once from the asked folder, while session_project takes the asked folder
    // itself.
    const auto prefix = session_match_key(c.asked);
    EXPECT_EQ(session_belongs(c.cwd, prefix), c.belongs) << c.asked << " " << c.cwd;
    if (c.belongs) {
      EXPECT_EQ(session_project(c.cwd, c.asked), c.project) << c.asked << " " << c.cwd;
    }
  }
}

}  // namespace
}  // namespace korvanel::sessions
