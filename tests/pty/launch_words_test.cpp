/*
 * Checks how a command line becomes a terminal's name, its agent session id, and the argv and
 * environment of the shell that runs it. The name is the first word, or "Terminal" when the line
 * is blank. The session id is the value after the last --resume, or after codex's resume, with one
 * layer of quotes removed. It is absent when that value is missing, empty or another flag.
 */
#include <gtest/gtest.h>

#include "pty/launch.hpp"
#include "support/test_env.hpp"

namespace korvanel::pty {
namespace {

TEST(TerminalLaunch, NameAndSessionIdOfACommandLine) {
  struct Case {
    const char* command;
    const char* name;
    std::optional<std::string> session_id;
  };
  const std::vector<Case> cases = {
      {"", "Terminal", std::nullopt},
      {"   \t ", "Terminal", std::nullopt},
      {"claude --dangerously-skip-permissions --resume '0f1e'", "claude", "0f1e"},
      {"claude --resume 'abc'", "claude", "abc"},
      {"codex resume abc", "codex", "abc"},
      {"claude --resume \"'x1'\"", "claude", "'x1'"},
      {"claude --resume --model x", "claude", std::nullopt},
      {"claude --resume --model x --resume y", "claude", "y"},
      {"resume abc", "resume", std::nullopt},
      {"claude --resume", "claude", std::nullopt},
      {"claude --resume ''", "claude", std::nullopt},
      {"  gemini\t--yolo", "gemini", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(terminal_name(c.command), c.name);
    EXPECT_EQ(session_id_of_command(c.command), c.session_id);
  }
}

TEST(TerminalLaunch, ShellCommandRunsTheLineThenStaysInteractive) {
  testing::ScopedEnv env;
  env.set("SHELL", "/bin/bash");
  const auto plain = shell_pty_command("");
  EXPECT_EQ(plain.argv, std::vector<std::string>{"/bin/bash"});

  // The "\n" before exec keeps the trailing "# note" from swallowing it, so the terminal stays in
  // an interactive shell after the command ends.
  const auto agent = shell_pty_command("claude --resume 'x' # note");
  ASSERT_EQ(agent.argv.size(), 4u);
  EXPECT_EQ(agent.argv[1], "-i");
  EXPECT_EQ(agent.argv[2], "-c");
  EXPECT_EQ(agent.argv[3], "claude --resume 'x' # note\nexec '/bin/bash'");
  EXPECT_EQ(agent.env.at("TERM"), "xterm-256color");
  EXPECT_EQ(agent.env.at("PYTHONIOENCODING"), "utf-8");
  EXPECT_EQ(agent.env.at("CLAUDECODE"), "");

  // A SHELL that does not exist falls back to /bin/bash.
  env.set("SHELL", "/nonexistent/shell");
  EXPECT_EQ(shell_pty_command("").argv.front(), "/bin/bash");
}

}  // namespace
}  // namespace korvanel::pty
