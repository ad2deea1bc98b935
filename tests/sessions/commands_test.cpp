/*
 * Checks the session commands against a fake home. The fixture saves a configuration whose
 * workspace is /work/app and writes two Claude sessions into one project folder: one run in
 * /work/app/api and one in /other. Each test then calls a command function and compares its JSON
 * or Markdown result with a fixed expected value.
 */
#include "sessions/commands.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "config/environment.hpp"
#include "sessions/session_files.hpp"
#include "sessions/time_zone.hpp"
#include "support/test_env.hpp"

namespace korvanel::sessions {
namespace {

namespace fs = std::filesystem;
using namespace sessions::testing;

class SessionCommands : public ::testing::Test {
 protected:
  // lookup_ is built from root_, which works only because root_ is declared above it. The two
  // environment variables are cleared so that the saved configuration alone decides the workspace.
  SessionCommands() : lookup_(root_.path() / "korvanel") {
    env_.unset(config::kWorkspaceVariable);
    env_.unset(config::kE2eVariable);
    config::Config c;
    c.workspace_root = "/work/app";
    EXPECT_TRUE(config::save_config(c));
    const auto projects = home_.home() / ".claude" / "projects" / "-work-app";
    // A 3,000-byte file gives sizeKb 2 below, since 3,000 / 1,024 is 2.93 rounded down. The
    // half-second offset on the modification time gives the .500 in ts.
    write_session_file(projects / "in-workspace.jsonl", {claude_user_line("/work/app/api", "main", "Add an endpoint")},
                       3'000, {claude_assistant_line("Endpoint added")}, ns_at(kBaseSeconds, 500'000'000));
    write_session_file(projects / "elsewhere.jsonl", {claude_user_line("/other", "main", "x")}, 3'000);
  }

  korvanel::testing::IsolatedHome home_;
  korvanel::testing::TempDir root_;
  korvanel::testing::ScopedEnv env_;
  config::ScopedConfigLookupOverride lookup_;
  // UTC0 pins the offset in every expected timestamp at +00:00.
  ScopedTimeZone zone_{"UTC0"};
};

TEST_F(SessionCommands, ListsTheConfiguredWorkspace) {
  // The clock stands 7,199.5 seconds after the file time, which shows as "1h ago".
  ScopedClockOverride clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kBaseSeconds + 7'200)); });
  auto answer = get_sessions_cmd();
  ASSERT_TRUE(answer);
  const nlohmann::json expected = nlohmann::json::array({{
      {"id", "in-workspace"},
      {"name", "Add an endpoint"},
      {"branch", "main"},
      {"project", "api"},
      {"cwd", "/work/app/api"},
      {"age", "1h ago"},
      {"sizeKb", 2},
      {"ts", "2024-05-01T12:00:00.500+00:00"},
      {"preview", "Endpoint added"},
      {"agent", "claude"},
  }});
  EXPECT_EQ(*answer, expected);

  // The workspace is read again at each call.
  config::Config c = config::load_config();
  c.workspace_root = "/other";
  ASSERT_TRUE(config::save_config(c));
  answer = get_sessions_cmd();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["id"], "elsewhere");
}

TEST_F(SessionCommands, ProjectListAndExport) {
  auto project = get_sessions_for_project_cmd("/work/app/api");
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 1u);
  // The session's cwd equals the asked project folder, so its project shows as "(root)".
  EXPECT_EQ((*project)[0]["project"], "(root)");

  auto markdown = export_session_cmd("in-workspace");
  ASSERT_TRUE(markdown);
  // The expected Markdown holds only the user turn.
  EXPECT_EQ(*markdown, "# Session Export\n\n## User\n\nAdd an endpoint\n\n");
  auto missing = export_session_cmd("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session file not found: gone");
}

}  // namespace
}  // namespace korvanel::sessions
