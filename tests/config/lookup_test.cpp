// Which configuration and workflows files the program believes, and where an
// install whose own folder cannot hold its settings keeps them.
#include "config/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "config/workflows.hpp"
#include "support/test_env.hpp"

namespace korvanel::config {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;

void write_file(const fs::path& path, std::string_view text, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

constexpr std::string_view kPlanted = R"({"workspaceRoot": "/planted", "skipPermissions": false, "gridCols": 9})";
constexpr std::string_view kOwn = R"({"workspaceRoot": "/mine", "skipPermissions": false, "gridCols": 4})";

class LookupTest : public ::testing::Test {
 protected:
  LookupTest() : bin_(tree_.path() / "a/b/bin"), lookup_(bin_ / "korvanel") {
    fs::create_directories(bin_);
    env_.unset(kWorkspaceVariable);
    env_.unset(kE2eVariable);
  }

  IsolatedHome home_;
  TempDir tree_;
  fs::path bin_;
  ScopedEnv env_;
  ScopedConfigLookupOverride lookup_;
};

// A planted file beside the program is skipped with a warning that names it
// and why, and the lookup goes on to the user's own file two folders up.
TEST_F(LookupTest, APlantedFileIsSkippedAndTheLookupGoesOn) {
  struct Case {
    const char* label;
    std::optional<uid_t> owner;  // none: the current user
    mode_t file_mode;
    mode_t folder_mode;
    const char* reason;  // empty: believed
  };
  const Case cases[] = {
      {"own file, private", std::nullopt, 0600, 0755, ""},
      {"own file, readable by all", std::nullopt, 0644, 0755, ""},
      {"root's file (an installed copy)", 0, 0644, 0755, ""},
      {"group-writable folder is not others", std::nullopt, 0600, 0775, ""},
      {"another user's file", 4242, 0600, 0755, "owned by another user (uid 4242)"},
      {"writable by all", std::nullopt, 0666, 0755, "writable by group or others (mode 0666)"},
      {"writable by the group", std::nullopt, 0620, 0755, "writable by group or others (mode 0620)"},
      {"world-writable folder", std::nullopt, 0600, 0777, "is writable by others (mode 0777)"},
      {"sticky world-writable folder, as /tmp", std::nullopt, 0600, 01777, "is writable by others (mode 1777)"},
  };
  const fs::path own = tree_.path() / "korvanel.json";  // the second ancestor's
  write_file(own, kOwn, 0600);
  for (const auto& c : cases) {
    const auto planted = bin_ / "korvanel.json";
    write_file(planted, kPlanted, c.file_mode);
    if (c.owner) ASSERT_EQ(::chown(planted.c_str(), *c.owner, static_cast<gid_t>(-1)), 0) << c.label;
    ASSERT_EQ(::chmod(bin_.c_str(), c.folder_mode), 0);

    ::testing::internal::CaptureStderr();
    const auto trusted = settings_file_trusted(planted);
    const auto found = resolve_config_path();
    const Config loaded = load_config();
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    if (*c.reason == '\0') {
      EXPECT_TRUE(trusted.has_value()) << c.label << ": " << trusted.error();
      EXPECT_EQ(found, planted) << c.label;
      EXPECT_EQ(loaded.grid_cols, 9u) << c.label;
      EXPECT_EQ(warnings, "") << c.label;
    } else {
      ASSERT_FALSE(trusted.has_value()) << c.label;
      EXPECT_NE(trusted.error().find(c.reason), std::string::npos) << c.label << ": " << trusted.error();
      EXPECT_EQ(found, own) << c.label;
      EXPECT_EQ(loaded.workspace_root, "/mine") << c.label;
      EXPECT_EQ(loaded.grid_cols, 4u) << c.label;
      // Said once, however often the configuration is read.
      EXPECT_NE(warnings.find("warn config: ignoring " + planted.string() + ": "), std::string::npos) << warnings;
      EXPECT_NE(warnings.find(c.reason), std::string::npos) << warnings;
      EXPECT_EQ(warnings.find("ignoring"), warnings.rfind("ignoring")) << warnings;
    }
    ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
    fs::remove(planted);
  }
}

TEST_F(LookupTest, APlantedFileAtTheDefaultPlaceIsNotReadAndTheFirstSaveReplacesIt) {
  const auto planted = bin_ / "korvanel.json";
  write_file(planted, kPlanted, 0666);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_config_path(), planted);
  EXPECT_EQ(load_config().workspace_root, bin_.string());
  ASSERT_TRUE(update_config([](Config& c) { c.grid_rows = 5; }));
  ::testing::internal::GetCapturedStderr();
  struct stat info {};
  ASSERT_EQ(::stat(planted.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(settings_file_trusted(planted).has_value());
  EXPECT_EQ(load_config().grid_rows, 5u);
  EXPECT_EQ(load_config().grid_cols, 3u) << "nothing of the planted file was kept";
}

TEST_F(LookupTest, APlantedWorkflowsFileIsIgnored) {
  const auto workflows = bin_ / std::string(kWorkflowsFileName);
  write_file(workflows, R"([{"name":"planted","steps":[]}])", 0646);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_custom_workflows().empty());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find(workflows.string()), std::string::npos) << warnings;
  ASSERT_EQ(::chmod(workflows.c_str(), 0644), 0);
  EXPECT_EQ(load_custom_workflows().size(), 1u);
}

// An install folder others may write to cannot hold our settings (they would
// be refused at the next start): they live in $XDG_CONFIG_HOME/korvanel.
// A read-only install folder takes the same way; the end-to-end suite starts
// the real program from one.
TEST_F(LookupTest, AnUnusableInstallFolderKeepsTheSettingsInTheUserFolder) {
  ASSERT_EQ(::chmod(bin_.c_str(), 01777), 0);
  const fs::path user = home_.home() / ".config/korvanel";
  ASSERT_EQ(user_config_folder(), user);
  EXPECT_FALSE(settings_folder_usable(bin_));
  EXPECT_EQ(resolve_config_path(), user / "korvanel.json");
  struct stat info {};
  ASSERT_EQ(::stat(user.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Nobody chose a workspace yet: still the program's folder, not ours.
  EXPECT_EQ(load_config().workspace_root, bin_.string());
  EXPECT_EQ(program_folder(), bin_);
  ASSERT_TRUE(update_config([](Config& c) { c.grid_cols = 6; }));
  ASSERT_TRUE(save_custom_workflows({json::Json{{"name", "kept"}}}));
  EXPECT_TRUE(fs::exists(user / "korvanel.json"));
  EXPECT_TRUE(fs::exists(user / std::string(kWorkflowsFileName)));
  EXPECT_FALSE(fs::exists(bin_ / "korvanel.json"));
  EXPECT_EQ(load_config().grid_cols, 6u);
  EXPECT_EQ(config_directory(), user);
  ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
  // Once the folder is usable again, the lookup is the usual one.
  EXPECT_EQ(resolve_config_path(), bin_ / "korvanel.json");
}

}  // namespace
}  // namespace korvanel::config
