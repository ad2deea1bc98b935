/*
 * Checks how the settings page's data reaches the stored configuration. merge_settings applies a
 * JSON object to a Config key by key, taking a value only when its JSON type fits that key and
 * leaving anything else as it was. save_config_cmd merges into the stored file. In a copy started
 * for one workspace it answers true yet writes nothing, and when writing fails it answers an error
 * text. The fixture gives each test its own home, a temporary folder that holds the configuration
 * file, and an environment without the workspace and e2e variables.
 */
#include "settings/config_commands.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "config/environment.hpp"
#include "support/test_env.hpp"

namespace korvanel::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The configuration of a program installed in a temporary folder.
class SettingsCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root_ exists before lookup_ reads its path; moving
  // lookup_ above root_ would break that.
  SettingsCommands() : lookup_(root_.path() / "korvanel") {
    env_.unset(config::kWorkspaceVariable);
    env_.unset(config::kE2eVariable);
  }
  // The file's exact bytes are compared in CopyForOneWorkspaceNeverWrites to show that no write
  // happened.
  fs::path config_file() const { return root_.path() / "korvanel.json"; }

  korvanel::testing::IsolatedHome home_;
  korvanel::testing::TempDir root_;
  korvanel::testing::ScopedEnv env_;
  config::ScopedConfigLookupOverride lookup_;
};

// Fills the fields the merge cases touch, so a field that is cleared or left alone is visible in
// the comparison.
config::Config stored_config() {
  config::Config c;
  c.workspace_root = "/work";
  c.cloud_instance_id = "inst-1";
  c.cloud_user_email = "user@example.com";
  c.cloud_controller_email = "ctl@example.com";
  c.cloud_controller_org_id = "org-1";
  c.remote_session_expiry = 3'600;
  c.open_sessions = {{"s-1", "Panel 1", "/work"}};
  c.pinned_workspaces = {"/work/a"};
  return c;
}

