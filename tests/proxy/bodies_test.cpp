// Real bodies behind the remote rows, on real files of an isolated home and
// configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/workflows.hpp"
#include "proxy/proxy_fixture.hpp"
#include "remote/clients.hpp"

namespace korvanel::proxy::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProxyBodies : public ProxyTest {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    config::Config c = config::load_config();
    c.workspace_root = workspace_.string();
    ASSERT_TRUE(config::save_config(c));
  }
  fs::path workspace_ = home_.home() / "work";
};

TEST_F(ProxyBodies, SaveConfigTakesOnlyTheElevenKeysThatConvert) {
  config::Config before = config::load_config();
  before.cloud_instance_id = "inst-1";
  before.cloud_enabled = true;
  before.remote_password = "$2b$10$stored";
  ASSERT_TRUE(config::save_config(before));

  const Json data = {
      {"skipPermissions", false},
      {"workspaceRoot", "/elsewhere"},
      {"openSessions", {{{"sessionId", "s-1"}, {"name", "Panel"}, {"cwd", "/w"}}}},
      {"hideSettingsToast", true},
      {"gridCols", "4"},  // text: does not convert, stays
      {"gridRows", 5},
      {"pinnedSessions", {"s-1"}},
      {"workspacePaths", {"/a", "/b"}},
      {"pinnedWorkspaces", {"/a"}},
      {"defaultAgent", "codex"},
      {"updateChannel", "beta"},
      // Keys the desktop's settings view may change, a remote client may not.
      {"cloudInstanceId", nullptr},
      {"cloudEnabled", false},
      {"cloudControllerEmail", "someone@example.com"},
      {"remotePassword", nullptr},
      {"remoteSessionExpiry", 1},
      {"remoteAllowedOrigins", {"https://evil.example"}},
  };
  EXPECT_EQ(show(call("save_config_cmd", {{"data", data}})), "ok true");

  config::Config want = before;
  want.skip_permissions = false;
  want.workspace_root = "/elsewhere";
  want.open_sessions = {{"s-1", "Panel", "/w"}};
  want.hide_settings_toast = true;
  want.grid_rows = 5;
  want.pinned_sessions = {"s-1"};
  want.workspace_paths = {"/a", "/b"};
  want.pinned_workspaces = {"/a"};
  want.default_agent = "codex";
  want.update_channel = "beta";
  EXPECT_EQ(config::render_config(config::load_config()), config::render_config(want));
  EXPECT_EQ(call("get_config").value().at("workspaceRoot"), "/elsewhere");
}

TEST_F(ProxyBodies, SaveConfigWithoutDataChangesNothing) {
  const auto before = config::render_config(config::load_config());
  for (const Json& args : {Json::object(), Json{{"data", "gridCols=4"}}, Json{{"data", {1, 2}}}}) {
    EXPECT_EQ(show(call("save_config_cmd", args)), "ok true") << args.dump();
    EXPECT_EQ(config::render_config(config::load_config()), before) << args.dump();
  }
}

TEST_F(ProxyBodies, WorkflowsAreSavedAsAListAndAnythingElseIsRefused) {
  const Json workflows = {{{"name", "review"}, {"steps", {"a", "b"}}}, "plain"};
  EXPECT_EQ(show(call("save_custom_workflows_cmd", {{"workflows", workflows}})), "ok true");
  EXPECT_EQ(call("get_custom_workflows_cmd").value(), workflows);
  const auto stored = file_text(config::custom_workflows_path());
  ASSERT_FALSE(stored.empty());

  for (const Json& args : {Json::object(), Json{{"workflows", "[]"}}, Json{{"workflows", {{"name", "x"}}}},
                           Json{{"workflows", nullptr}}}) {
    EXPECT_EQ(show(call("save_custom_workflows_cmd", args)), "error Missing arg: workflows") << args.dump();
    EXPECT_EQ(file_text(config::custom_workflows_path()), stored) << args.dump();
  }
}

TEST_F(ProxyBodies, FilesGoThroughTheDesktopsPathGuard) {
  const auto inside = (workspace_ / "notes" / "a.md").string();
  EXPECT_EQ(show(call("save_file_cmd", {{"path", inside}, {"content", "hello"}})), "ok true");
  EXPECT_EQ(show(call("read_file_cmd", {{"path", inside}})), "ok \"hello\"");

  const auto outside = (home_.root().path() / "secret.txt").string();
  ASSERT_TRUE(write_file_atomic(outside, "top secret"));
  const std::string denied = "error Access denied: path outside workspace or agent config: ";
  EXPECT_EQ(show(call("read_file_cmd", {{"path", outside}})), denied + outside);
  EXPECT_EQ(show(call("save_file_cmd", {{"path", outside}, {"content", "x"}})), denied + outside);
  const auto climbing = (workspace_ / ".." / ".." / "secret.txt").string();
  EXPECT_EQ(show(call("read_file_cmd", {{"path", climbing}})), denied + climbing);
  EXPECT_EQ(file_text(outside), "top secret");
}

