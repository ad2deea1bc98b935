/*
 * Checks token accounting over agent transcripts. The tests cover the cost formula, the scan for a
 * token number after a key, and the folding of .jsonl files under the isolated home's
 * .claude/projects into totals, per-day rows and per-project rows. They also cover the JSON answer
 * and label rows the commands build from those figures. The file-based tests pin the time zone in
 * SetUp and set each transcript's modification time, which decides the local day the file is
 * counted under.
 */
#include "core/usage.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "core/commands.hpp"
#include "core/fixture.hpp"
#include "support/test_env.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using testing::set_mtime;
using testing::TempDir;
using testing::write_text;

// The cases imply 3 USD per million input tokens and 15 per million output tokens, rounded to four
// decimals. For example, 10,500 input gives 0.0315, and one token of each gives 0.000018, which
// rounds to zero.
TEST(Usage, CostTable) {
  struct Case {
    std::uint64_t input, output;
    double cost;
  };
  const std::vector<Case> cases = {
      {1'000'000, 1'000'000, 18.0}, {1, 1, 0.0},       {0, 0, 0.0},
      {10'500, 0, 0.0315},          {0, 10, 0.0002},  // 0.00015 rounds half away from zero
      {2'000'000, 0, 6.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(estimate_cost_usd(c.input, c.output), c.cost) << c.input << "/" << c.output;
}

TEST(Usage, TokenValueAfterKey) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> value;
  };
  // The largest uint64 value, used to test parsing right at the overflow edge.
  const std::string max = "18446744073709551615";
  const std::vector<Case> cases = {
      {R"({"usage":{"input_tokens":42,"output_tokens":7}})", 42},
      {R"({"input_tokens": null, "note": "later 13"})", 13},  // skips to the next digit anywhere
      {R"({"input_tokens":"x"})", std::nullopt},
      {R"({"inputTokens":5})", std::nullopt},  // another key text
  };
  // The key text includes the opening quote, so a longer key that merely ends in input_tokens does
  // not match.
  for (const auto& c : cases) EXPECT_EQ(token_value_after(c.line, "\"input_tokens\":"), c.value) << c.line;
  EXPECT_EQ(token_value_after("\"input_tokens\":" + max, "\"input_tokens\":"), 18446744073709551615ull);
  // One more digit overflows, and the result is nullopt rather than a wrapped value.
  EXPECT_EQ(token_value_after("\"input_tokens\":" + max + "0", "\"input_tokens\":"), std::nullopt);
}

// Transcripts with set modification times, read with the time zone pinned.
class UsageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ScopedEnv sits in an optional so it can be created here and destroyed in TearDown, which
    // restores TZ. Calling tzset after each change makes the C library reread the zone.
    env_.emplace();
    env_->set("TZ", "JST-9");  // UTC+9, no daylight saving, no zone files needed
    ::tzset();
  }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }
  // Each project has its own folder under this path, and the folder name becomes the project name
  // in the stats.
  fs::path projects() const { return home_.home() / ".claude/projects"; }
  // Writes the transcript and then sets its modification time in seconds, which fixes the day it
  // is counted under.
  fs::path transcript(const std::string& project, const std::string& name, const std::string& content,
                      std::int64_t mtime) {
    auto path = write_text(projects() / project / name, content);
    set_mtime(path, mtime);
    return path;
  }

  testing::IsolatedHome home_;
  std::optional<testing::ScopedEnv> env_;
  // 2024-03-10 20:00:00 UTC, 2024-03-11 05:00 in the pinned zone.
  static constexpr std::int64_t kNow = 1710100800;
  static constexpr std::int64_t kDay = 86400;
};

TEST_F(UsageFiles, NoTranscriptFolderIsAllZero) {
  // The clock argument is in milliseconds, hence kNow * 1000.
  const auto stats = collect_usage_stats(projects(), kNow * 1000);
  EXPECT_EQ(stats, UsageStats{});
  auto answer = cmd::get_usage_stats_cmd(AgentPaths{home_.home(), ""});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::Json::parse(R"({"totalInputTokens":0,"totalOutputTokens":0,"estimatedCostUsd":0.0,
                                           "sessionsCount":0,"perDay":[],"perProject":[]})"));
}

