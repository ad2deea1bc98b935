/*
 * Checks GitHub list collection by running a fake gh, first on PATH, in a repository folder. The
 * FakeGh fixture pairs a private home with a FakeGhWorld. That world's data files decide each
 * kind's output, exit code or hang, and its log records each call's folder and arguments. Tests
 * call collect_github_info, get_github_info_cmd and run_gh_json directly, then read the results
 * and the log.
 */
#include "github/github_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "github/fake_gh.hpp"
#include "support/test_env.hpp"

namespace korvanel::github {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Long enough for the fake to start and answer on a loaded machine; the
// hanging fake sleeps a minute, so a run that ends well before that was cut
// by the timeout.
constexpr auto kShortTimeout = 2s;
constexpr auto kCutWellBeforeTheHang = 20s;

using testing::read_lines;

// A fake gh first on PATH with the fixture lists, in a home of its own.
class FakeGh : public ::testing::Test {
 protected:
  // gh_fixture yields empty text for a file it cannot open, so this stops early with a clear
  // message instead of every count below failing for the same reason.
  void SetUp() override { ASSERT_FALSE(gh_.prs.empty()) << "the gh fixtures are missing"; }

  std::filesystem::path repo() const { return gh_.repo(); }
  std::filesystem::path log() const { return gh_.log(); }