// The program's own files stay out of a remote browser's reach, even with
// the workspace root pointed at the folder that holds them.
TEST_F(ProxyBodies, TheProgramsOwnFilesAreNotReachable) {
  config::Config c = config::load_config();
  c.remote_password = "$2b$10$stored";
  const fs::path folder = config::config_directory();
  c.workspace_root = folder.string();
  ASSERT_TRUE(config::save_config(c));
  ASSERT_TRUE(config::save_custom_workflows({Json{{"name", "w"}}}));
  ASSERT_TRUE(write_file_atomic(folder / "automation-bridge-99.json", R"({"token":"t"})"));
  const std::string denied = "error Access denied: path outside workspace or agent config: ";
  for (const fs::path file : {config::resolve_config_path(), config::custom_workflows_path(),
                              folder / "automation-bridge-99.json"}) {
    const std::string before = file_text(file);
    EXPECT_EQ(show(call("read_file_cmd", {{"path", file.string()}})), denied + file.string());
    EXPECT_EQ(show(call("save_file_cmd", {{"path", file.string()}, {"content", "{}"}})), denied + file.string());
    EXPECT_EQ(file_text(file), before) << file;
  }
  EXPECT_EQ(config::load_config().remote_password, "$2b$10$stored");
}

TEST_F(ProxyBodies, GetConfigAnswersThePasswordHashAsNull) {
  config::Config c = config::load_config();
  c.remote_password = "$2b$10$stored";
  ASSERT_TRUE(config::save_config(c));
  auto answer = call("get_config");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->contains("remotePassword"));
  EXPECT_TRUE((*answer)["remotePassword"].is_null());
  EXPECT_EQ((*answer)["workspaceRoot"], workspace_.string());
  EXPECT_EQ(show(call("get_remote_auth_info")), R"(ok {"hasPassword":true,"sessionExpiry":3600})");
}

// A remote browser may look into the workspaces of this desktop only.
TEST_F(ProxyBodies, ProjectInfoOnlyForTheWorkspaces) {
  const fs::path registered = home_.home() / "other-project";
  fs::create_directories(registered);
  fs::create_directories(home_.home() / "private");
  config::Config c = config::load_config();
  c.workspace_paths = {registered.string()};
  ASSERT_TRUE(config::save_config(c));
  struct Case {
    std::string folder;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {workspace_.string(), true},
      {workspace_.string() + "/", true},
      {registered.string(), true},
      {(workspace_ / ".." / "other-project").string(), true},
      {(home_.home() / "private").string(), false},
      {home_.home().string(), false},
      {"/", false},
      {(workspace_ / "sub").string(), false},
  };
  for (const auto& c : cases) {
    auto answer = call("get_project_info_cmd", {{"workspace", c.folder}});
    EXPECT_EQ(answer.has_value(), c.allowed) << c.folder << ": " << (answer ? answer->dump() : answer.error());
    if (!c.allowed) {
      EXPECT_EQ(answer.error(), "Access denied: not a workspace folder: " + c.folder);
    }
  }
}

TEST_F(ProxyBodies, DeleteSkillRemovesOnlyASkillFolder) {
  const auto skill = home_.home() / ".claude" / "skills" / "tidy";
  fs::create_directories(skill);
  ASSERT_TRUE(write_file_atomic(skill / "SKILL.md", "# tidy"));

  const auto outside = home_.root().path() / "elsewhere";
  fs::create_directories(outside);
  EXPECT_EQ(show(call("delete_skill_cmd", {{"path", outside.string()}})), "error Access denied: " + outside.string());
  const auto missing = (workspace_ / ".claude" / "skills" / "gone").string();
  EXPECT_EQ(show(call("delete_skill_cmd", {{"path", missing}})), "error Skill directory not found: " + missing);
  // Inside the guarded folders but no skill: the whole workspace must not go.
  EXPECT_EQ(show(call("delete_skill_cmd", {{"path", workspace_.string()}})),
            "error Not a skill folder: " + workspace_.string());
  EXPECT_TRUE(fs::exists(workspace_));
  EXPECT_TRUE(fs::exists(outside));

  EXPECT_EQ(show(call("delete_skill_cmd", {{"path", skill.string()}})), "ok true");
  EXPECT_FALSE(fs::exists(skill));
  EXPECT_TRUE(fs::exists(skill.parent_path()));
}

TEST_F(ProxyBodies, McpServersTakeMalformedArgsAndEnvAsEmpty) {
  const Json args = {{"name", "files"}, {"command", "npx"}, {"args", {"-y", 3}}, {"env", "KEY=1"}, {"scope", "global"}};
  EXPECT_EQ(show(call("save_mcp_cmd", args)), "ok true");
  EXPECT_EQ(show(call("save_mcp_cmd", {{"name", "web"}, {"command", "node"}, {"args", {"server.js"}},
                                       {"env", {{"PORT", "1"}}}, {"scope", "global"}})),
            "ok true");
  const auto listed = call("get_mcps_cmd").value();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const auto& server : listed) {
    const Json want_args = server.at("name") == "files" ? Json::array() : Json::array({"server.js"});
    EXPECT_EQ(server.at("args"), want_args) << server.dump();
    EXPECT_EQ(server.at("scope"), "global");
  }
  EXPECT_EQ(show(call("delete_mcp_cmd", {{"name", "files"}, {"scope", "global"}})), "ok true");
  EXPECT_EQ(call("get_mcps_cmd").value().size(), 1u);
}

