// get_github_info_cmd as the page invokes it: through the dispatcher and the
// desktop command table, with a fake gh on PATH.
#include <gtest/gtest.h>

#include "commands/recording_reply.hpp"
#include "github/fake_gh.hpp"

namespace korvanel::github {
namespace {

using commands::testing::DispatcherHarness;
using commands::testing::show;

TEST(GitHubCommand, AnswersTheFolderListsAndNeverFails) {
  testing::FakeGhWorld gh;
  DispatcherHarness harness;
  const auto answer = harness.call("get_github_info_cmd", json::Json{{"workspace", gh.repo().string()}});
  ASSERT_TRUE(answer.has_value()) << show(answer);
  ASSERT_EQ((*answer)["prs"].size(), 2u) << show(answer);
  EXPECT_EQ((*answer)["prs"][0]["author"]["login"], "ada");
  EXPECT_EQ((*answer)["issues"][0]["labels"][0]["name"], "bug");
  EXPECT_EQ((*answer)["ciRuns"].size(), 4u);

  // No repository there, a folder that is gone, no gh at all: empty lists.
  gh.exit_with("pr", "1");
  gh.exit_with("issue", "1");
  gh.exit_with("run", "1");
  const std::string empty = R"(ok {"ciRuns":[],"issues":[],"prs":[]})";
  EXPECT_EQ(show(harness.call("get_github_info_cmd", json::Json{{"workspace", gh.repo().string()}})), empty);
  EXPECT_EQ(show(harness.call("get_github_info_cmd", json::Json{{"workspace", (gh.root() / "gone").string()}})), empty);
  testing::ScopedEnv no_gh;
  no_gh.set("PATH", (gh.root() / "data").string());
  EXPECT_EQ(show(harness.call("get_github_info_cmd", json::Json{{"workspace", gh.repo().string()}})), empty);
}

TEST(GitHubCommand, TheFolderArgumentIsRequired) {
  DispatcherHarness harness;
  const auto answer = harness.call("get_github_info_cmd", json::Json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("`workspace`"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace korvanel::github