  testing::IsolatedHome home_;
  testing::FakeGhWorld gh_;
};

TEST_F(FakeGh, ThreeRunsInTheFolderWithTheirExactArguments) {
  const auto info = collect_github_info(repo());
  // The fake logs $PWD, so the expected lines use the canonical form of the folder rather than
  // repo() as given.
  const auto folder = std::filesystem::canonical(repo()).string();
  // The lines also fix the run order: pull requests, then issues, then CI runs.
  EXPECT_EQ(read_lines(log()), (std::vector<std::string>{
                                   folder + "|pr|list|--json|number,title,state,author,updatedAt,url|--limit|10",
                                   folder + "|issue|list|--json|number,title,state,labels,updatedAt,url|--limit|10",
                                   folder + "|run|list|--json|databaseId,displayTitle,status,conclusion,url|--limit|5",
                               }));
  ASSERT_EQ(info.prs.size(), 2u);
  ASSERT_EQ(info.issues.size(), 2u);
  ASSERT_EQ(info.ci_runs.size(), 4u);
  EXPECT_EQ(info.prs[0].number, 42u);
  // Markup and quotes in a title are kept as plain text, neither escaped nor stripped.
  EXPECT_EQ(info.prs[1].title, "Docs <b>for</b> \"setup\"");
  EXPECT_EQ(info.ci_runs[0].database_id, 9007199254740993u);
  // Here the list still has four runs and this one has an empty conclusion. In the failing-kind
  // case, one run lacks the conclusion key and the whole run list is dropped.
  EXPECT_EQ(info.ci_runs[2].conclusion, "");
}

// Alphabetical order would put ciRuns first, so the expected prs, issues, ciRuns shows that the
// record's own field order is kept in the JSON.
TEST_F(FakeGh, AnswerKeepsItsKeyOrderAndPassesAuthorAndLabelsThroughUnchanged) {
  const auto answer = json::write_record(get_github_info_cmd(repo().string()));
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"prs", "issues", "ciRuns"}));
  // The author object passes through whole, with every key gh returned, while the record's own
  // fields keep the order requested in --json.
  EXPECT_EQ(json::dump_compact(answer["prs"][0]),
            R"({"number":42,"title":"Speed up the scanner","state":"OPEN",)"
            R"("author":{"id":"MDQ6","is_bot":false,"login":"ada","name":"Ada L"},)"
            R"("updatedAt":"2024-05-01T10:00:00Z","url":"https://github.com/o/r/pull/42"})");
  EXPECT_EQ(json::dump_compact(answer["issues"][0]),
            R"({"number":9,"title":"Crash on start","state":"OPEN",)"
            R"("labels":[{"color":"d73a4a","id":"L1","name":"bug"},{"name":"ui"}],)"
            R"("updatedAt":"2024-05-02T00:00:00Z","url":"https://github.com/o/r/issues/9"})");
  EXPECT_EQ(json::dump_compact(answer["ciRuns"][0]),
            R"({"databaseId":9007199254740993,"displayTitle":"CI","status":"completed","conclusion":"success",)"
            R"("url":"https://github.com/o/r/actions/runs/1"})");
}

// One kind goes wrong; that list is empty and the other two are untouched.
TEST_F(FakeGh, AFailingKindEmptiesOnlyItsOwnList) {
  struct Case {
    const char* name;
    std::string kind;
    std::string output;      // replaces the kind's answer when not empty
    std::string exit_code;   // written to <kind>.exit when not empty
    bool hang = false;
  };
  // Each case breaks one kind in one way, and the checks below expect only that kind's list to be
  // empty. So one bad record, such as a negative number, a fractional id or a null title, drops
  // its whole list. A failing exit does the same even when valid JSON was printed.
  const std::vector<Case> cases = {
      {"gh fails", "pr", "", "1"},
      {"gh not signed in", "issue", "", "4"},
      {"output not UTF-8", "pr", "[{\"number\":1,\"title\":\"\xff\",\"state\":\"OPEN\",\"author\":{},"
                                 "\"updatedAt\":\"x\",\"url\":\"u\"}]", ""},
      {"run without conclusion", "run",
       R"([{"databaseId":1,"displayTitle":"CI","status":"completed","conclusion":"success","url":"u"},)"
       R"({"databaseId":2,"displayTitle":"CI","status":"queued","url":"u"}])", ""},
      {"pr without author", "pr", R"([{"number":1,"title":"t","state":"OPEN","updatedAt":"x","url":"u"}])", ""},
      {"labels not a list", "issue",
       R"([{"number":1,"title":"t","state":"OPEN","labels":"bug","updatedAt":"x","url":"u"}])", ""},
      {"number as text", "issue",
       R"([{"number":"1","title":"t","state":"OPEN","labels":[],"updatedAt":"x","url":"u"}])", ""},
      {"negative number", "pr",
       R"([{"number":-1,"title":"t","state":"OPEN","author":null,"updatedAt":"x","url":"u"}])", ""},
      {"fractional id", "run",
       R"([{"databaseId":1.5,"displayTitle":"CI","status":"completed","conclusion":"","url":"u"}])", ""},
      {"title null", "pr", R"([{"number":1,"title":null,"state":"OPEN","author":{},"updatedAt":"x","url":"u"}])", ""},
      {"an object, not a list", "run", R"({"databaseId":1})", ""},
      {"a message, not JSON", "issue", "no issues match your search in o/r\n", ""},
      {"valid output, failing exit", "run", "", "1"},
      {"hangs past the timeout", "issue", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, an exit or hang file from the previous case would still break its kind.
    gh_.answer_fixtures();
    if (!c.output.empty()) gh_.answer(c.kind, c.output);
    if (!c.exit_code.empty()) gh_.exit_with(c.kind, c.exit_code);
    if (c.hang) gh_.hang(c.kind);

    const auto started = std::chrono::steady_clock::now();
    const auto info = collect_github_info(repo(), kShortTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kCutWellBeforeTheHang);
    EXPECT_EQ(info.prs.size(), c.kind == "pr" ? 0u : 2u);
    EXPECT_EQ(info.issues.size(), c.kind == "issue" ? 0u : 2u);
    EXPECT_EQ(info.ci_runs.size(), c.kind == "run" ? 0u : 4u);
  }
}

// The fake writes a line to standard error on every accepted call; this first check shows that
// line stays out of the answer.
TEST_F(FakeGh, RunGhJsonAnswersStandardOutputOnlyForACleanRun) {
  // Standard error is ignored; the text comes back byte for byte.
  EXPECT_EQ(run_gh_json(repo(), kIssueListArguments, kShortTimeout), gh_.issues);

  gh_.exit_with("issue", "2");
  // A nonzero exit gives nullopt even though the fixture JSON was still printed to standard
  // output.
  EXPECT_EQ(run_gh_json(repo(), kIssueListArguments, kShortTimeout), std::nullopt);
  gh_.answer_fixtures();

  // The two answers differ only in one final stray byte. With it the text is not valid UTF-8 and
  // is refused; without it the text comes back unchanged.
  gh_.answer("issue", "caf\xc3\xa9 \xc3");
  EXPECT_EQ(run_gh_json(repo(), kIssueListArguments, kShortTimeout), std::nullopt);
  gh_.answer("issue", "caf\xc3\xa9");
  EXPECT_EQ(run_gh_json(repo(), kIssueListArguments, kShortTimeout), "caf\xc3\xa9");

  gh_.hang("issue");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_gh_json(repo(), kIssueListArguments, kShortTimeout), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCutWellBeforeTheHang);

  // Other arguments reach gh as they are (and this fake refuses them).
  const GhArguments other = {"pr", "list", "--json", "number", "--limit", "10"};
  // The fake accepts only its three exact argument lists, so it exits 1 as for an unknown command;
  // the log line shows the arguments arrived unchanged.
  EXPECT_EQ(run_gh_json(repo(), other, kShortTimeout), std::nullopt);
  EXPECT_EQ(read_lines(log()).back(), std::filesystem::canonical(repo()).string() + "|pr|list|--json|number|--limit|10");
}

// An empty path, a missing path and a regular file each give the empty record, and the empty log
// proves gh was never started.
TEST_F(FakeGh, NoFolderGivesTheEmptyRecordWithoutRunningGh) {
  for (const std::string& folder :
       {std::string(), (gh_.root() / "missing").string(), (gh_.data() / "pr.json").string()}) {
    SCOPED_TRACE(folder);
    const auto info = get_github_info_cmd(folder);
    EXPECT_TRUE(info.prs.empty());
    EXPECT_TRUE(info.issues.empty());
    EXPECT_TRUE(info.ci_runs.empty());
  }
  EXPECT_TRUE(read_lines(log()).empty());
}

TEST(GitHubInfo, AbsentGhGivesTheEmptyRecord) {
  TempDir empty_bin;
  TempDir repo;
  testing::ScopedEnv env;
  env.set("PATH", empty_bin.path().string());
  const auto json = json::dump_compact(json::write_record(get_github_info_cmd(repo.path().string())));
  EXPECT_EQ(json, R"({"prs":[],"issues":[],"ciRuns":[]})");
}

// The real CLI, signed out and outside any repository, fails every run.
TEST(GitHubInfo, RealGhOutsideARepositoryGivesTheEmptyRecord) {
  if (!find_program("gh")) KORVANEL_SKIP_OR_FAIL("gh is not installed (scripts/install-deps installs it)");
  testing::IsolatedHome home;
  TempDir folder;
  testing::ScopedEnv env;
  // Removes each variable that could give the CLI a token, config folder, host, repository or git
  // folder.
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN",
                           "GH_CONFIG_DIR", "GH_HOST", "GH_REPO", "GIT_DIR"}) {
    env.unset(name);
  }
  // Git does not search upward past a ceiling directory, so no repository enclosing the temporary
  // folder can be found.
  env.set("GIT_CEILING_DIRECTORIES", folder.path().parent_path().string());
  const auto info = collect_github_info(folder.path(), 15s);
  EXPECT_TRUE(info.prs.empty());
  EXPECT_TRUE(info.issues.empty());
  EXPECT_TRUE(info.ci_runs.empty());
}

}  // namespace
}  // namespace korvanel::github
