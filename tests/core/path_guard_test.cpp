/*
 * Checks the path guard that decides which paths the file commands may read, write or delete: the
 * workspace and the home's agent folder, and not the rest of the file system. The Guard fixture
 * lays out a workspace, a sibling whose name extends it, an outside folder, and links leading out
 * of the workspace. It then runs is_path_allowed and the read, save and delete-skill commands over
 * them. A second group times the guard on long paths and checks its length limit. ProgramFiles
 * checks that the program's own configuration, logs and credentials stay refused even when the
 * workspace holds them.
 */
#include "core/path_guard.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <chrono>

#include "base/json.hpp"
#include "config/config.hpp"
#include "core/commands.hpp"
#include "core/fixture.hpp"
#include "support/test_env.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The workspace, a sibling whose name extends it and a folder outside both
// roots, side by side in one temporary folder.
class Guard : public ::testing::Test {
 protected:
  // The files are written first, so link-out points at a real folder while dangling points at a
  // file that does not exist.
  void SetUp() override {
    write_text(ws() / "existing.txt", "inside");
    write_text(ws() / "file.txt", "a file");
    write_text(outside() / "secret.txt", "secret");
    write_text(top_.path() / "ws2" / "file", "sibling");
    write_text(home_.home() / ".bashrc", "rc");
    write_text(home_.home() / ".claude" / "settings.json", "{}");
    fs::create_directory_symlink(outside(), ws() / "link-out");
    // A write that followed this link would create a file in the outside folder.
    fs::create_symlink(outside() / "created-through-link.txt", ws() / "dangling");
  }
  fs::path ws() const { return top_.path() / "ws"; }
  fs::path outside() const { return top_.path() / "outside"; }
  // Joined as a plain string, so .. steps and trailing parts reach the guard unnormalised.
  std::string in_ws(const std::string& rest) const { return ws().string() + "/" + rest; }
  AgentPaths paths() const { return AgentPaths{home_.home(), ws().string()}; }

  testing::IsolatedHome home_;
  TempDir top_;
};

TEST_F(Guard, AllowedAndRefusedPaths) {
  const std::string home = home_.home().string();
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {in_ws("existing.txt"), true},
      {in_ws("new/sub/file.txt"), true},  // does not exist yet
      {ws().string(), true},
      {ws().string() + "/", true},
      {in_ws("sub/../existing.txt"), true},
      {home + "/.claude/settings.json", true},
      {home + "/.claude/new/notes.md", true},
      {in_ws("dangling"), true},  // the link itself is what a write replaces
      {home + "/.bashrc", false},  // the rest of the home folder is not reachable
      {outside().string() + "/secret.txt", false},
      {"/etc/passwd", false},
      {in_ws("nope/../../outside/secret.txt"), false},  // climbs out through a folder that does not exist
      {in_ws("nope/../../../../../../../../etc/x"), false},
      {in_ws("../outside/secret.txt"), false},
      {in_ws("link-out/secret.txt"), false},  // a link inside that leads outside
      {in_ws("link-out/new.txt"), false},
      {top_.path().string() + "/ws2/file", false},  // a sibling whose name begins like the workspace's
      {"", false},
  };
  // The path is streamed with a failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(is_path_allowed(c.path, paths()), c.allowed) << c.path;

  // Without a workspace folder only the agent folder is reachable.
  const AgentPaths no_workspace{home_.home(), ""};
  // Once the workspace is empty, the workspace path alone grants nothing.
  EXPECT_FALSE(is_path_allowed(in_ws("existing.txt"), no_workspace));
  EXPECT_TRUE(is_path_allowed(home + "/.claude/settings.json", no_workspace));
}

