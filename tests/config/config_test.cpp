/*
 * Tests how the JSON configuration is located, loaded and saved for a program placed deep in a
 * temporary tree, with the lookup override pointing at it and both environment variables cleared.
 * The lookup searches the executable's own folder and then up to five ancestors. A load never
 * writes, and a file that does not read fully yields the defaults as a whole. Saves write all 39
 * keys in a fixed order with owner-only permissions, set an unreadable file aside as a numbered
 * corrupt copy first, write through a symbolic link, and lose no entry under concurrent updates.
 * The workspace override blocks all writes, and end-to-end mode moves an AppData workspace to the
 * current folder.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "config/environment.hpp"
#include "support/test_env.hpp"

namespace korvanel::config {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;

void write_text(const fs::path& path, std::string_view text) {
  // Missing parent folders are created, and the file is written in binary mode so that test texts
  // with odd bytes reach the disk unchanged.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  // A read error becomes a marked string, so a comparison fails and shows the reason instead of
  // stopping the test.
  return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

// Collects files named <name>.corrupt- followed by one or more digits and nothing else. For
// example, korvanel.json.corrupt-17 matches, while korvanel.json.corrupt- and
// korvanel.json.corrupt-1a do not.
std::vector<fs::path> corrupt_copies(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> out;
  const std::string prefix = std::string(name) + ".corrupt-";
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto file = entry.path().filename().string();
    if (file.starts_with(prefix) && file.size() > prefix.size() &&
        file.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      out.push_back(entry.path());
    }
  }
  return out;
}

// A program installed at <tmp>/a/b/c/d/e/f/bin/korvanel with its configuration
// lookup pointed there, and neither environment rule in force.
class ConfigTest : public ::testing::Test {
 protected:
  // bin_ is built from tree_, and lookup_ from bin_, so the members must be declared in that
  // order, as they are. The override makes the lookup treat bin_/korvanel as the executable.
  ConfigTest() : bin_(tree_.path() / "a/b/c/d/e/f/bin"), lookup_(bin_ / "korvanel") {
    fs::create_directories(bin_);
    // Both variables are cleared so the developer's own environment cannot change the loaded
    // values.
    env_.unset(kWorkspaceVariable);
    env_.unset(kE2eVariable);
  }

  // With no file anywhere up the tree, the lookup lands here and saves write here.
  fs::path config_file() const { return bin_ / "korvanel.json"; }

  IsolatedHome home_;
  TempDir tree_;
  fs::path bin_;
  ScopedEnv env_;
  ScopedConfigLookupOverride lookup_;
};

TEST_F(ConfigTest, LookupTriesTheOwnFolderThenFiveAncestors) {
  struct Case {
    const char* label;
    std::vector<std::string> files;  // folders below the tree that hold a korvanel.json
    std::string expected;            // folder of the answer
  };
  // bin is the executable's folder; f, e, d, c, b are its five ancestors; a is the sixth.
  const std::string bin = "a/b/c/d/e/f/bin";
  // Each case builds a fresh tree and places files in it, and the nearest folder holding one wins.
  // With no file in range, the answer is the executable's own folder. For example, a file only in
  // a, six levels up, is ignored.
  const Case cases[] = {
      {"none anywhere", {}, bin},
      {"own folder wins over parent", {bin, "a/b/c/d/e/f"}, bin},
      {"parent", {"a/b/c/d/e/f"}, "a/b/c/d/e/f"},
      {"nearer ancestor wins", {"a/b/c/d", "a/b"}, "a/b/c/d"},
      {"fifth ancestor", {"a/b"}, "a/b"},
      {"sixth ancestor not searched", {"a"}, bin},
  };
  for (const auto& c : cases) {
    TempDir root;
    fs::create_directories(root.path() / bin);
    for (const auto& folder : c.files) write_text(root.path() / folder / "korvanel.json", "{}");
    // The lookup takes the executable's path and returns the file path; config_directory_of gives
    // that path's folder.
    const auto found = resolve_config_path_for(root.path() / bin / "korvanel");
    EXPECT_EQ(found, root.path() / c.expected / "korvanel.json") << c.label;
    EXPECT_EQ(config_directory_of(found), root.path() / c.expected) << c.label;
  }
  // An unknown executable looks in the current folder only.
  EXPECT_EQ(resolve_config_path_for(fs::path()), fs::path(".") / "korvanel.json");
  EXPECT_EQ(config_directory_of("korvanel.json"), fs::path("."));
  // The public lookup follows the override.
  EXPECT_EQ(resolve_config_path(), config_file());
  EXPECT_EQ(config_directory(), bin_);
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndTheFirstSaveCreatesItBesideTheExecutable) {
  const Config loaded = load_config();
  // With no file present, the load equals default_config for the path where the file would be.
  EXPECT_EQ(loaded, default_config(config_file()));
  // The default workspace is the folder that would hold the file, here bin_.
  EXPECT_EQ(loaded.workspace_root, bin_.string());
  EXPECT_TRUE(loaded.skip_permissions);
  EXPECT_EQ(loaded.grid_cols, 3u);
  EXPECT_EQ(loaded.grid_rows, 2u);
  EXPECT_EQ(loaded.remote_session_expiry, 3600u);
  EXPECT_EQ(loaded.remote_exposure_mode, RemoteExposureMode::LoopbackOnly);
  EXPECT_EQ(loaded.default_agent, "claude");
  EXPECT_EQ(default_agent_name(), "claude");
  EXPECT_FALSE(fs::exists(config_file())) << "a load never writes";

  // The first save creates the file, and reloading it gives equal values.
  ASSERT_TRUE(save_config(loaded));
  ASSERT_TRUE(fs::exists(config_file()));
  EXPECT_EQ(load_config(), loaded);
  // It holds the remote password hash and the cloud bindings.
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigTest, DefaultWorkspaceIsTheFileFolderAsText) {
  // The workspace is the parent folder of the file as text, and a bare file name gives ".".
  EXPECT_EQ(default_config("/srv/k/korvanel.json").workspace_root, "/srv/k");
  EXPECT_EQ(default_config("korvanel.json").workspace_root, ".");
  // A folder name that is not UTF-8 still gives a text the file can hold.
  EXPECT_EQ(default_config("/srv/k\xff/korvanel.json").workspace_root, "/srv/k\xEF\xBF\xBD");
}

TEST_F(ConfigTest, FileContentsAreReadWholeOrNotAtAll) {
  const std::string base = R"("workspaceRoot": "/w", "skipPermissions": false)";
  // with() adds one extra key after the two required ones, so each case tests that key on its own.
  const auto with = [&](const std::string& extra) { return "{" + base + ", " + extra + "}"; };
  using Check = std::function<void(const Config&)>;
  struct Case {
    std::string label;
    std::string text;
    Check check;  // empty: the whole file yields the defaults
  };
  // A single bad key throws out the whole file, not just that key. Bad keys include a wrong type,
  // a float or negative or over-32-bit count, an unknown or wrongly cased enum word, null where a
  // number or object is needed, and an incomplete nested record. A duplicate key, a byte-order
  // mark, invalid UTF-8, trailing text, truncation, an empty file or an array at the top do the
  // same. Unknown keys, even inside windowState, are skipped.
  const Case cases[] = {
      {"only the two required keys", "{" + base + "}",
       [](const Config& c) {
         EXPECT_EQ(c.workspace_root, "/w");
         EXPECT_FALSE(c.skip_permissions);
         EXPECT_EQ(c.grid_cols, 3u);
         EXPECT_EQ(c.grid_rows, 2u);
         EXPECT_EQ(c.remote_session_expiry, 3600u);
         EXPECT_EQ(c.remote_exposure_mode, RemoteExposureMode::LoopbackOnly);
         EXPECT_EQ(c.default_agent, "claude");
         EXPECT_TRUE(c.open_sessions.empty());
         EXPECT_FALSE(c.remote_password);
         EXPECT_FALSE(c.cloud_enabled);
         EXPECT_FALSE(c.window_state);
         EXPECT_EQ(c.agent_runtime, AgentRuntimeConfig{});
       }},
      {"missing workspaceRoot", R"({"skipPermissions": false})", {}},
      {"missing skipPermissions", R"({"workspaceRoot": "/w"})", {}},
      {"gridCols 4.0", with(R"("gridCols": 4.0)"), {}},
      {"gridCols -1", with(R"("gridCols": -1)"), {}},
      {"gridCols beyond 32 bits", with(R"("gridCols": 4294967296)"), {}},
      {"gridCols null", with(R"("gridCols": null)"), {}},
      {"remoteSessionExpiry as a string", with(R"("remoteSessionExpiry": "3600")"), {}},
      {"exposure lan", with(R"("remoteExposureMode": "lan")"),
       [](const Config& c) { EXPECT_EQ(c.remote_exposure_mode, RemoteExposureMode::Lan); }},
      {"exposure tunnelOnly", with(R"("remoteExposureMode": "tunnelOnly")"),
       [](const Config& c) { EXPECT_EQ(c.remote_exposure_mode, RemoteExposureMode::TunnelOnly); }},
      {"exposure other word", with(R"("remoteExposureMode": "public")"), {}},
      {"exposure other case", with(R"("remoteExposureMode": "LAN")"), {}},
      {"exposure not a string", with(R"("remoteExposureMode": 1)"), {}},
      {"agentRuntime null", with(R"("agentRuntime": null)"), {}},
      {"agentRuntime empty", with(R"("agentRuntime": {})"),
       [](const Config& c) { EXPECT_EQ(c.agent_runtime, AgentRuntimeConfig{}); }},
      {"windowState maximized only", with(R"("windowState": {"maximized": true})"),
       [](const Config& c) {
         ASSERT_TRUE(c.window_state);
         EXPECT_EQ(*c.window_state, (WindowStateConfig{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}));
       }},
      {"windowState empty", with(R"("windowState": {})"),
       [](const Config& c) { EXPECT_EQ(c.window_state, WindowStateConfig{}); }},
      {"windowState negative width", with(R"("windowState": {"width": -1})"), {}},
      {"openSessions entry without cwd", with(R"("openSessions": [{"sessionId": "s", "name": "n"}])"), {}},
      {"openSessions complete", with(R"("openSessions": [{"sessionId": "s", "name": "n", "cwd": ""}])"),
       [](const Config& c) { EXPECT_EQ(c.open_sessions, (std::vector<OpenSession>{{"s", "n", ""}})); }},
      {"nested update record failing", with(R"("lastUpdateOutcome": {"operationId": "o"})"), {}},
      {"unknown keys skipped", with(R"("futureKey": {"deep": [1]}, "windowState": {"maximized": false, "dpi": 2})"),
       [](const Config& c) { EXPECT_EQ(c.window_state, WindowStateConfig{}); }},
      {"repeated key", with(R"("gridCols": 4, "gridCols": 5)"), {}},
      {"byte-order mark", "\xEF\xBB\xBF{" + base + "}", {}},
      {"not UTF-8", with("\"defaultAgent\": \"\xff\""), {}},
      {"trailing text", "{" + base + "} {}", {}},
      {"half-written", "{" + base.substr(0, 20), {}},
      {"empty file", "", {}},
      {"an array", "[]", {}},
  };
  // Every case overwrites the same file. Cases with a check first confirm that workspaceRoot was
  // read, and the others must equal the defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(config_file(), c.text);
    const Config loaded = load_config();
    if (c.check) {
      EXPECT_EQ(loaded.workspace_root, "/w");
      // Only the keys that case changes are checked beyond the workspace root.
      c.check(loaded);
    } else {
      EXPECT_EQ(loaded, default_config(config_file()));
    }
    EXPECT_EQ(read_text(config_file()), c.text) << "a load leaves the file alone";
  }
}

Config every_key_set() {
  // Every key gets a non-default value, including extremes: gridCols at the 32-bit unsigned
  // maximum, remoteSessionExpiry at the 64-bit unsigned maximum and window x at the 32-bit signed
  // minimum. The workspace path also holds quotes, a backslash, a tab and non-ASCII text, and all
  // of these must survive the round trip exactly.
  Config c;
  c.workspace_root = "/home/u/\"quoted\" \\ tab\there/ü";
  c.skip_permissions = false;
  c.open_sessions = {{"s-1", "Agent 1", "/home/u/p"}, {"s-2", "Shell", ""}};
  c.hide_settings_toast = true;
  c.grid_cols = 4294967295u;
  c.grid_rows = 1;
  c.pinned_sessions = {"s-1"};
  c.workspace_paths = {"/a", "/b"};
  c.pinned_workspaces = {"/a"};
  c.remote_password = "$2b$10$abcdefghijklmnopqrstuu";
  c.remote_session_expiry = 18446744073709551615u;
  c.remote_exposure_mode = RemoteExposureMode::TunnelOnly;
  c.remote_allowed_origins = {"https://x.example"};
  c.update_channel = "alpha";
  c.last_update_outcome = model::UpdateOperationState{"op-1", "desktop_update", "failed", "1.2.3", "boom", 1, 2, false};
  // The null target version checks that nulls inside nested records are written and read back.
  c.pending_update_observation = model::PendingUpdateObservation{"op-2", std::nullopt, 3, 4};
  c.cloud_instance_id = "inst";
  c.cloud_user_email = "u@x.example";
  c.cloud_enabled = true;
  c.cloud_controller_device_id = "dev";
  c.cloud_controller_email = "c@x.example";
  c.cloud_controller_name = "C";
  c.cloud_controller_type = "desktop";
  c.cloud_controller_display_name = "Desk";
  c.cloud_controller_platform = "linux";
  c.cloud_controller_enabled = true;
  c.cloud_controller_org_id = "org";
  c.cloud_controller_org_name = "Org";
  c.cloud_controller_org_role = "owner";
  c.cloud_controller_org_type = "team";
  c.cloud_controller_billing_model = "seat";
  c.cloud_controller_ownership_model = "org";
  c.cloud_controller_effective_plan = "pro";
  c.cloud_controller_effective_plan_source = "subscription";
  c.cloud_controller_enforced_plan = "pro";
  c.cloud_controller_plan_model_aligned = false;
  c.default_agent = "codex";
  // The investigate template is left null, so it is written as null.
  c.agent_runtime = {"run {{PROMPT_FILE}}", std::nullopt};
  c.window_state = WindowStateConfig{1280, 800, -2147483648, 5, true};
  return c;
}

TEST_F(ConfigTest, SavedFileListsAll39KeysInOrderAndReadsBackEqual) {
  const Config c = every_key_set();
  ASSERT_TRUE(save_config(c));
  // The expected text fixes the format: two-space indent, keys in declaration order, nested
  // objects expanded, nulls written out and no trailing newline.
  const std::string expected = R"({
  "workspaceRoot": "/home/u/\"quoted\" \\ tab\there/ü",
  "skipPermissions": false,
  "openSessions": [
    {
      "sessionId": "s-1",
      "name": "Agent 1",
      "cwd": "/home/u/p"
    },
    {
      "sessionId": "s-2",
      "name": "Shell",
      "cwd": ""
    }
  ],
  "hideSettingsToast": true,
  "gridCols": 4294967295,
  "gridRows": 1,
  "pinnedSessions": [
    "s-1"
  ],
  "workspacePaths": [
    "/a",
    "/b"
  ],
  "pinnedWorkspaces": [
    "/a"
  ],
  "remotePassword": "$2b$10$abcdefghijklmnopqrstuu",
  "remoteSessionExpiry": 18446744073709551615,
  "remoteExposureMode": "tunnelOnly",
  "remoteAllowedOrigins": [
    "https://x.example"
  ],
  "updateChannel": "alpha",
  "lastUpdateOutcome": {
    "operationId": "op-1",
    "kind": "desktop_update",
    "phase": "failed",
    "targetVersion": "1.2.3",
    "message": "boom",
    "requestedAt": 1,
    "updatedAt": 2,
    "restartManagedByInstaller": false
  },
  "pendingUpdateObservation": {
    "operationId": "op-2",
    "targetVersion": null,
    "requestedAt": 3,
    "updatedAt": 4
  },
  "cloudInstanceId": "inst",
  "cloudUserEmail": "u@x.example",
  "cloudEnabled": true,
  "cloudControllerDeviceId": "dev",
  "cloudControllerEmail": "c@x.example",
  "cloudControllerName": "C",
  "cloudControllerType": "desktop",
  "cloudControllerDisplayName": "Desk",
  "cloudControllerPlatform": "linux",
  "cloudControllerEnabled": true,
  "cloudControllerOrgId": "org",
  "cloudControllerOrgName": "Org",
  "cloudControllerOrgRole": "owner",
  "cloudControllerOrgType": "team",
  "cloudControllerBillingModel": "seat",
  "cloudControllerOwnershipModel": "org",
  "cloudControllerEffectivePlan": "pro",
  "cloudControllerEffectivePlanSource": "subscription",
  "cloudControllerEnforcedPlan": "pro",
  "cloudControllerPlanModelAligned": false,
  "defaultAgent": "codex",
  "agentRuntime": {
    "promptCommandTemplate": "run {{PROMPT_FILE}}",
    "investigateCommandTemplate": null
  },
  "windowState": {
    "width": 1280,
    "height": 800,
    "x": -2147483648,
    "y": 5,
    "maximized": true
  }
})";
  EXPECT_EQ(read_text(config_file()), expected);
  // The loaded value compares equal to the original, so every field survives a save and a load.
  EXPECT_EQ(load_config(), c);
  // Saving what was loaded gives the same bytes.
  ASSERT_TRUE(save_config(load_config()));
  EXPECT_EQ(read_text(config_file()), expected);
}

TEST_F(ConfigTest, DefaultsAreWrittenWithNullsAndEmptyLists) {
  write_text(config_file(), R"({"workspaceRoot": "/w", "skipPermissions": true, "staleKey": 1})");
  // Loading and then saving rewrites the file from the Config, so only known keys are written.
  ASSERT_TRUE(save_config(load_config()));
  const std::string text = read_text(config_file());
  EXPECT_EQ(text.find("staleKey"), std::string::npos) << "unknown keys are gone after a save";
  EXPECT_NE(text.find("\n  \"openSessions\": [],\n"), std::string::npos);
  // An absent windowState is written as null, and it is the last key.
  EXPECT_NE(text.find("\n  \"windowState\": null\n}"), std::string::npos);
  EXPECT_NE(text.find("\"agentRuntime\": {\n    \"promptCommandTemplate\": null,"), std::string::npos);
  auto generic = json::parse_json(text);
  ASSERT_TRUE(generic);
  // The saved object always has all 39 keys, whether or not the file held them before.
  EXPECT_EQ(generic->size(), 39u);
  // The file ends with the closing brace and no newline.
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ConfigTest, UnreadableFileIsSetAsideBeforeTheSaveOverwritesIt) {
  // Three unreadable files: a string gridCols beside a password hash, a truncated text, and a
  // byte-order mark before an empty object.
  const std::string cases[] = {
      R"({"workspaceRoot": "/w", "skipPermissions": true, "remotePassword": "$2b$10$hash", "gridCols": "4"})",
      R"({"workspaceRoot": "/w", "skipPermissions": tr)",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& original : cases) {
    SCOPED_TRACE(original);
    // Copies left by earlier iterations are removed so that each case counts only its own.
    for (const auto& old : corrupt_copies(bin_, "korvanel.json")) fs::remove(old);
    write_text(config_file(), original);
    // update_config loads, which gives the defaults here, applies the change and saves. Before
    // overwriting, it keeps the old bytes in a numbered corrupt copy.
    ASSERT_TRUE(update_config([](Config& c) { c.grid_rows = 5; }));

    const auto copies = corrupt_copies(bin_, "korvanel.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), original) << "the unreadable content is kept byte for byte";
    Config expected = default_config(config_file());
    expected.grid_rows = 5;
    // The update starts from the defaults, not from whatever could be read. For example, the first
    // case's password hash is not carried over.
    EXPECT_EQ(load_config(), expected);

    // A readable file is simply replaced.
    ASSERT_TRUE(update_config([](Config& c) { c.grid_rows = 6; }));
    // The file is readable now, so the second update adds no new copy.
    EXPECT_EQ(corrupt_copies(bin_, "korvanel.json").size(), 1u);
  }
}

TEST_F(ConfigTest, FailedSaveIsReported) {
  // A folder in the file's place cannot be replaced by a file (this holds
  // for root too, unlike a read-only folder).
  fs::create_directories(config_file());
  // Loading when a folder sits at the file's path gives the defaults.
  EXPECT_EQ(load_config(), default_config(config_file()));
  auto saved = update_config([](Config& c) { c.grid_cols = 9; });
  ASSERT_FALSE(saved);
  // The error starts with a fixed prefix and names the file.
  EXPECT_TRUE(saved.error().starts_with("Failed to save configuration: ")) << saved.error();
  EXPECT_NE(saved.error().find("korvanel.json"), std::string::npos) << saved.error();
  EXPECT_TRUE(fs::is_directory(config_file()));
  // A failed save makes no corrupt copy and leaves the folder in place.
  EXPECT_TRUE(corrupt_copies(bin_, "korvanel.json").empty());
}

TEST_F(ConfigTest, SaveWritesThroughASymbolicLink) {
  const auto kept = tree_.path() / "dotfiles/korvanel.json";
  write_text(kept, R"({"workspaceRoot": "/w", "skipPermissions": true})");
  // The configuration path is a link to a file elsewhere in the tree.
  fs::create_symlink(kept, config_file());
  ASSERT_TRUE(update_config([](Config& c) { c.grid_cols = 7; }));
  // The path is still a link after the save, so the new value went into the link's target, which
  // is read back below through its own path.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(load_config().grid_cols, 7u);
  EXPECT_EQ(json::read_record_text<Config>(read_text(kept))->grid_cols, 7u);
}

TEST_F(ConfigTest, ConcurrentUpdatersLoseNothingAndReadersNeverSeeHalfAFile) {
  ASSERT_TRUE(update_config([](Config& c) { c.workspace_root = "/shared"; }));
  constexpr int kWriters = 6;
  constexpr int kUpdatesEach = 20;
  std::atomic<bool> done{false};
  // This counts loads that came back with a workspace other than /shared. Any such load would mean
  // a reader saw a missing or half-written file and fell back to the defaults.
  std::atomic<int> reads_with_defaults{0};
  std::thread reader([&] {
    while (!done) {
      if (load_config().workspace_root != "/shared") ++reads_with_defaults;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Each update appends a unique id such as w3-17. With 6 writers of 20 updates each, all
        // 120 distinct ids must remain, so no update may read a stale file and overwrite another
        // writer's entry.
        if (!update_config([&](Config& c) { c.pinned_sessions.push_back(id); })) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(reads_with_defaults, 0);
  const auto pinned = load_config().pinned_sessions;
  EXPECT_EQ(std::set<std::string>(pinned.begin(), pinned.end()).size(), std::size_t{kWriters * kUpdatesEach});
  // No update met an unreadable file, so none was set aside.
  EXPECT_TRUE(corrupt_copies(bin_, "korvanel.json").empty());
}

TEST_F(ConfigTest, WorkspaceOverrideReplacesWorkspaceAndSessionsAndBlocksSaves) {
  const std::string stored =
      R"({"workspaceRoot": "/w", "skipPermissions": true, "openSessions": [{"sessionId": "s", "name": "n", "cwd": "/w"}]})";
  write_text(config_file(), stored);

  struct Case {
    const char* label;
    std::optional<std::string> value;
    bool active;
  };
  // An empty value, or one that is not UTF-8, leaves the override off. A valid value is used
  // exactly as given, spaces included.
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"not UTF-8", "/ws\xff", false},
      {"a folder, kept exactly", " /ws/with space/ ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) env_.set(kWorkspaceVariable, *c.value);
    else env_.unset(kWorkspaceVariable);
    EXPECT_EQ(workspace_override_active(), c.active);
    const Config loaded = load_config();
    if (c.active) {
      EXPECT_EQ(loaded.workspace_root, *c.value);
      // While the override is on, the file's open sessions are dropped.
      EXPECT_TRUE(loaded.open_sessions.empty());
      // Saves and updates report success yet leave the stored file byte for byte unchanged.
      EXPECT_TRUE(save_config(loaded));
      EXPECT_TRUE(update_config([](Config& cfg) { cfg.grid_cols = 8; }));
      EXPECT_EQ(read_text(config_file()), stored) << "an instance opened for a workspace never writes";
    } else {
      EXPECT_EQ(loaded.workspace_root, "/w");
      EXPECT_EQ(loaded.open_sessions.size(), 1u);
    }
  }
}

TEST_F(ConfigTest, EndToEndModeMovesAnAppDataWorkspaceToTheCurrentFolder) {
  struct Case {
    const char* e2e;  // nullptr: unset
    const char* root;
    bool moved;
  };
  // The workspace moves only when an accepted spelling is set and the root contains AppData with
  // that exact case. Lower-case appdata, a path without it, the spelling Yes, or an unset variable
  // leave it where it is.
  const Case cases[] = {
      {"1", R"(C:\\Users\\me\\AppData\\Roaming\\Korvanel)", true},
      {"yes", "/home/me/AppData/x", true},
      {"1", R"(C:\\Users\\me\\appdata\\Roaming)", false},
      {"1", "/home/me/work", false},
      {"Yes", "/home/me/AppData/x", false},
      {nullptr, "/home/me/AppData/x", false},
  };
  const std::string cwd = fs::current_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.e2e ? c.e2e : "<unset>") + " " + c.root);
    if (c.e2e) env_.set(kE2eVariable, c.e2e);
    else env_.unset(kE2eVariable);
    // The root is placed inside a JSON string, so the doubled backslashes in the Windows-style
    // cases are JSON escapes.
    write_text(config_file(), std::string(R"({"workspaceRoot": ")") + c.root +
                                  R"(", "skipPermissions": true, "openSessions": [{"sessionId": "s", "name": "n", "cwd": ""}]})");
    const Config loaded = load_config();
    // The stored root is the JSON-decoded text, so each doubled backslash counts as one.
    const auto stored = json::parse_json(std::string("\"") + c.root + "\"")->get<std::string>();
    EXPECT_EQ(loaded.workspace_root, c.moved ? cwd : stored);
    // A moved workspace also drops its open sessions, while one left in place keeps them.
    EXPECT_EQ(loaded.open_sessions.empty(), c.moved);
  }
}

TEST(EnvironmentSwitches, EndToEndModeTakesOnlyTheExactSpellings) {
  ScopedEnv env;
  struct Case {
    const char* value;
    bool on;
  };
  // These are the same five accepted spellings as at the dispatcher level; a leading or trailing
  // space turns even a valid one off.
  const Case cases[] = {{"1", true},     {"true", true},  {"TRUE", true}, {"yes", true}, {"YES", true},
                        {"True", false}, {"on", false},   {"", false},    {" 1", false}, {"0", false},
                        {"yes ", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) env.set(kE2eVariable, c.value);
    else env.unset(kE2eVariable);
    EXPECT_EQ(e2e_mode_enabled(), c.on) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace korvanel::config