TEST_F(ProxyBodies, RemotePasswordIsStoredHashedAndCleared) {
  EXPECT_EQ(show(call("set_remote_password", {{"password", ""}})), "error Password cannot be empty");
  EXPECT_EQ(show(call("get_remote_auth_info")), R"(ok {"hasPassword":false,"sessionExpiry":3600})");
  EXPECT_EQ(show(call("set_remote_password", {{"password", " "}})), "ok true");
  const auto stored = config::load_config().remote_password;
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("$2b$10$")) << *stored;
  EXPECT_EQ(show(call("get_remote_auth_info")), R"(ok {"hasPassword":true,"sessionExpiry":3600})");
  EXPECT_EQ(show(call("clear_remote_password")), "ok true");
  EXPECT_FALSE(config::load_config().remote_password.has_value());
}

TEST_F(ProxyBodies, ConnectedClientsAreListedAndKicked) {
  bool kicked = false;
  auto client = std::make_shared<remote::ConnectedRemoteClient>();
  client->device_name = "Tablet";
  client->ip = "127.0.0.1";
  client->connected_at = 1'700'000'000;
  client->kick = [&kicked] { kicked = true; };
  state_->remote_clients.with([&](auto& clients) { clients["client-1"] = client; });

  EXPECT_EQ(show(call("list_clients")),
            R"(ok [{"clientId":"client-1","connectedAt":1700000000,"deviceName":"Tablet","ip":"127.0.0.1"}])");
  EXPECT_EQ(show(call("kick_client", {{"clientId", "client-2"}})), "error Client not found");
  EXPECT_FALSE(kicked);
  EXPECT_EQ(show(call("kick_client", {{"clientId", "client-1"}})), "ok true");
  EXPECT_TRUE(kicked);
}

TEST_F(ProxyBodies, HostAndTunnelStatusWithNothingRunning) {
  EXPECT_EQ(call("get_remote_host_status").value().at("running"), false);
  const auto tunnel = call("get_tunnel_status").value();
  EXPECT_EQ(tunnel.at("running"), false);
  EXPECT_EQ(tunnel.at("url"), nullptr);
  EXPECT_TRUE(tunnel.at("hasCloudflared").is_boolean());
}

TEST_F(ProxyBodies, ThisMachineAndItsUsage) {
  EXPECT_EQ(show(call("get_host_os_cmd")), "ok \"linux\"");
  EXPECT_EQ(call("get_home_dir").value(), home_.home().string());
  EXPECT_EQ(show(call("get_usage_cmd")),
            R"(ok [{"label":"Total Sessions","value":"0"},{"label":"Input Tokens","value":"0"},)"
            R"({"label":"Output Tokens","value":"0"},{"label":"Estimated Cost","value":"$0.0000"}])");
  // Not a repository: git fails, the branch is empty.
  EXPECT_EQ(show(call("get_git_branch")), "ok \"\"");
}

// What belongs to the desktop's own screen stays as it is: no notification,
// no further windows, no tray change.
TEST_F(ProxyBodies, DesktopOnlyEffectsDoNothing) {
  const auto marker = home_.root().path() / "started";
  const auto bin = home_.root().path() / "bin";
  fs::create_directories(bin);
  korvanel::testing::write_script(bin, "notify-send", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  config::Config c = config::load_config();
  c.pinned_workspaces = {(home_.home() / "a").string()};
  ASSERT_TRUE(config::save_config(c));

  EXPECT_EQ(show(call("send_notification", {{"title", "Hi"}, {"body", "there"}})), "ok null");
  EXPECT_EQ(show(call("launch_pinned_workspaces")), "ok false");
  EXPECT_EQ(show(call("update_tray_tooltip")), "ok null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProxyBodies, OpenNewWindowStartsTheProgramForTheWorkspace) {
  const auto bin = home_.root().path() / "bin";
  fs::create_directories(bin);
  const auto seen = home_.root().path() / "workspace-seen";
  options_.executable = [&] {
    return korvanel::testing::write_script(bin, "program", "#!/bin/sh\nprintf %s \"$KORVANEL_WORKSPACE\" > '" +
                                                               seen.string() + ".tmp' && mv '" + seen.string() +
                                                               ".tmp' '" + seen.string() + "'\n");
  };
  EXPECT_EQ(show(call("open_new_window", {{"workspace", "/work/a b"}})), "ok true");
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(file_text(seen), "/work/a b");

  options_.executable = [&] { return bin / "no-such-program"; };
  const auto failed = call("open_new_window", {{"workspace", "/w"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to launch: ")) << failed.error();
  options_.executable = [] { return fs::path(); };
  EXPECT_EQ(show(call("open_new_window", {{"workspace", "/w"}})), "error Failed to determine the program's own path");
}

}  // namespace
}  // namespace korvanel::proxy::testing