// Each case merges into a fresh copy of stored_config() and compares it with a copy that has only
// the case's edits applied, so any other field that changed fails the case. The table shows the
// rules: grid sizes take only non-negative integers that fit in 32 bits ("4", 4.0, -1 and
// 4'294'967'297 are dropped, 0 is kept). Optional texts are cleared by null or by a non-text
// value. A list is taken only if every element fits, and booleans only as JSON booleans.
// workspaceRoot and defaultAgent ignore non-text values instead of clearing. Password, expiry, org
// id and window state are never written from here.
TEST(SettingsMerge, EachKeyByItsTypeRule) {
  struct Case {
    const char* what;
    json data;
    std::function<void(config::Config&)> expect;  // the changes from stored_config()
  };
  const Case cases[] = {
      {"grid size as text", {{"gridCols", "4"}}, [](config::Config&) {}},
      {"fractional grid size", {{"gridCols", 4.0}}, [](config::Config&) {}},
      {"negative grid size", {{"gridRows", -1}}, [](config::Config&) {}},
      {"grid size beyond 32 bits", {{"gridCols", 4'294'967'297ULL}}, [](config::Config&) {}},
      {"grid sizes", {{"gridCols", 5}, {"gridRows", 0}},
       [](config::Config& c) {
         c.grid_cols = 5;
         c.grid_rows = 0;
       }},
      {"e-mail cleared by null", {{"cloudUserEmail", nullptr}}, [](config::Config& c) { c.cloud_user_email.reset(); }},
      {"instance id cleared by a number", {{"cloudInstanceId", 5}}, [](config::Config& c) { c.cloud_instance_id.reset(); }},
      {"controller e-mail set", {{"cloudControllerEmail", "new@example.com"}},
       [](config::Config& c) { c.cloud_controller_email = "new@example.com"; }},
      {"not a session list", {{"openSessions", json::array({json::object()})}}, [](config::Config&) {}},
      {"session list", {{"openSessions", json::array({{{"sessionId", "s-2"}, {"name", "B"}, {"cwd", ""}}})}},
       [](config::Config& c) { c.open_sessions = {{"s-2", "B", ""}}; }},
      {"list with a number", {{"pinnedWorkspaces", json::array({"/a", 3})}}, [](config::Config&) {}},
      {"text lists", {{"pinnedSessions", {"s-1"}}, {"workspacePaths", {"/x", "/y"}}, {"pinnedWorkspaces", json::array()}},
       [](config::Config& c) {
         c.pinned_sessions = {"s-1"};
         c.workspace_paths = {"/x", "/y"};
         c.pinned_workspaces.clear();
       }},
      {"boolean as text", {{"skipPermissions", "false"}}, [](config::Config&) {}},
      {"texts and booleans",
       {{"skipPermissions", false},
        {"workspaceRoot", "/elsewhere"},
        {"hideSettingsToast", true},
        {"defaultAgent", "codex"},
        {"updateChannel", "alpha"},
        {"cloudEnabled", true},
        {"cloudControllerEnabled", true}},
       [](config::Config& c) {
         c.skip_permissions = false;
         c.workspace_root = "/elsewhere";
         c.hide_settings_toast = true;
         c.default_agent = "codex";
         c.update_channel = "alpha";
         c.cloud_enabled = true;
         c.cloud_controller_enabled = true;
       }},
      {"workspace root not text", {{"workspaceRoot", nullptr}, {"defaultAgent", 1}}, [](config::Config&) {}},
      {"controller identity",
       {{"cloudControllerDeviceId", "d"},
        {"cloudControllerName", "n"},
        {"cloudControllerType", "t"},
        {"cloudControllerDisplayName", "dn"},
        {"cloudControllerPlatform", nullptr}},
       [](config::Config& c) {
         c.cloud_controller_device_id = "d";
         c.cloud_controller_name = "n";
         c.cloud_controller_type = "t";
         c.cloud_controller_display_name = "dn";
       }},
      {"keys the settings may not write",
       {{"remotePassword", "hash"}, {"remoteSessionExpiry", 5}, {"cloudControllerOrgId", "org-2"}, {"windowState", nullptr}},
       [](config::Config&) {}},
      {"not an object", json::array({1, 2}), [](config::Config&) {}},
      {"null", nullptr, [](config::Config&) {}},
  };
  for (const auto& c : cases) {
    config::Config merged = stored_config();
    // Data that is not an object, null included, leaves the configuration untouched.
    merge_settings(merged, c.data);
    config::Config expected = stored_config();
    c.expect(expected);
    EXPECT_EQ(merged, expected) << c.what;
  }
}

// Only the keys sent change: the e-mail is cleared, the rejected "4" leaves grid_cols at the
// loaded 3, and the org id absent from the data survives from the file.
TEST_F(SettingsCommands, SaveMergesIntoTheStoredFile) {
  ASSERT_TRUE(config::save_config(stored_config()));
  auto answer = save_config_cmd({{"cloudUserEmail", nullptr}, {"gridCols", "4"}, {"defaultAgent", "gemini"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, true);
  const auto loaded = config::load_config();
  EXPECT_EQ(loaded.cloud_user_email, std::nullopt);
  EXPECT_EQ(loaded.grid_cols, 3u);
  EXPECT_EQ(loaded.default_agent, "gemini");
  EXPECT_EQ(loaded.cloud_controller_org_id, "org-1");
}

// With the workspace variable set the command still answers true, so the page sees success even
// though the file's bytes stay the same.
TEST_F(SettingsCommands, CopyForOneWorkspaceNeverWrites) {
  ASSERT_TRUE(config::save_config(stored_config()));
  auto before = read_file(config_file());
  env_.set(config::kWorkspaceVariable, "/work/a");
  auto answer = save_config_cmd({{"defaultAgent", "codex"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, true);
  EXPECT_EQ(read_file(config_file()), before);

  // Nor does it open the pinned workspaces again.
  auto pinned = launch_pinned_workspaces();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, false);
}

// This inner override replaces the fixture's lookup for the rest of the test, pointing at a folder
// that does not exist.
TEST_F(SettingsCommands, FailedSaveAnswersTheError) {
  // The file's folder is gone: nothing can be written, and the page must
  // not be told that the setting was kept.
  config::ScopedConfigLookupOverride lookup(root_.path() / "missing" / "korvanel");
  auto answer = save_config_cmd({{"defaultAgent", "codex"}});
  // The streamed message is evaluated only when the assertion fails, that is when answer holds a
  // value, so dereferencing it there is valid.
  ASSERT_FALSE(answer.has_value()) << answer->dump();
  EXPECT_TRUE(answer.error().starts_with("Failed to save configuration: ")) << answer.error();
  // Saving must not create the missing folder to get its write through.
  EXPECT_FALSE(fs::exists(root_.path() / "missing"));
}

}  // namespace
}  // namespace korvanel::settings
