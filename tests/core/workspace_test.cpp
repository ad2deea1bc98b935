/*
 * Tests workspace discovery. detect_workspaces picks home folders that hold repositories, and
 * list_workspace_projects classifies and sorts a root's subfolders and counts agent sessions for
 * each. walk_workspace_files produces a folder-first outline capped in entry count and depth.
 * Further tests go through the command layer, checking JSON key names, how an error from the
 * session source is passed on, and that the workspace root is reread from the configuration on
 * each call. Folders created beside a TempDir as link targets are removed by hand at the end of
 * their test.
 */
#include "core/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "config/config.hpp"
#include "core/commands.hpp"
#include "core/fixture.hpp"
#include "sessions/session.hpp"
#include "support/test_env.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Each repository is a folder with an empty .git folder, which is enough for it to count.
void make_repos(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) fs::create_directories(root / ("repo" + std::to_string(i)) / ".git");
}

TEST(DetectWorkspaces, OrdersByRepositoryCountThenTableOrder) {
  TempDir home;
  make_repos(home.path() / "repos", 3);
  make_repos(home.path() / "code", 5);
  make_repos(home.path() / "Desktop", 3);
  // A folder without .git and a plain file do not count.
  fs::create_directories(home.path() / "code" / "notes");
  write_text(home.path() / "code" / "README", "x");
  // A .git file (a worktree or submodule) counts like a folder.
  write_text(home.path() / "work" / "wt" / ".git", "gitdir: elsewhere");
  // projects holds no repository, so it is absent from the result.
  fs::create_directories(home.path() / "projects");

  // code leads with 5. Desktop and repos tie at 3 and keep their order from the built-in table,
  // and work counts its .git file. The notes folder and README add nothing to code.
  const auto found = detect_workspaces(home.path());
  const std::vector<DetectedWorkspace> expected = {
      {(home.path() / "code").string(), 5},
      {(home.path() / "Desktop").string(), 3},
      {(home.path() / "repos").string(), 3},
      {(home.path() / "work").string(), 1},
  };
  EXPECT_EQ(found, expected);
  // An empty home path gives an empty list.
  EXPECT_TRUE(detect_workspaces({}).empty());
}

TEST(WorkspaceProjects, MarkersDecideTheTypeInTableOrder) {
  TempDir ws;
  const auto root = ws.path();
  fs::create_directories(root / "only-git" / ".git");
  // both holds Cargo.toml and package.json and is typed rust, so the Cargo marker comes earlier in
  // the table.
  write_text(root / "both" / "Cargo.toml", "");
  write_text(root / "both" / "package.json", "{}");
  write_text(root / "py" / "requirements.txt", "");
  write_text(root / "gomod" / "go.mod", "");
  write_text(root / "gradle" / "build.gradle", "");
  // upper is absent from the results, so marker names match with their case kept: App.SLN is not
  // App.sln.
  write_text(root / "upper" / "App.SLN", "");
  write_text(root / "lower" / "App.sln", "");
  fs::create_directories(root / "lower" / ".git");
  write_text(root / "plain" / "notes.txt", "");
  // Dot folders, node_modules, loose files and the linked folder are all absent from the expected
  // list, and so is plain, which has no marker. The linked folder is skipped although its target
  // holds a package.json.
  write_text(root / ".hidden" / "package.json", "{}");
  write_text(root / "node_modules" / "package.json", "{}");
  write_text(root / "loose-file.txt", "");
  write_text(ws.path().parent_path() / (ws.path().filename().string() + "-target") / "package.json", "{}");
  fs::create_directory_symlink(ws.path().parent_path() / (ws.path().filename().string() + "-target"),
                               root / "linked");

  // Each project carries the workspace it was found in and its full path.
  const auto projects = list_workspace_projects(root.string(), {});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : projects) {
    got.emplace_back(p.name, p.project_type);
    EXPECT_EQ(p.workspace, root.string());
    EXPECT_EQ(p.path, (root / p.name).string());
    // has_git depends only on the .git folder: lower is typed dotnet and still reports git.
    EXPECT_EQ(p.has_git, p.name == "only-git" || p.name == "lower") << p.name;
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"both", "rust"}, {"gomod", "go"}, {"gradle", "java"}, {"lower", "dotnet"}, {"only-git", "git"}, {"py", "python"}};
  EXPECT_EQ(got, expected);
  fs::remove_all(ws.path().parent_path() / (ws.path().filename().string() + "-target"));
}

