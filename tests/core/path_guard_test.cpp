#include "core/path_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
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
  void SetUp() override {
    write_text(ws() / "existing.txt", "inside");
    write_text(ws() / "file.txt", "a file");
    write_text(outside() / "secret.txt", "secret");
    write_text(top_.path() / "ws2" / "file", "sibling");
    write_text(home_.home() / ".bashrc", "rc");
    write_text(home_.home() / ".claude" / "settings.json", "{}");
    fs::create_directory_symlink(outside(), ws() / "link-out");
    fs::create_symlink(outside() / "created-through-link.txt", ws() / "dangling");
  }
  fs::path ws() const { return top_.path() / "ws"; }
  fs::path outside() const { return top_.path() / "outside"; }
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
  for (const auto& c : cases) EXPECT_EQ(is_path_allowed(c.path, paths()), c.allowed) << c.path;

  // Without a workspace folder only the agent folder is reachable.
  const AgentPaths no_workspace{home_.home(), ""};
  EXPECT_FALSE(is_path_allowed(in_ws("existing.txt"), no_workspace));
  EXPECT_TRUE(is_path_allowed(home + "/.claude/settings.json", no_workspace));
}

TEST_F(Guard, ReadFile) {
  auto read = cmd::read_file_cmd(paths(), in_ws("existing.txt"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "inside");

  const std::string escape = in_ws("nope/../../outside/secret.txt");
  EXPECT_EQ(cmd::read_file_cmd(paths(), escape).error(),
            "Access denied: path outside workspace or agent config: " + escape);
  EXPECT_EQ(read_agent_file(in_ws("missing.txt"), paths()).error(),
            "Failed to read " + in_ws("missing.txt") + ": No such file or directory");
  write_text(ws() / "binary.dat", "\xff\xfe");
  EXPECT_EQ(read_agent_file(in_ws("binary.dat"), paths()).error(),
            "Failed to read " + in_ws("binary.dat") + ": stream did not contain valid UTF-8");
}

TEST_F(Guard, SaveFile) {
  auto saved = cmd::save_file_cmd(paths(), in_ws("new/sub/notes.md"), "# notes\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, true);
  EXPECT_EQ(read_text(ws() / "new/sub/notes.md"), "# notes\n");

  // The `..` escape never writes outside, not even a folder.
  const std::string escape = in_ws("nope/../../outside/planted.txt");
  EXPECT_EQ(write_agent_file(escape, "x", paths()).error(),
            "Access denied: path outside workspace or agent config: " + escape);
  EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
  EXPECT_FALSE(fs::exists(ws() / "nope"));

  // A dangling link inside is replaced, never followed out of the workspace.
  ASSERT_TRUE(write_agent_file(in_ws("dangling"), "replaced", paths()));
  EXPECT_FALSE(fs::exists(outside() / "created-through-link.txt"));
  EXPECT_FALSE(fs::is_symlink(ws() / "dangling"));
  EXPECT_EQ(read_text(ws() / "dangling"), "replaced");

  // An executable script stays executable after an edit.
  write_text(ws() / "run.sh", "#!/bin/sh\n");
  ::chmod((ws() / "run.sh").c_str(), 0755);
  ASSERT_TRUE(write_agent_file(in_ws("run.sh"), "#!/bin/sh\necho hi\n", paths()));
  struct stat st {};
  ASSERT_EQ(::stat((ws() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto blocked = write_agent_file(in_ws("file.txt/sub/x.txt"), "x", paths());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create directory: Not a directory");
  EXPECT_EQ(read_text(ws() / "file.txt"), "a file");
}

TEST_F(Guard, DeleteSkillOnlyDeletesSkillFolders) {
  const auto project_skills = ws() / ".claude/skills";
  const auto global_skills = home_.home() / ".claude/skills";
  write_text(project_skills / "good/SKILL.md", "---\nname: Good\n---\n");
  write_text(project_skills / "good/nested/SKILL.md", "");
  write_text(global_skills / "global-good/SKILL.md", "");
  write_text(global_skills / "global-good/assets/a.png", "png");
  fs::create_directories(project_skills / "no-skill-file");
  write_text(ws() / "real-skill/SKILL.md", "");
  fs::create_directory_symlink(ws() / "real-skill", project_skills / "linked");

  struct Case {
    fs::path path;
    std::string error;  // empty: deleted
  };
  const auto not_skill = [](const fs::path& p) { return "Not a skill folder: " + p.string(); };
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
  EXPECT_TRUE(fs::exists(ws() / "existing.txt"));
  EXPECT_TRUE(fs::exists(ws() / "real-skill/SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(project_skills / "linked"));
  EXPECT_TRUE(fs::exists(project_skills / "no-skill-file"));
  EXPECT_TRUE(fs::exists(home_.home() / ".claude/settings.json"));
}

}  // namespace
}  // namespace korvanel::core