TEST_F(UsageFiles, SumsPerProjectDayAndTotal) {
  const std::string line_a =
      R"({"message":{"usage":{"cache_creation_input_tokens":500,"input_tokens":7,"output_tokens":3}}})";
  // Same local day (2024-03-11 in the pinned zone, though 2024-03-10 in UTC).
  transcript("-work-app", "one.jsonl", line_a + "\n" + line_a + "\n", kNow - 3600);
  // two.jsonl uses camelCase keys and still counts, because its line holds usage.
  transcript("-work-app", "two.jsonl", R"({"usage": {"inputTokens": 100, "outputTokens": 1000}})" "\n", kNow - 7200);
  // Only lines holding "usage" or "tokens" (that case) are examined.
  transcript("-work-app", "camel.jsonl", R"({"inputTokens": 100, "outputTokens": 1000})" "\n", kNow - 7200);
  // Eight days ago: totals and project only.
  transcript("-work-old", "old.jsonl", R"({"usage": {"input_tokens": 1000000, "output_tokens": 0}})", kNow - 8 * kDay);
  // Three days ago, with a line that is not UTF-8 in the middle.
  transcript("-work-app", "three.jsonl",
             "{\"usage\":{\"input_tokens\":1}}\n{\"usage\":\"\xff\",\"input_tokens\":900}\n{\"output_tokens\":2}\n",
             kNow - 3 * kDay);
  // No token numbers: not a session.
  transcript("-work-app", "chat.jsonl", "{\"type\":\"user\",\"text\":\"hello\"}\n{\"usage\":{}}\n", kNow);
  // Only .jsonl files are read, so this .txt file adds nothing.
  transcript("-work-app", "notes.txt", R"({"input_tokens": 5})", kNow);
  // An explicit zero still makes a session. The five sessions are one, two, old, three and this
  // file; camel and chat add none.
  transcript("-work-zero", "z.jsonl", R"({"usage":{"input_tokens":0}})", kNow - 60);

  const auto stats = collect_usage_stats(projects(), kNow * 1000);
  // The 500 cache-creation tokens are left out because no quote comes right before input_tokens
  // there. The 900 on the non-UTF-8 line is skipped as well.
  EXPECT_EQ(stats.total_input_tokens, 7u + 7 + 100 + 1'000'000 + 1);
  EXPECT_EQ(stats.total_output_tokens, 3u + 3 + 1000 + 2);
  EXPECT_EQ(stats.sessions_count, 5u);
  EXPECT_DOUBLE_EQ(stats.estimated_cost_usd, estimate_cost_usd(1'000'115, 1008));

  // Days run oldest first, and the eight-day-old file falls outside the window. 2024-03-11 holds
  // one (14 in, 6 out), two (100 in, 1000 out) and the zero file, giving 114, 1006 and three
  // sessions.
  const std::vector<DayStat> days = {
      {"2024-03-08", {1, 2, estimate_cost_usd(1, 2), 1}},
      {"2024-03-11", {114, 1006, estimate_cost_usd(114, 1006), 3}},
  };
  EXPECT_EQ(stats.per_day, days);
  // The expected order is -work-old, -work-app, -work-zero, which is not name order. -work-old's
  // 1,000,000 input tokens cost 3.0.
  const std::vector<ProjectStat> projects_expected = {
      {"-work-old", {1'000'000, 0, 3.0, 1}},
      {"-work-app", {115, 1008, estimate_cost_usd(115, 1008), 3}},
      {"-work-zero", {0, 0, 0.0, 1}},
  };
  EXPECT_EQ(stats.per_project, projects_expected);
}

TEST_F(UsageFiles, CommandsCountUpToTheClock) {
  transcript("-p", "a.jsonl", R"({"usage":{"input_tokens":10500,"output_tokens":0}})", kNow - 60);
  // Pins now to kNow so the commands' per-day window ends at the moment the transcripts are dated
  // against.
  ScopedClockOverride clock([] { return std::chrono::system_clock::from_time_t(kNow); });
  const AgentPaths paths{home_.home(), ""};
  auto stats = cmd::get_usage_stats_cmd(paths);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["perDay"], json::Json::parse(R"([{"date":"2024-03-11","inputTokens":10500,"outputTokens":0,
                                                      "estimatedCostUsd":0.0315,"sessionsCount":1}])"));
  EXPECT_EQ((*stats)["perProject"][0]["project"], "-p");
  // get_usage_cmd turns the same figures into label and string-value rows.
  auto rows = cmd::get_usage_cmd(paths);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, json::Json::parse(R"([{"label":"Total Sessions","value":"1"},
                                         {"label":"Input Tokens","value":"10500"},
                                         {"label":"Output Tokens","value":"0"},
                                         {"label":"Estimated Cost","value":"$0.0315"}])"));
}

// Token counts print as full integers, even the largest uint64, and the cost 2.0 prints as
// $2.0000, keeping four decimals.
TEST(Usage, RowsFormatTheCostWithFourDecimals) {
  UsageStats stats;
  stats.estimated_cost_usd = 2.0;
  stats.sessions_count = 12;
  stats.total_input_tokens = 18446744073709551615ull;
  const auto rows = usage_rows(stats);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (UsageRow{"Total Sessions", "12"}));
  EXPECT_EQ(rows[1], (UsageRow{"Input Tokens", "18446744073709551615"}));
  EXPECT_EQ(rows[3], (UsageRow{"Estimated Cost", "$2.0000"}));
}

}  // namespace
}  // namespace korvanel::core