TEST(WorkspaceProjects, SortsByLowerCasedNameAndCountsSessionsByPrefix) {
  TempDir ws;
  const auto root = ws.path();
  // app and app2 share a name prefix, which the session counts below depend on.
  for (const auto* name : {"beta", "Alpha", "app", "app2"}) fs::create_directories(root / name / ".git");
  const std::string r = root.string();
  // Session folders recorded by the agents: nested folders, another case,
  // and one outside the workspace.
  const std::vector<std::string> cwds = {r + "/app", r + "/app/src", r + "/APP2", r + "/beta",
                                         "/elsewhere/app"};
  // app counts its own folder, app/src and APP2 because matching ignores letter case.
  // /elsewhere/app counts for no project because the full path has to match.
  const auto projects = list_workspace_projects(r, cwds);
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& p : projects) got.emplace_back(p.name, p.session_count);
  // A session in app2 also counts for app: the prefix is plain text.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"Alpha", 0}, {"app", 3}, {"app2", 1}, {"beta", 1}};
  EXPECT_EQ(got, expected);

  // A pair of backslashes collapses to one forward slash, as a single backslash does, and letters
  // are lower-cased.
  EXPECT_EQ(normalize_project_paths(std::vector<std::string>{"C:\\\\Users\\\\Me\\\\App", "D:\\Work"}),
            (std::vector<std::string>{"c:/users/me/app", "d:/work"}));
}

// The projects list counts a project's sessions and the sessions list shows
// them; both must pick the same ones from the same folders, trailing
// separators, backslashes and letter case included.
TEST(WorkspaceProjects, CountsTheSessionsTheSessionListShows) {
  TempDir ws;
  const auto root = ws.path();
  // The accented name makes both sides agree on letters outside ASCII, whatever each does with
  // their case.
  for (const auto* name : {"Été", "tools"}) fs::create_directories(root / name / ".git");
  const std::string r = root.string();
  const std::vector<std::string> cwds = {r + "/Été/", r + "/ÉTÉ/src", r + "\\Été\\docs", r + "/été-2",
                                         r + "/tools/", r + "/tool", "", "/elsewhere/Été"};
  for (const auto& project : list_workspace_projects(r, cwds)) {
    // Each project is looked up with and without a trailing slash, and both forms must give the
    // count the project list reports.
    for (const auto& asked : {project.path, project.path + "/"}) {
      const std::string prefix = sessions::session_match_key(asked);
      const auto shown = std::count_if(cwds.begin(), cwds.end(), [&](const std::string& cwd) {
        return sessions::session_belongs(cwd, prefix);
      });
      EXPECT_EQ(project.session_count, static_cast<std::uint32_t>(shown)) << project.name << " asked as " << asked;
    }
  }
}

TEST(WorkspaceProjects, RootThatIsNoFolderGivesNothing) {
  TempDir ws;
  write_text(ws / "file", "x");
  for (const auto& root : {ws / "file", ws / "missing"}) {
    // A plain file and a missing path both give empty results rather than an error.
    EXPECT_TRUE(list_workspace_projects(root.string(), {}).empty());
    EXPECT_TRUE(walk_workspace_files(root).empty());
  }
}

TEST(WorkspaceFiles, OutlineOrderSkipsAndLinks) {
  TempDir ws;
  const auto root = ws.path();
  write_text(root / "b.txt", std::string(3000, 'x'));
  write_text(root / "A.md", "");
  write_text(root / ".env", "");
  write_text(root / "src" / "main.RS", "");
  write_text(root / "Lib" / "x.tar.gz", "");
  write_text(root / ".github" / "ci.yml", "");
  write_text(root / "node_modules" / "m.js", "");
  write_text(root / "target" / "t.o", "");
  fs::create_directories(ws.path().parent_path() / (ws.path().filename().string() + "-out") / "deep");
  fs::create_directory_symlink(ws.path().parent_path() / (ws.path().filename().string() + "-out"), root / "zlink");

  // Folders come before files at each level, and each folder's content follows it one depth
  // deeper. .github, node_modules and target are left out, but .env is kept. The extension is the
  // last suffix with its case kept (gz, RS), folders show size 0, and b.txt's 3000 bytes show as
  // 2, whole kibibytes rounded down.
  const auto files = walk_workspace_files(root);
  std::vector<std::string> got;
  for (const auto& f : files) {
    got.push_back(std::string(f.depth, ' ') + f.name + (f.is_dir ? "/" : "") + " [" + f.extension + "] " +
                  std::to_string(f.size_kb));
  }
  const std::vector<std::string> expected = {
      "Lib/ [] 0",  " x.tar.gz [gz] 0", "src/ [] 0", " main.RS [RS] 0",
      ".env [] 0",  "A.md [md] 0",      "b.txt [txt] 2",
      "zlink [] 0",  // a link to a folder is listed as an entry and never entered
  };
  EXPECT_EQ(got, expected);
  // Entries carry full paths even though their names are bare.
  EXPECT_EQ(files[1].path, (root / "Lib" / "x.tar.gz").string());
  fs::remove_all(ws.path().parent_path() / (ws.path().filename().string() + "-out"));
}

