/*
 * Exercises the agent configuration readers and writers in a throwaway home and workspace:
 * listing, saving and deleting MCP servers, writing settings, and reading hooks, skills and memory
 * files. Each fixture test writes its input files with write_text under the global or project
 * agent folder. It then calls either the core functions, or their cmd:: wrappers that turn results
 * into JSON values or error strings. Writes are compared byte for byte, because the writers
 * rewrite the whole file with sorted keys, two-space indent and no final line feed. Refused inputs
 * are checked to leave every file exactly as it was.
 */
#include "core/agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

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

// Gives each test its own isolated home and temporary workspace, so the global and project agent
// folders start out absent.
class AgentFiles : public ::testing::Test {
 protected:
  // Global-scope files live here; no folder exists until a test or a writer creates it.
  fs::path global_dir() const { return home_.home() / ".claude"; }
  fs::path project_dir() const { return workspace_.path() / ".claude"; }
  // The workspace goes in as a string; an empty string means no workspace, which the project scope
  // then refuses.
  AgentPaths paths() const { return AgentPaths{home_.home(), workspace_.path().string()}; }

  testing::IsolatedHome home_;
  TempDir workspace_;
};

TEST_F(AgentFiles, McpServersOfBothScopes) {
  // With no config file in either scope the command answers an empty array, not an error.
  auto listed = cmd::get_mcps_cmd(paths());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, json::Json::array());

  // Wrong-typed fields do not drop an entry: alpha still lists, with an empty command and empty
  // args.
  write_text(global_dir() / "config.json", R"({"mcpServers": {
    "zeta": {"command": "z", "args": ["--a", "b"], "disabled": true},
    "alpha": {"command": 5, "args": ["x", 1], "disabled": "yes"},
    "bare": {}
  }})");
  write_text(project_dir() / "settings.local.json", R"({"mcpServers": {"local": {"command": "l", "disabled": false}}})");
  // Global entries come first, sorted by name even though zeta was written first, then project
  // entries. Enabled is false only when disabled is the boolean true, so the string "yes" leaves
  // alpha enabled.
  const std::vector<McpInfo> expected = {
      {"alpha", "", {}, "global", true},
      {"bare", "", {}, "global", true},
      {"zeta", "z", {"--a", "b"}, "global", false},
      {"local", "l", {}, "project", true},
  };
  EXPECT_EQ(list_mcp_servers(paths()), expected);
  listed = cmd::get_mcps_cmd(paths());
  ASSERT_TRUE(listed);
  // Index 2 is zeta after sorting; the JSON form carries enabled instead of disabled and adds the
  // scope.
  EXPECT_EQ((*listed)[2], json::Json::parse(
                              R"({"name":"zeta","command":"z","args":["--a","b"],"scope":"global","enabled":false})"));
}

TEST_F(AgentFiles, SaveMcpServerRewritesSortedWithoutFinalLineFeed) {
  const auto file = project_dir() / "settings.local.json";
  // The old entry has extra keys and the file has unrelated keys and a trailing line feed, so the
  // check below shows what a save keeps and drops.
  write_text(file, "{\"zz\": 1, \"mcpServers\": {\"old\": {\"command\": \"o\", \"disabled\": true, \"cwd\": \"/x\"}},"
                   " \"aa\": {\"y\": 2, \"b\": [1, 2]}}\n");
  // The Project scope selects settings.local.json in the workspace's agent folder.
  ASSERT_TRUE(save_mcp_server(paths(), "old", "node", {"server.js"}, {}, Scope::Project));
  // Replaced whole (no disabled, no cwd), no env when none was given, every
  // object's keys sorted, two-space indent, no final line feed.
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"aa\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"y\": 2\n"
            "  },\n"
            "  \"mcpServers\": {\n"
            "    \"old\": {\n"
            "      \"args\": [\n"
            "        \"server.js\"\n"
            "      ],\n"
            "      \"command\": \"node\"\n"
            "    }\n"
            "  },\n"
            "  \"zz\": 1\n"
            "}");

  // A new global file and folder are created; env is written when given.
  auto saved = cmd::save_mcp_cmd(paths(), "db", "db-server", {}, {{"TOKEN", "t"}}, "global");
  // The string scope "global" selects config.json in the home's agent folder.
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, true);
  // Compared as parsed JSON, so only content matters here; empty args are still written as an
  // empty array.
  EXPECT_EQ(json::Json::parse(read_text(global_dir() / "config.json")),
            json::Json::parse(R"({"mcpServers":{"db":{"args":[],"command":"db-server","env":{"TOKEN":"t"}}}})"));
}

