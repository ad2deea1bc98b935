/*
 * Tests how agent CLIs are found and probed, with PATH narrowed to one temporary bin folder and a
 * private home. Scripts written into that folder stand in for the programs, and a credentials file
 * under the home's .claude folder supplies the plan.
 */
#include "integrations/agent_cli.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace korvanel::integrations {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::write_script;

class AgentCli : public ::testing::Test {
 protected:
  // PATH holds only bin_, so nothing installed on the machine can be detected.
  AgentCli() { env_.set("PATH", bin_.path().string()); }

  void fake_claude(const std::string& body) const { write_script(bin_.path(), "claude", "#!/bin/sh\n" + body); }
  void write_credentials(const std::string& text) const {
    const fs::path folder = home_.home() / ".claude";
    fs::create_directories(folder);
    std::ofstream(folder / ".credentials.json") << text;
  }

  korvanel::testing::IsolatedHome home_;
  korvanel::testing::TempDir bin_;
  korvanel::testing::ScopedEnv env_;
};

TEST_F(AgentCli, DetectionLooksProgramsUpOnPath) {
  // The answer names all three agents whether or not they are found.
  EXPECT_EQ(*detect_installed_agents_cmd(), nlohmann::json({{"claude", false}, {"codex", false}, {"gemini", false}}));
  EXPECT_TRUE(installed_agent_list().empty());

  write_script(bin_.path(), "gemini", "#!/bin/sh\n");
  fake_claude("");
  // Present but not executable: cannot be started, so not available.
  std::ofstream(bin_.path() / "codex") << "#!/bin/sh\n";
  // codex exists but lacks the execute permission, so it stays false; the list keeps only the
  // found names, in the order shown.
  EXPECT_EQ(*detect_installed_agents_cmd(), nlohmann::json({{"claude", true}, {"codex", false}, {"gemini", true}}));
  EXPECT_EQ(installed_agent_list(), (std::vector<std::string>{"claude", "gemini"}));
  // A path is not a program name.
  EXPECT_FALSE(is_cli_available((bin_.path() / "claude").string()));
  EXPECT_FALSE(is_cli_available(""));
}

TEST_F(AgentCli, AccountFromVersionRunAndCredentials) {
  struct Case {
    const char* what;
    std::optional<std::string> claude;  // script body; none: not installed
    std::optional<std::string> credentials;
    bool has_agent;
    std::string version;
    std::string plan;
  };
  const std::string creds = R"({"claudeAiOauth":{"accessToken":"sk-secret-token","subscriptionType":"max"}})";
  // The plan comes from the credentials even when the program is missing. A failing version run
  // gives no version although it printed one. Spaces and the newline around a version are trimmed.
  const Case cases[] = {
      {"installed", "printf '  2.0.14 (Claude Code)\\n'\n", creds, true, "2.0.14 (Claude Code)", "max"},
      {"missing program, plan still read", std::nullopt, creds, false, "", "max"},
      {"failing version run", "echo 2.0.14; exit 3\n", std::nullopt, false, "", ""},
      {"no oauth object", "echo 1.0\n", R"({"other":{"subscriptionType":"pro"}})", true, "1.0", ""},
      {"subscription type not a text", "echo 1.0\n", R"({"claudeAiOauth":{"subscriptionType":5}})", true, "1.0", ""},
      {"credentials not JSON", "echo 1.0\n", "{oops", true, "1.0", ""},
  };
  for (const auto& c : cases) {
    // Both files are removed first, so each case starts with no program and no credentials;
    // removing a missing file is not an error.
    fs::remove(bin_.path() / "claude");
    fs::remove(home_.home() / ".claude" / ".credentials.json");
    if (c.claude) fake_claude(*c.claude);
    if (c.credentials) write_credentials(*c.credentials);

    const auto info = probe_agent_account();
    EXPECT_EQ(info.has_agent, c.has_agent) << c.what;
    EXPECT_EQ(info.version, c.version) << c.what;
    EXPECT_EQ(info.plan, c.plan) << c.what;
    EXPECT_EQ(info.email, "") << c.what;
  }
}

TEST_F(AgentCli, AccountAnswerCarriesNoTokens) {
  fake_claude("echo 2.0.14\n");
  write_credentials(R"({"claudeAiOauth":{"accessToken":"sk-secret-token","refreshToken":"rt-secret","subscriptionType":"pro"}})");
  const auto answer = get_agent_account_cmd();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nlohmann::json({{"hasAgent", true}, {"version", "2.0.14"}, {"plan", "pro"}, {"email", ""}}));
  // The whole answer is searched, so no token text can appear under any key.
  EXPECT_EQ(answer->dump().find("secret"), std::string::npos);
}

TEST_F(AgentCli, UtilityScriptsRunWithUtf8Output) {
  env_.unset("LC_ALL");
  env_.unset("LC_CTYPE");
  env_.set("LANG", "C");
  // With LC_ALL and LC_CTYPE unset and LANG at C, the script sees LC_ALL set to C.UTF-8; its exit
  // code and each output stream come back separately.
  auto run = wait_for_child_output(utility_script_command("printf '%s' \"$LC_ALL\"; echo oops >&2; exit 4"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->stdout_text, "C.UTF-8");
  EXPECT_EQ(run->stderr_text, "oops\n");

  // A locale that already speaks UTF-8 is left as the user set it.
  env_.set("LANG", "de_DE.UTF-8");
  run = wait_for_child_output(utility_script_command("printf '%s|%s' \"$LC_ALL\" \"$LANG\""));
  ASSERT_TRUE(run) << run.error();
  // LC_ALL stays unset and LANG is passed on unchanged.
  EXPECT_EQ(run->stdout_text, "|de_DE.UTF-8");
}

}  // namespace
}  // namespace korvanel::integrations
