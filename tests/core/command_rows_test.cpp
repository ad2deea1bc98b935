// The desktop command table reaches the workspace, agent settings and usage
// bodies with the workspace of the configuration file.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "commands/recording_reply.hpp"
#include "core/fixture.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using commands::testing::DispatcherHarness;
using commands::testing::show;
using korvanel::testing::read_text;
using korvanel::testing::TempDir;
using korvanel::testing::write_text;

// Calls commands by name through the dispatcher harness, with a configuration file that names the
// temporary workspace.
class CommandRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that only the configuration file written below names a workspace.
    env_.unset("KORVANEL_WORKSPACE");
    write_text(harness_.config_folder() / "korvanel.json",
               json::Json{{"workspaceRoot", ws_.path().string()}, {"skipPermissions", true}}.dump());
  }
  korvanel::testing::ScopedEnv env_;
  DispatcherHarness harness_;
  TempDir ws_;
};

TEST_F(CommandRows, GuardedFilesAndSettings) {
  const auto file = ws_ / "notes/today.md";
  // show renders a reply as "ok" plus the value's JSON, or "error" plus the message.
  EXPECT_EQ(show(harness_.call("save_file_cmd", {{"path", file.string()}, {"content", "# today"}})), "ok true");
  EXPECT_EQ(show(harness_.call("read_file_cmd", {{"path", file.string()}})), "ok \"# today\"");
  // A path outside the workspace is refused, and the message ends with the full path.
  EXPECT_EQ(show(harness_.call("read_file_cmd", {{"path", "/etc/passwd"}})),
            "error Access denied: path outside workspace or agent config: /etc/passwd");

  EXPECT_EQ(show(harness_.call("set_agent_setting", {{"key", "model"}, {"value", "opus"}, {"scope", "project"}})),
            "ok true");
  // The project scope resolved against the workspace taken from the configuration.
  EXPECT_EQ(read_text(ws_ / ".claude/settings.local.json"), "{\n  \"model\": \"opus\"\n}");
  EXPECT_EQ(show(harness_.call("get_agent_settings_cmd")),
            R"(ok {"globalSettings":null,"projectSettings":{"model":"opus"}})");
  // No global MCP config has been written, so the delete reports a missing file.
  EXPECT_EQ(show(harness_.call("delete_mcp_cmd", {{"name", "x"}, {"scope", "global"}})), "error Config file not found");
}

TEST_F(CommandRows, WorkspaceAndUsage) {
  write_text(ws_ / "main.py", "# TODO: everything\n");
  // An explicit workspace argument is used here instead of the configured one.
  const auto info = harness_.call("get_project_info_cmd", {{"workspace", ws_.path().string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["totalFiles"], 1);
  EXPECT_EQ((*info)["todos"][0]["text"], "# TODO: everything");
  const auto missing = (ws_ / "missing").string();
  EXPECT_EQ(show(harness_.call("get_project_info_cmd", {{"workspace", missing}})),
            "error Workspace not found: " + missing);
  // The workspace is not a git repository, so the branch is an empty string, not an error.
  EXPECT_EQ(show(harness_.call("get_git_branch")), "ok \"\"");
  EXPECT_NE(show(harness_.call("get_workspace_files_cmd")).find("main.py"), std::string::npos);
  // A folder with a .git subfolder counts as a project.
  std::filesystem::create_directories(ws_ / "app" / ".git");
  const auto projects = harness_.call("get_workspace_projects_cmd");
  ASSERT_TRUE(projects) << projects.error();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0]["hasGit"], true);
  EXPECT_EQ((*projects)[0]["sessionCount"], 0);
  // With no sessions every figure is zero, and the cost is shown with four decimals.
  EXPECT_EQ(show(harness_.call("get_usage_cmd")),
            R"(ok [{"label":"Total Sessions","value":"0"},{"label":"Input Tokens","value":"0"},)"
            R"({"label":"Output Tokens","value":"0"},{"label":"Estimated Cost","value":"$0.0000"}])");
}

}  // namespace
}  // namespace korvanel::core
