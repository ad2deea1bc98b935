/*
 * Checks the git-backed readers against a repository built in SetUp: three empty commits by two
 * authors on main, then a checked-out feature branch. Author and committer identities and dates
 * come from environment variables, and the system git config is ignored. This keeps the history
 * the same on every run. The tests cover project info, the branch lookup, and the branch answer
 * delivered from the runtime's blocking pool on another thread. They also cover the JSON keys of
 * the project info command.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "core/commands.hpp"
#include "core/fixture.hpp"
#include "core/git.hpp"
#include "core/project_info.hpp"
#include "support/test_env.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A repository built here with fixed authors and dates.
class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the fixture when find_program cannot locate git.
    if (!find_program("git")) KORVANEL_SKIP_OR_FAIL("git is not installed");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_COMMITTER_NAME", "Committer");
    env_.set("GIT_COMMITTER_EMAIL", "committer@example.com");
    env_.set("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z");
    env_.set("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z");
    // -b main fixes the first branch's name whatever the user's git defaults are.
    git({"init", "-q", "-b", "main"});
    commit("Ada", "first");
    commit("Ada", "second");
    commit("Grace", "third");
    // Leaves HEAD on feature/x, which holds the same three commits.
    git({"checkout", "-q", "-b", "feature/x"});
  }
  void git(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = repo_.path();
    auto r = run_process(o);
    // A launch error or a non-zero exit fails the fixture, reporting git's stderr or the launch
    // error.
    ASSERT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
  }
  void commit(const std::string& author, const std::string& message) {
    env_.set("GIT_AUTHOR_NAME", author);
    env_.set("GIT_AUTHOR_EMAIL", author + "@example.com");
    // --allow-empty lets each commit go in without any file changes.
    git({"commit", "-q", "--allow-empty", "-m", message});
  }
  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
  TempDir repo_;
};

TEST_F(GitRepo, ProjectInfoReadsBranchCommitsAndContributors) {
  auto info = collect_project_info(repo_.path().string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->branch, "feature/x");
  ASSERT_EQ(info->recent_commits.size(), 3u);
  // Newest commit first.
  EXPECT_TRUE(info->recent_commits[0].ends_with(" third")) << info->recent_commits[0];
  EXPECT_TRUE(info->recent_commits[2].ends_with(" first"));
  // Three commits from two distinct authors.
  EXPECT_EQ(info->contributors_count, 2u);
}

TEST_F(GitRepo, WorkspaceBranchOnTheBlockingPool) {
  EXPECT_EQ(current_workspace_branch(repo_.path().string()), "feature/x");
  TempDir plain;
  EXPECT_EQ(current_workspace_branch(plain.path().string()), "");
  // An empty workspace also gives an empty branch rather than an error.
  EXPECT_EQ(current_workspace_branch(""), "");

  Runtime runtime(1, 1);
  std::promise<std::pair<Answer, std::thread::id>> answered;
  const AgentPaths paths{home_.home(), repo_.path().string()};
  // The answer and the id of the thread that ran the callback travel back through the promise.
  answer_on_blocking_pool(
      runtime, [&] { return cmd::get_git_branch(paths); },
      [&](Answer a) { answered.set_value({std::move(a), std::this_thread::get_id()}); });
  auto future = answered.get_future();
  // A bounded wait, so a lost callback fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [answer, thread] = future.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "feature/x");
  // The lookup ran on a pool thread, not on the test thread.
  EXPECT_NE(thread, std::this_thread::get_id());
  runtime.shutdown();
}

TEST_F(GitRepo, ProjectInfoAnswerKeys) {
  write_text(repo_ / "x.rs", "// FIXME\n");
  auto answer = cmd::get_project_info_cmd(repo_.path().string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["branch"], "feature/x");
  EXPECT_EQ((*answer)["contributorsCount"], 2);
  EXPECT_EQ((*answer)["totalFiles"], 1);
  EXPECT_EQ((*answer)["languages"], json::Json::parse(R"([{"name":"Rust","fileCount":1}])"));
  EXPECT_EQ((*answer)["todos"], json::Json::parse(R"([{"file":"x.rs","line":1,"text":"// FIXME"}])"));
  EXPECT_EQ((*answer)["dependencyFiles"], json::Json::array());
  EXPECT_EQ((*answer)["recentCommits"].size(), 3u);
}

}  // namespace
}  // namespace korvanel::core
