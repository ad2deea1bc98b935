/*
 * Tests the code that runs the Desktop MCP clients helper script under node and turns its output
 * into results or error texts. FakeNode leaves a shell script named node alone on PATH, so each
 * test decides the helper's exit code, output streams and JSON. It then checks the exact text that
 * list, install and remove each give. DesktopMcpLocation checks the order in which script paths
 * are tried and that the build copies the bundle beside the program. RealHelper runs the shipped
 * script with a real node against an isolated home, where it edits a copy of a Claude config
 * fixture.
 */
#include "mcp/desktop_mcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/test_env.hpp"

namespace korvanel::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's copy of mcp-dist/ beside the korvanel program.
const fs::path kBuiltDist = KORVANEL_TEST_MCP_DIST;

// Expected from every command whenever none of the candidate script paths exists.
const char* const kNoBundle = "Could not resolve packaged Desktop MCP clients bundle";

// An unreadable or missing file reads as an empty string, so comparisons fail on content instead
// of throwing.
std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

// A status the fake helper prints; `drop` leaves one key out.
std::string status_json(const std::string& drop = "") {
  // ordered_json keeps the keys in the order written here, twelve of them. Erasing one gives a
  // payload that lacks a required field.
  nlohmann::ordered_json status = {
      {"id", "claude"},          {"label", "Claude Code"},      {"configPath", "/h/.claude.json"},
      {"configExists", true},    {"entryPresent", true},        {"detected", true},
      {"providerInstalled", true}, {"command", "/usr/bin/node"}, {"args", {"/d/server.mjs"}},
      {"launcherPath", "/d/server.mjs"}, {"recommendedAction", "ready"}, {"notes", "Registered."},
  };
  if (!drop.empty()) status.erase(drop);
  return status.dump();
}

// A PATH holding only a fake `node` (a shell script), and a helper script
// file for it to be handed.
class FakeNode : public ::testing::Test {
 protected:
  // PATH holds only the fake bin folder, so node is the only program found there, or none until
  // node() writes it.
  void SetUp() override {
    env_.set("PATH", (dir_.path() / "bin").string());
    fs::create_directories(dir_.path() / "bin");
    script_ = dir_.path() / "mcp-dist" / std::string(kHelperScriptName);
    fs::create_directories(script_.parent_path());
    std::ofstream(script_) << "// stands in for the helper\n";
    // The first candidate never exists, so a passing run shows the search moves on to the second
    // path instead of stopping.
    setup_.candidates = {dir_.path() / "missing" / std::string(kHelperScriptName), script_};
    setup_.config_directory = dir_.path() / "config";
  }
  // Rewrites the fake node on each call, so one test can change the helper's behaviour between
  // runs.
  void node(const std::string& body) { testing::write_script(dir_.path() / "bin", "node", "#!/bin/sh\n" + body + "\n"); }

  testing::IsolatedHome home_;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  fs::path script_;
  DesktopMcpHelperSetup setup_;
};

using Command = std::function<Result<nlohmann::json>(const DesktopMcpHelperSetup&)>;
// Each failure case below goes through all three commands, and each must report the same text;
// install and remove always target claude.
const std::vector<std::pair<std::string, Command>> kCommands = {
    {"list", [](const DesktopMcpHelperSetup& s) { return get_desktop_mcp_targets_cmd(s); }},
    {"install", [](const DesktopMcpHelperSetup& s) { return install_desktop_mcp_target_cmd("claude", s); }},
    {"remove", [](const DesktopMcpHelperSetup& s) { return remove_desktop_mcp_target_cmd("claude", s); }},
};