TEST_F(Guard, ReadFile) {
  auto read = cmd::read_file_cmd(paths(), in_ws("existing.txt"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "inside");

  // nope does not exist, and the .. steps lead from the workspace into the outside folder.
  const std::string escape = in_ws("nope/../../outside/secret.txt");
  EXPECT_EQ(cmd::read_file_cmd(paths(), escape).error(),
            "Access denied: path outside workspace or agent config: " + escape);
  // read_agent_file reports the system's error text after the path.
  EXPECT_EQ(read_agent_file(in_ws("missing.txt"), paths()).error(),
            "Failed to read " + in_ws("missing.txt") + ": No such file or directory");
  write_text(ws() / "binary.dat", "\xff\xfe");
  // Bytes that are not valid UTF-8 fail the read rather than coming back as text.
  EXPECT_EQ(read_agent_file(in_ws("binary.dat"), paths()).error(),
            "Failed to read " + in_ws("binary.dat") + ": stream did not contain valid UTF-8");
}

TEST_F(Guard, SaveFile) {
  // The missing parent folders are created.
  auto saved = cmd::save_file_cmd(paths(), in_ws("new/sub/notes.md"), "# notes\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, true);
  EXPECT_EQ(read_text(ws() / "new/sub/notes.md"), "# notes\n");

  // The `..` escape never writes outside, not even a folder.
  const std::string escape = in_ws("nope/../../outside/planted.txt");
  EXPECT_EQ(write_agent_file(escape, "x", paths()).error(),
            "Access denied: path outside workspace or agent config: " + escape);
  EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
  // Not even the folder named in the path is created, so the guard runs before any folder
  // creation.
  EXPECT_FALSE(fs::exists(ws() / "nope"));

  // A dangling link inside is replaced, never followed out of the workspace.
  ASSERT_TRUE(write_agent_file(in_ws("dangling"), "replaced", paths()));
  EXPECT_FALSE(fs::exists(outside() / "created-through-link.txt"));
  EXPECT_FALSE(fs::is_symlink(ws() / "dangling"));
  EXPECT_EQ(read_text(ws() / "dangling"), "replaced");

  // An executable script stays executable after an edit.
  write_text(ws() / "run.sh", "#!/bin/sh\n");
  ::chmod((ws() / "run.sh").c_str(), 0755);
  // This rewrite must keep the 0755 mode set just before.
  ASSERT_TRUE(write_agent_file(in_ws("run.sh"), "#!/bin/sh\necho hi\n", paths()));
  struct stat st {};
  ASSERT_EQ(::stat((ws() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // file.txt is a regular file, so the folders beneath it cannot be created; the error comes from
  // folder creation, and the file is untouched.
  auto blocked = write_agent_file(in_ws("file.txt/sub/x.txt"), "x", paths());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create directory: Not a directory");
  EXPECT_EQ(read_text(ws() / "file.txt"), "a file");
}

TEST_F(Guard, DeleteSkillOnlyDeletesSkillFolders) {
  const auto project_skills = ws() / ".claude/skills";
  const auto global_skills = home_.home() / ".claude/skills";
  write_text(project_skills / "good/SKILL.md", "---\nname: Good\n---\n");
  // A SKILL.md inside a skill's subfolder: nested is still refused below, so only folders directly
  // in a skills folder count.
  write_text(project_skills / "good/nested/SKILL.md", "");
  write_text(global_skills / "global-good/SKILL.md", "");
  write_text(global_skills / "global-good/assets/a.png", "png");
  fs::create_directories(project_skills / "no-skill-file");
  write_text(ws() / "real-skill/SKILL.md", "");
  // A link in the skills folder whose target does hold SKILL.md.
  fs::create_directory_symlink(ws() / "real-skill", project_skills / "linked");

  struct Case {
    fs::path path;
    std::string error;  // empty: deleted
  };
  const auto not_skill = [](const fs::path& p) { return "Not a skill folder: " + p.string(); };
  // Roots, the skills folder itself, folders lacking SKILL.md, links and nested folders get one
  // message. A missing folder and an outside path get their own.
  const std::vector<Case> cases = {
      {ws(), not_skill(ws())},
      {home_.home() / ".claude", not_skill(home_.home() / ".claude")},
      {project_skills, not_skill(project_skills)},
      {project_skills / "no-skill-file", not_skill(project_skills / "no-skill-file")},
      {project_skills / "linked", not_skill(project_skills / "linked")},
      {project_skills / "good/nested", not_skill(project_skills / "good/nested")},
      {project_skills / "missing", "Skill directory not found: " + (project_skills / "missing").string()},
      {outside(), "Access denied: path outside workspace or agent config: " + outside().string()},
      {project_skills / "good", ""},
      {global_skills / "global-good", ""},
  };
  // The cases run in order, so good/nested is checked before good is deleted along with it.
  for (const auto& c : cases) {
    auto deleted = cmd::delete_skill_cmd(paths(), c.path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(deleted) << c.path << ": " << deleted.error();
      EXPECT_EQ(*deleted, true);
      EXPECT_FALSE(fs::exists(c.path));
    } else {
      ASSERT_FALSE(deleted) << c.path;
      EXPECT_EQ(deleted.error(), c.error);
    }
  }
  // Nothing around the refused paths was removed, including the link and its target.
  EXPECT_TRUE(fs::exists(ws() / "existing.txt"));
  EXPECT_TRUE(fs::exists(ws() / "real-skill/SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(project_skills / "linked"));
  EXPECT_TRUE(fs::exists(project_skills / "no-skill-file"));
  EXPECT_TRUE(fs::exists(home_.home() / ".claude/settings.json"));
}

}  // namespace
}  // namespace korvanel::core

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// CPU time of `calls` guard checks of `path`.
double guard_seconds(const std::string& path, const AgentPaths& paths, int calls) {
  // Elapsed time on a monotonic clock.
  const auto start = std::chrono::steady_clock::now();
  // The result is discarded; only the time taken matters.
  for (int i = 0; i < calls; ++i) (void)is_path_allowed(path, paths);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A path of many components costs about its length, not its square; one
// longer than the system takes is refused before any work.
TEST(GuardCost, LongPathsCostTheirLengthAndOverlongOnesNothing) {
  testing::IsolatedHome home;
  TempDir ws;
  // Only four levels of the long paths exist; every deeper component is missing.
  fs::create_directories(ws.path() / "a/a/a/a");
  const AgentPaths paths{home.home(), ws.path().string()};
  const auto components = [&](std::size_t n) {
    std::string path = ws.path().string();
    for (std::size_t i = 0; i < n; ++i) path += "/a";
    return path + "/file.txt";
  };
  const std::string short_path = components(16);
  // Each /a adds two bytes, with 16 left for /file.txt. For a 20-byte root and a PATH_MAX of 4096,
  // that gives (4096 - 20 - 16) / 2 = 2030 components and a 4089-byte path.
  const std::size_t many = (PATH_MAX - ws.path().string().size() - 16) / 2;  // about 2,000 components
  const std::string long_path = components(many);
  // Kept under PATH_MAX so this case measures cost, not the length limit.
  ASSERT_LT(long_path.size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_TRUE(is_path_allowed(long_path, paths));

  std::string overlong = ws.path().string();
  // About 120,000 bytes, far over PATH_MAX.
  for (int i = 0; i < 60'000; ++i) overlong += "/a";
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  // The root, a slash and PATH_MAX - root - 2 bytes make PATH_MAX - 1 bytes, which is allowed. One
  // byte more makes exactly PATH_MAX, leaving no room for the terminating null, and is refused.
  const std::vector<Case> cases = {
      {"16 components", short_path, true},
      {"the most components that fit", long_path, true},
      {"one byte short of the limit", ws.path().string() + "/" + std::string(PATH_MAX - ws.path().string().size() - 2, 'b'), true},
      {"exactly the limit", ws.path().string() + "/" + std::string(PATH_MAX - ws.path().string().size() - 1, 'b'), false},
      {"60,000 components", overlong, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_allowed(c.path, paths), c.allowed) << c.name;

  // Against the short path, measured in the same run: the long one is
  // about 125 times longer, so its square would be over 15,000 times dearer.
  const double ratio = static_cast<double>(many) / 16;
  const double base = guard_seconds(short_path, paths, 200);
  const double long_cost = guard_seconds(long_path, paths, 200);
  const double overlong_cost = guard_seconds(overlong, paths, 200);
  // An eighth of the square allows for timing noise while still ruling out growth with the square
  // of the path.
  EXPECT_LT(long_cost / base, ratio * ratio / 8) << "short " << base << " s, long " << long_cost << " s";
  // The overlong path, far longer than the long one, must cost less than the long path's length
  // ratio.
  EXPECT_LT(overlong_cost / base, ratio) << "short " << base << " s, 60,000 components " << overlong_cost << " s";
}

// The program's own files are not the editor's, whatever the workspace
// root: not even when the root is the folder that holds them.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // All six share one content, so any change to them after a refused command would show.
    for (const auto* name : {"korvanel.json", "korvanel-workflows.json", "automation-bridge-4242.json", "relay.log",
                             ".korvanel.json.tmp-0a1b2c", "korvanel.json.corrupt-1700000000000"}) {
      write_text(folder_.path() / name, "{\"remotePassword\":\"$2b$10$hash\"}");
    }
    write_text(folder_.path() / "notes.md", "mine");
    write_text(home_.home() / ".local/share/korvanel/credentials/workstation-key", "secret key");
    // innocent.txt is a link to the configuration under another name.
    fs::create_symlink(folder_.path() / "korvanel.json", folder_.path() / "innocent.txt");
  }
  AgentPaths rooted_at_config() const { return AgentPaths{home_.home(), folder_.path().string()}; }

  testing::IsolatedHome home_;
  TempDir folder_;
  // The configuration is looked up beside this "program".
  config::ScopedConfigLookupOverride lookup_{folder_.path() / "korvanel"};
};

TEST_F(ProgramFiles, NoEditorCommandReachesThem) {
  const std::string credentials = (home_.home() / ".local/share/korvanel/credentials/workstation-key").string();
  struct Case {
    std::string path;
    AgentPaths paths;
  };
  // The credential store is reachable only with a workspace above it.
  const AgentPaths rooted_at_home{home_.home(), home_.home().string()};
  const std::vector<Case> cases = {
      {(folder_.path() / "korvanel.json").string(), rooted_at_config()},
      {(folder_.path() / "korvanel-workflows.json").string(), rooted_at_config()},
      {(folder_.path() / "automation-bridge-4242.json").string(), rooted_at_config()},
      {(folder_.path() / "relay.log").string(), rooted_at_config()},
      {(folder_.path() / ".korvanel.json.tmp-0a1b2c").string(), rooted_at_config()},
      {(folder_.path() / "korvanel.json.corrupt-1700000000000").string(), rooted_at_config()},
      {(folder_.path() / "sub/../korvanel.json").string(), rooted_at_config()},
      {(folder_.path() / "innocent.txt").string(), rooted_at_config()},  // a link to the configuration
      {credentials, rooted_at_home},
  };
  for (const auto& c : cases) {
    // Links are not read beforehand; their target is checked through its own case.
    const std::string before = fs::is_symlink(c.path) ? "" : read_text(c.path);
    auto read = cmd::read_file_cmd(c.paths, c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    // The expected message is built from the path exactly as it was passed.
    EXPECT_EQ(read.error(), access_denied_message(c.path));
    auto saved = cmd::save_file_cmd(c.paths, c.path, "{\"remotePassword\":null}");
    ASSERT_FALSE(saved.has_value()) << c.path;
    EXPECT_EQ(saved.error(), access_denied_message(c.path));
    // The delete is refused too; its message is not checked.
    EXPECT_FALSE(cmd::delete_skill_cmd(c.paths, c.path).has_value()) << c.path;
    if (!before.empty()) {
      EXPECT_EQ(read_text(c.path), before) << c.path;
    }
  }
  // A new file beside them is refused too when it takes one of their names.
  EXPECT_FALSE(cmd::save_file_cmd(rooted_at_config(), (folder_.path() / "automation-bridge-1.json").string(), "{}"));
  // The refused save did not create the file.
  EXPECT_FALSE(fs::exists(folder_.path() / "automation-bridge-1.json"));
  // The user's own files in that folder stay theirs.
  auto notes = cmd::read_file_cmd(rooted_at_config(), (folder_.path() / "notes.md").string());
  ASSERT_TRUE(notes.has_value()) << notes.error();
  EXPECT_EQ(*notes, "mine");
  // Saving a user's file in the same folder succeeds.
  EXPECT_TRUE(cmd::save_file_cmd(rooted_at_config(), (folder_.path() / "notes.md").string(), "changed"));
  EXPECT_EQ(read_text(folder_.path() / "notes.md"), "changed");
}

}  // namespace
}  // namespace korvanel::core