TEST_F(AgentFiles, DeleteMcpServer) {
  // Unlike a save, a delete needs the file to exist already.
  EXPECT_EQ(cmd::delete_mcp_cmd(paths(), "x", "global").error(), "Config file not found");
  // An unrecognised scope string gets the same missing-file error rather than a scope error of its
  // own.
  EXPECT_EQ(cmd::delete_mcp_cmd(paths(), "x", "anything-else").error(), "Config file not found");
  EXPECT_FALSE(fs::exists(global_dir()));  // the folder is not created by a delete

  write_text(global_dir() / "config.json", R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b"}}})");
  // Removing one entry leaves the other and rewrites the file in the sorted, indented form checked
  // below.
  ASSERT_TRUE(delete_mcp_server(paths(), "a", Scope::Global));
  // A name that is not present still succeeds, so repeating a delete is harmless.
  ASSERT_TRUE(delete_mcp_server(paths(), "missing", Scope::Global));
  EXPECT_EQ(read_text(global_dir() / "config.json"), "{\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"b\"\n    }\n  }\n}");
}

TEST_F(AgentFiles, FilesThatCannotBeReadBackAreRefusedAndLeftUntouched) {
  const auto settings = global_dir() / "settings.json";
  const auto mcp = global_dir() / "config.json";
  // Each content is something a strict reader refuses, so no write may go ahead from it.
  const std::vector<std::string> contents = {
      "{\"model\": \"opus\", // a comment\n}",  // not strict JSON
      "\xEF\xBB\xBF{\"a\": 1}",                 // byte-order mark
      "{\"a\": \"\xff\"}",                      // not UTF-8
      "[1, 2]",                                 // not an object
  };
  // Both files get the same content each round, so the setting write and the MCP save and delete
  // all meet it.
  for (const auto& content : contents) {
    write_text(settings, content);
    write_text(mcp, content);
    auto set = cmd::set_agent_setting(paths(), "model", "sonnet", "global");
    ASSERT_FALSE(set) << content;
    // The error begins with the settings file's path, whatever detail follows it.
    EXPECT_TRUE(set.error().starts_with("Cannot update " + settings.string())) << set.error();
    EXPECT_FALSE(save_mcp_server(paths(), "x", "x", {}, {}, Scope::Global));
    EXPECT_FALSE(delete_mcp_server(paths(), "x", Scope::Global));
    // Byte-for-byte equality shows that none of the refused writes touched either file.
    EXPECT_EQ(read_text(settings), content);
    EXPECT_EQ(read_text(mcp), content);
  }
  // Valid JSON whose mcpServers is not an object is refused as well, not replaced with an object.
  write_text(mcp, R"({"mcpServers": ["not", "an", "object"]})");
  EXPECT_FALSE(save_mcp_server(paths(), "x", "x", {}, {}, Scope::Global));
  EXPECT_EQ(read_text(mcp), R"({"mcpServers": ["not", "an", "object"]})");
  // Only the temporary files of successful writes ever existed: none is left.
  for (const auto& e : fs::directory_iterator(global_dir())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

TEST_F(AgentFiles, SetAgentSettingKeepsModeAndLinks) {
  const auto file = project_dir() / "settings.local.json";
  // Neither the file nor its folder exists yet; the first write creates both.
  ASSERT_TRUE(write_agent_setting(paths(), "skipPermissions", true, Scope::Project));
  // A JSON null is stored as a value; it does not remove the key.
  ASSERT_TRUE(write_agent_setting(paths(), "model", nullptr, Scope::Project));
  EXPECT_EQ(read_text(file), "{\n  \"model\": null,\n  \"skipPermissions\": true\n}");

  // A private settings file stays private after the rewrite.
  ::chmod(file.c_str(), 0600);
  // This rewrite must carry the 0600 mode set just before over to the new file.
  ASSERT_TRUE(write_agent_setting(paths(), "effortLevel", "high", Scope::Project));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A settings file linked from a dotfiles folder is rewritten where it lives.
  TempDir dotfiles;
  write_text(dotfiles / "settings.json", R"({"b": 1, "a": 2})");
  fs::create_directories(global_dir());
  // The global settings file becomes a link to the dotfiles copy.
  fs::create_symlink(dotfiles / "settings.json", global_dir() / "settings.json");
  // Keys come back sorted: a, b, then the new c, though b was written first.
  ASSERT_TRUE(write_agent_setting(paths(), "c", 3, Scope::Global));
  EXPECT_TRUE(fs::is_symlink(global_dir() / "settings.json"));
  EXPECT_EQ(read_text(dotfiles / "settings.json"), "{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": 3\n}");

  // A project file that is a link (it may have come with the repository) is
  // replaced; the file it pointed to stays as it was.
  write_text(dotfiles / "other.json", R"({"keep": true})");
  // Removed first because create_symlink fails when the path already exists.
  fs::remove(file);
  fs::create_symlink(dotfiles / "other.json", file);
  // The link is replaced by a regular file holding the linked content plus the new key.
  ASSERT_TRUE(write_agent_setting(paths(), "model", "opus", Scope::Project));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_text(dotfiles / "other.json"), R"({"keep": true})");
  // The kept key shows the old content was read through the link before the link was replaced.
  EXPECT_EQ(read_text(file), "{\n  \"keep\": true,\n  \"model\": \"opus\"\n}");
}

TEST_F(AgentFiles, ProjectScopeWithoutWorkspaceTouchesNothing) {
  const AgentPaths no_workspace{home_.home(), ""};
  // The same error comes from both a setting write and an MCP save.
  EXPECT_EQ(write_agent_setting(no_workspace, "a", 1, Scope::Project).error(), "No workspace folder is set");
  EXPECT_EQ(save_mcp_server(no_workspace, "a", "a", {}, {}, Scope::Project).error(), "No workspace folder is set");
  // A relative agent folder in the current directory is what an empty workspace would resolve to;
  // its absence shows nothing was created.
  EXPECT_FALSE(fs::exists(".claude"));
  // Reading does not fail without a workspace; the project settings are simply null.
  EXPECT_EQ(agent_settings_json(no_workspace)["projectSettings"], nullptr);
}

TEST_F(AgentFiles, AgentSettingsAreNullWhenMissingOrBroken) {
  // The same key appears twice with different values.
  write_text(global_dir() / "settings.json", R"({"model": "opus", "model": "haiku"})");
  // Unparseable JSON makes only that scope null, not the whole command an error.
  write_text(project_dir() / "settings.local.json", "{broken");
  auto settings = cmd::get_agent_settings_cmd(paths());
  ASSERT_TRUE(settings);
  // A repeated key: the last one wins, as the agent itself reads it.
  EXPECT_EQ(*settings, json::Json::parse(R"({"globalSettings": {"model": "haiku"}, "projectSettings": null})"));
  fs::remove(global_dir() / "settings.json");
  // A missing file also yields null.
  EXPECT_EQ((*cmd::get_agent_settings_cmd(paths()))["globalSettings"], nullptr);
}

TEST(Hooks, ParseTable) {
  struct Case {
    const char* settings;
    std::vector<HookInfo> expected;
  };
  // A string value is one command. An array keeps string items and objects with a non-empty string
  // command, and skips everything else. Events come out sorted by name; any other value, and a
  // non-object hooks or settings, yields nothing.
  const std::vector<Case> cases = {
      {R"({"hooks": {"Stop": "say done"}})", {{"Stop", "say done"}}},
      {R"({"hooks": {"Pre": [{"command": "a"}, "b", {"command": ""}, {"command": 3}, "", 7]}})",
       {{"Pre", "a"}, {"Pre", "b"}}},
      // Nested groups carry their commands one level deeper and yield nothing.
      {R"({"hooks": {"Post": [{"matcher": "x", "hooks": [{"type": "command", "command": "c"}]}]}})", {}},
      {R"({"hooks": {"B": "2", "A": "1", "C": {"command": "3"}}})", {{"A", "1"}, {"B", "2"}}},
      {R"({"hooks": ["x"]})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hooks(json::Json::parse(c.settings)), c.expected) << c.settings;
}

// Global hooks come before project hooks, and the same event in both files gives two entries.
TEST_F(AgentFiles, HooksOfBothFiles) {
  write_text(global_dir() / "settings.json", R"({"hooks": {"Stop": "g"}})");
  write_text(project_dir() / "settings.local.json", R"({"hooks": {"Stop": "p"}})");
  auto hooks = cmd::get_hooks_cmd(paths());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(*hooks, json::Json::parse(R"([{"event":"Stop","command":"g"},{"event":"Stop","command":"p"}])"));
}

TEST_F(AgentFiles, SkillsReadTheirFrontMatter) {
  // Without a leading --- line the name: line is ignored, and the folder name is used.
  write_text(project_dir() / "skills/plain/SKILL.md", "# Just text\nname: not front matter\n");
  // Values are trimmed of surrounding spaces.
  write_text(project_dir() / "skills/described/SKILL.md", "---\ndescription:  Does things  \n---\nbody\n");
  write_text(global_dir() / "skills/full/SKILL.md", "---\nname: Reviewer\ndescription: Reviews code\n---\n");
  write_text(global_dir() / "skills/empty-name/SKILL.md", "---\nname:   \ndescription:\ntitle: x\n---\n");
  // A folder without SKILL.md is not listed.
  fs::create_directories(global_dir() / "skills/no-skill-file");
  TempDir elsewhere;
  write_text(elsewhere / "SKILL.md", "---\nname: Linked\n---\n");
  // A linked skill folder is not listed either, so six folders give four skills.
  fs::create_directory_symlink(elsewhere.path(), global_dir() / "skills/linked");

  auto skills = list_all_skills(paths());
  // Project skills come first; listing order inside a folder is the file system's.
  ASSERT_EQ(skills.size(), 4u);
  EXPECT_EQ(skills[0].scope, "project");
  EXPECT_EQ(skills[1].scope, "project");
  // Looked up by name because the order within a folder is not fixed; a miss yields a default
  // SkillInfo, so the checks fail instead of reading past the end.
  auto by_name = [&](const std::string& name) {
    auto it = std::find_if(skills.begin(), skills.end(), [&](const SkillInfo& s) { return s.name == name; });
    return it == skills.end() ? SkillInfo{} : *it;
  };
  // With no front matter the description is empty and the folder name is the name.
  EXPECT_EQ(by_name("plain"), (SkillInfo{"plain", "", "project", (project_dir() / "skills/plain").string()}));
  EXPECT_EQ(by_name("described").description, "Does things");
  EXPECT_EQ(by_name("Reviewer"), (SkillInfo{"Reviewer", "Reviews code", "global", (global_dir() / "skills/full").string()}));
  // An empty name falls back to the folder name; the next line is not taken.
  EXPECT_EQ(by_name("empty-name").path, (global_dir() / "skills/empty-name").string());
  // An empty description stays empty rather than taking the title line that follows it.
  EXPECT_EQ(by_name("empty-name").description, "");
}

TEST_F(AgentFiles, MemoryFilesOfEveryProject) {
  const auto projects = global_dir() / "projects";
  // 2,148 bytes is reported below as sizeKb 2.
  write_text(projects / "-work-app/memory/notes.md", std::string(2048 + 100, 'x'));
  // Only files inside a project's memory folder are listed.
  write_text(projects / "-work-app/session.jsonl", "{}");
  // Subfolders of memory are not listed.
  fs::create_directories(projects / "-work-app/memory/sub");
  // A project without a memory folder adds nothing.
  fs::create_directories(projects / "-work-empty");
  TempDir elsewhere;
  write_text(elsewhere / "secret.md", "x");
  write_text(projects / "-work-linked/x.jsonl", "");
  // A memory folder that is a link is not followed, so secret.md does not appear.
  fs::create_directory_symlink(elsewhere.path(), projects / "-work-linked/memory");

  auto files = cmd::get_memory_files_cmd(paths());
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, json::Json::parse(R"([{"name":"notes.md","path":")" +
                                      (projects / "-work-app/memory/notes.md").string() +
                                      R"(","sizeKb":2,"project":"-work-app"}])"));
}

}  // namespace
}  // namespace korvanel::core