TEST_F(FakeNode, EveryFailureOfTheRunIsItsOwnText) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // A self-kill by signal leaves no exit code, which reads as "unknown". A reason on standard
  // error that is blank after trimming, or not UTF-8, falls back to the status text. A non-empty
  // reason wins over the exit code, and the '[]' on standard output is then ignored. In the UTF-8
  // case, byte 1 is the 0xE2 lead byte, whose sequence the closing bracket cuts short.
  const std::vector<Case> cases = {
      {"exit code without a reason", "exit 2", "Desktop MCP clients helper failed with status 2"},
      {"reason on standard error, trimmed", "printf '  \\n boom: the file is broken \\n' >&2; printf '[]'; exit 1",
       "boom: the file is broken"},
      {"ended by a signal", "kill -9 $$", "Desktop MCP clients helper failed with status unknown"},
      {"standard error that is not UTF-8 counts as empty", "printf 'bad \\377' >&2; exit 3",
       "Desktop MCP clients helper failed with status 3"},
      {"standard output that is not UTF-8", "printf '[\\342\\202]'",
       "Desktop MCP clients helper returned invalid UTF-8: invalid UTF-8 sequence at byte 1"},
      {"output that is not JSON", "printf '  not json \\n'", "Desktop MCP clients helper produced invalid JSON: ",
       true},
      {"a repeated key is not a JSON document we accept", "printf '{\"a\":1,\"a\":2}'",
       "Desktop MCP clients helper produced invalid JSON: ", true},
  };
  for (const auto& c : cases) {
    node(c.body);
    for (const auto& [name, command] : kCommands) {
      auto r = command(setup_);
      ASSERT_FALSE(r) << c.name << " / " << name;
      // Parser messages can vary, so only the fixed prefix is compared.
      if (c.prefix) EXPECT_TRUE(r.error().starts_with(c.expected)) << c.name << ": " << r.error();
      else EXPECT_EQ(r.error(), c.expected) << c.name << " / " << name;
    }
  }
  // Calling the runner directly shows the error ends with the helper's output, trimmed of spaces
  // and newline, in parentheses.
  node("printf '  not json \\n'");
  auto r = run_desktop_mcp_helper({"list"}, setup_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(" (not json)")) << r.error();
}