TEST(WorkspaceFiles, StopsAtFiveHundredEntriesAndDepthFour) {
  TempDir ws;
  // 600 files in one folder overflow the cap, so the walk returns exactly kFileTreeMaxEntries
  // entries, counting the folder itself.
  for (int i = 0; i < 600; ++i) write_text(ws / ("many/f" + std::to_string(1000 + i)), "");
  auto files = walk_workspace_files(ws.path());
  EXPECT_EQ(files.size(), kFileTreeMaxEntries);

  TempDir deep;
  // a is at depth 0, so at4.txt and the folder e are at depth 4 and at5.txt is at depth 5.
  write_text(deep / "a/b/c/d/at4.txt", "");
  write_text(deep / "a/b/c/d/e/at5.txt", "");
  files = walk_workspace_files(deep.path());
  std::set<std::string> names;
  std::uint32_t max_depth = 0;
  for (const auto& f : files) {
    names.insert(f.name);
    max_depth = std::max(max_depth, f.depth);
  }
  EXPECT_TRUE(names.count("at4.txt"));
  EXPECT_TRUE(names.count("e"));  // the folder at depth 4 is listed ...
  EXPECT_FALSE(names.count("at5.txt"));  // ... its content at depth 5 is not
  EXPECT_EQ(max_depth, 4u);
}

TEST(WorkspaceCommands, AnswersUseTheRecordKeys) {
  TempDir home;
  make_repos(home / "dev", 1);
  // AgentPaths holds the home and the workspace root. dev is reported, so it is one of the folder
  // names detect_workspaces looks for.
  const AgentPaths paths{home.path(), (home / "dev").string()};
  auto found = cmd::detect_workspaces(paths);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, json::Json::parse(R"([{"path":")" + (home / "dev").string() + R"(","repoCount":1}])"));

  // The source receives the workspace root and returns one session folder inside repo0, which
  // makes sessionCount 1.
  const SessionCwdSource sessions = [&](const std::string& root) -> Result<std::vector<std::string>> {
    EXPECT_EQ(root, paths.workspace_root);
    return std::vector<std::string>{root + "/repo0/x"};
  };
  auto projects = cmd::get_workspace_projects_cmd(paths, sessions);
  ASSERT_TRUE(projects) << projects.error();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0]["projectType"], "git");
  EXPECT_EQ((*projects)[0]["hasGit"], true);
  EXPECT_EQ((*projects)[0]["sessionCount"], 1);

  // A failing session source is reported, not shown as zero counts.
  const SessionCwdSource broken = [](const std::string&) -> Result<std::vector<std::string>> {
    return fail("scan failed");
  };
  EXPECT_EQ(cmd::get_workspace_projects_cmd(paths, broken).error(), "scan failed");
  // A workspace that is no folder has no projects to count sessions for.
  EXPECT_EQ(*cmd::get_workspace_projects_cmd(AgentPaths{home.path(), (home / "nope").string()}, broken),
            json::Json::array());

  // repo0's .git folder is not listed, which leaves one entry, at depth 0.
  auto files = cmd::get_workspace_files_cmd(paths);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0], json::Json::parse(R"({"name":"repo0","path":")" + (home / "dev" / "repo0").string() +
                                           R"(","isDir":true,"depth":0,"extension":"","sizeKb":0})"));
}

TEST(WorkspaceCommands, FoldersComeFromTheConfigurationAtEachCall) {
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  // With KORVANEL_WORKSPACE unset, the root comes from the configuration file.
  env.unset("KORVANEL_WORKSPACE");
  TempDir install;
  // The lookup override sends configuration reads to the install folder, where korvanel.json is
  // written.
  config::ScopedConfigLookupOverride lookup(install / "korvanel");
  write_text(install / "korvanel.json", R"({"workspaceRoot": "/first", "skipPermissions": true})");
  EXPECT_EQ(current_agent_paths().workspace_root, "/first");
  EXPECT_EQ(current_agent_paths().home, home.home());
  TempDir ws;
  write_text(ws / "only.txt", "");
  // Rewriting the file changes the next answer, so the root is not cached between calls.
  write_text(install / "korvanel.json", json::Json{{"workspaceRoot", ws.path().string()}, {"skipPermissions", true}}.dump());
  EXPECT_EQ(current_agent_paths().workspace_root, ws.path().string());
  auto files = desktop::get_workspace_files_cmd();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0]["name"], "only.txt");
  // Saving inside the current workspace root succeeds, while a path in the install folder, which
  // lies outside the root, is refused.
  EXPECT_TRUE(desktop::save_file_cmd((ws / "new.txt").string(), "x"));
  EXPECT_FALSE(desktop::save_file_cmd((install / "planted.txt").string(), "x"));
}

}  // namespace
}  // namespace korvanel::core