TEST_F(FakeNode, AHelperThatHangsIsStoppedAndReportedWithoutACode) {
  node("while :; do :; done");
  // The busy loop never ends by itself, so only the 300 ms limit stops it. A stopped helper has no
  // exit code and gets the same "unknown" text as one killed by a signal.
  setup_.timeout = 300ms;
  auto r = run_desktop_mcp_helper({"list"}, setup_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Desktop MCP clients helper failed with status unknown");
}

TEST_F(FakeNode, PayloadsThatAreNotTheRecordAreRefusedByEachCommand) {
  // An object where list wants an array is refused. The error names the command, and for list also
  // gives the element's index as `[0]`.
  node("printf '{\"id\": \"claude\"}'");
  auto list = get_desktop_mcp_targets_cmd(setup_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Invalid Desktop MCP targets payload: invalid type: a map, expected a sequence");

  // printf '%s' prints the JSON as one literal argument, so any % or backslash in it is not read
  // as a format.
  node("printf '%s' '[" + status_json("notes") + "]'");
  list = get_desktop_mcp_targets_cmd(setup_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Invalid Desktop MCP targets payload: missing field `notes` at `[0]`");

  node("printf '%s' '" + status_json("notes") + "'");
  auto installed = install_desktop_mcp_target_cmd("claude", setup_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Invalid Desktop MCP install payload: missing field `notes`");
  auto removed = remove_desktop_mcp_target_cmd("claude", setup_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Invalid Desktop MCP remove payload: missing field `notes`");

  // A valid array is still refused by install, which takes a single status object.
  node("printf '%s' '[" + status_json() + "]'");
  installed = install_desktop_mcp_target_cmd("claude", setup_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Invalid Desktop MCP install payload: invalid type: a sequence, expected struct "
                               "DesktopMcpClientStatus");
}

TEST_F(FakeNode, HandsTheHelperItsActionAsSeparateArgumentsAndTheConfigurationFolder) {
  const fs::path seen = dir_.path() / "seen.txt";
  // The fake node writes each of its arguments on its own line, then the KORVANEL_CONFIG_DIR
  // value, and answers a full status.
  node("printf '%s\\n' \"$@\" \"$KORVANEL_CONFIG_DIR\" > '" + seen.string() + "'\nprintf '%s' '" + status_json() +
       "'");
  // A name with a space, a semicolon and $(...) arrives as one unchanged argument, so nothing on
  // the way splits or expands it.
  auto r = install_desktop_mcp_target_cmd("a b;$(c)", setup_);
  ASSERT_TRUE(r) << r.error();
  // The script argument is the second candidate, the first one that exists, followed by the action
  // and then the target.
  EXPECT_EQ(read_text(seen), script_.string() + "\ninstall\na b;$(c)\n" + setup_.config_directory.string() + "\n");
  EXPECT_EQ((*r)["configPath"], "/h/.claude.json");
  EXPECT_EQ((*r)["args"], nlohmann::json::array({"/d/server.mjs"}));
  // All twelve keys of status_json reach the caller of the _cmd form.
  EXPECT_EQ(r->size(), 12u);

  // The form without _cmd answers a typed status, so fields are read as members rather than JSON
  // keys.
  auto status = remove_desktop_mcp_target("claude", setup_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(read_text(seen), script_.string() + "\nremove\nclaude\n" + setup_.config_directory.string() + "\n");
  EXPECT_TRUE(status->entry_present);
  EXPECT_EQ(status->recommended_action, "ready");
}

TEST_F(FakeNode, WithoutAnyCandidateEveryCommandSaysTheBundleIsMissing) {
  node("exit 0");
  // Only a path that doesn't exist is offered, so even a node that would succeed is never run.
  setup_.candidates = {dir_.path() / "nowhere" / std::string(kHelperScriptName)};
  for (const auto& [name, command] : kCommands) {
    auto r = command(setup_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), kNoBundle) << name;
  }
  // With no candidates at all, the direct runner gives the same text.
  setup_.candidates.clear();
  EXPECT_EQ(run_desktop_mcp_helper({"list"}, setup_).error(), kNoBundle);
}

TEST_F(FakeNode, WithoutNodeTheErrorNamesTheScriptWithForwardSlashes) {
  // No node on PATH at all; a folder name with a backslash shows the rewrite.
  const fs::path odd = dir_.path() / "odd\\folder" / std::string(kHelperScriptName);
  fs::create_directories(odd.parent_path());
  std::ofstream(odd) << "\n";
  setup_.candidates = {odd};
  std::string shown = odd.string();
  // Turns every backslash in the path into a forward slash, as the expected error text shows the
  // path.
  std::ranges::replace(shown, '\\', '/');
  for (const auto& [name, command] : kCommands) {
    auto r = command(setup_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Failed to launch Desktop MCP clients helper " + shown + ": Program not found: node") << name;
  }
}

TEST(DesktopMcpLocation, CandidatesBesideTheProgramThenTheSourceFolder) {
  // For a known program path there are two candidates in its folder, mcp-dist and then
  // resources/mcp-dist, followed by the source tree's mcp-dist.
  const auto candidates = desktop_mcp_script_candidates("/opt/korvanel/korvanel");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], fs::path("/opt/korvanel/mcp-dist/korvanel-desktop-mcp-clients.mjs"));
  EXPECT_EQ(candidates[1], fs::path("/opt/korvanel/resources/mcp-dist/korvanel-desktop-mcp-clients.mjs"));
  EXPECT_EQ(candidates[2], testing::source_dir() / "mcp-dist" / "korvanel-desktop-mcp-clients.mjs");
  // An unknown executable leaves only the source folder.
  EXPECT_EQ(desktop_mcp_script_candidates({}), std::vector<fs::path>{candidates[2]});

  testing::TempDir dir;
  const std::vector<fs::path> tried = {dir / "a.mjs", dir / "b.mjs", dir / "c.mjs"};
  // None of the three files exists yet, so the search answers nullopt.
  EXPECT_EQ(find_desktop_mcp_target(tried), std::nullopt);
  std::ofstream(dir / "c.mjs") << "\n";
  // c.mjs is created first, yet b.mjs is the answer: the search follows list order, not creation
  // order.
  std::ofstream(dir / "b.mjs") << "\n";
  EXPECT_EQ(find_desktop_mcp_target(tried), dir / "b.mjs");
}

TEST(DesktopMcpLocation, TheBuildPutsTheBundleBesideTheProgram) {
  // The clients helper, the server script it registers and three library files must all be copied
  // into the build's mcp-dist.
  for (const char* name : {"korvanel-desktop-mcp-clients.mjs", "korvanel-desktop-mcp-server.mjs", "lib/json-edit.mjs",
                           "lib/toml-edit.mjs", "lib/bridge.mjs"}) {
    EXPECT_TRUE(fs::is_regular_file(kBuiltDist / name)) << name;
  }
  // A program path beside the built mcp-dist makes the built clients script the first candidate
  // that exists.
  const auto candidates = desktop_mcp_script_candidates(kBuiltDist.parent_path() / "korvanel");
  EXPECT_EQ(find_desktop_mcp_target(candidates), kBuiltDist / "korvanel-desktop-mcp-clients.mjs");
}

// The real helper, as shipped beside the program, on a home of its own.
class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("node")) KORVANEL_SKIP_OR_FAIL("node is not on PATH");
    // The candidates come from the program's would-be path beside the built bundle, as in a
    // packaged install.
    setup_.candidates = desktop_mcp_script_candidates(kBuiltDist.parent_path() / "korvanel");
    setup_.config_directory = config_.path();
  }
  fs::path claude_file() const { return home_.home() / ".claude.json"; }

  testing::IsolatedHome home_;
  testing::TempDir config_;
  DesktopMcpHelperSetup setup_;
};

TEST_F(RealHelper, ListsTheClientsWithTheServerBesideTheProgram) {
  auto targets = list_desktop_mcp_targets(setup_);
  ASSERT_TRUE(targets) << targets.error();
  std::vector<std::string> ids;
  for (const auto& t : *targets) ids.push_back(t.id);
  // The real helper lists these five clients in this order, with claude first and vscode last.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "cursor", "vscode"}));
  const auto& claude = targets->front();
  // The isolated home has no .claude.json yet, so both the file and the entry are reported
  // missing.
  EXPECT_EQ(claude.config_path, claude_file().string());
  EXPECT_FALSE(claude.config_exists);
  EXPECT_FALSE(claude.entry_present);
  EXPECT_EQ(claude.launcher_path, (kBuiltDist / "korvanel-desktop-mcp-server.mjs").string());
  // The registered arguments run the server script with --config-dir set to this test's
  // configuration folder.
  EXPECT_EQ(claude.args, (std::vector<std::string>{claude.launcher_path, "--config-dir", config_.path().string()}));
  EXPECT_EQ(targets->back().config_path, (home_.home() / ".config/Code/User/mcp.json").string());
}

TEST_F(RealHelper, InstallsAndRemovesOnlyOurEntry) {
  const auto fixture = read_text(testing::source_dir() / "tests/mcp/fixtures/claude.json");
  ASSERT_FALSE(fixture.empty());
  // The fixture already has a filesystem server entry. Install must add a korvanel entry beside
  // it, and remove must restore the file byte for byte.
  ASSERT_TRUE(write_file_atomic(claude_file(), fixture));

  auto installed = install_desktop_mcp_target_cmd("claude", setup_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["entryPresent"], true);
  auto written = nlohmann::json::parse(read_text(claude_file()));
  EXPECT_EQ(written["mcpServers"]["korvanel"]["command"], (*installed)["command"]);
  EXPECT_EQ(written["mcpServers"]["korvanel"]["args"], (*installed)["args"]);
  EXPECT_TRUE(written["mcpServers"].contains("filesystem"));

  auto removed = remove_desktop_mcp_target("claude", setup_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->entry_present);
  // Exact equality with the fixture shows that remove takes out only the korvanel entry and leaves
  // the formatting unchanged.
  EXPECT_EQ(read_text(claude_file()), fixture);
}

TEST_F(RealHelper, TheHelpersRefusalsReachTheCallerAsTheirText) {
  // An unknown id is refused, and the refusal lists the known ids in the same order as the list
  // command.
  auto unknown = install_desktop_mcp_target("emacs", setup_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown Desktop MCP client \"emacs\"; known clients: claude, codex, gemini, cursor, vscode");

  // Truncated JSON: the helper must refuse to edit it and leave the file as it was.
  const std::string broken = "{\"mcpServers\": {";
  ASSERT_TRUE(write_file_atomic(claude_file(), broken));
  auto refused = install_desktop_mcp_target("claude", setup_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Cannot change " + claude_file().string() + ": ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("The file was left untouched.")) << refused.error();
  EXPECT_EQ(read_text(claude_file()), broken);
}

}  // namespace
}  // namespace korvanel::mcp
