/*
 * Checks the host commands against fake programs: PATH holds only a temporary folder of shell
 * scripts that append what they receive to a record file. The commands start programs without
 * waiting for them, so the tests poll the record until enough lines appear. Covered are the host
 * facts, desktop notifications through notify-send or powershell.exe, starting a window for
 * another workspace, and PinnedWorkspaceLauncher, which opens pinned workspaces only on its first
 * call and not at all inside a workspace copy.
 */
#include "settings/host_commands.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "support/test_env.hpp"

namespace korvanel::settings {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::write_script;

// Lines a fake program wrote, waiting for `count` of them to appear: the
// commands start programs without waiting for them.
std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t count) {
  // Up to 200 tries 25 ms apart, about 5 s in all; the last read is returned even if short, so the
  // caller's comparison fails with the partial list instead of hanging.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The file is read again from its start on every try, so earlier lines must not be kept.
    lines.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return lines;
}

class HostCommands : public ::testing::Test {
 protected:
  HostCommands() {
    // Only the fake programs can be found; with none written, as in
    // NotificationWithoutAnyProgramIsNoError, no helper exists at all.
    env_.set("PATH", bin_.path().string());
    env_.unset(config::kWorkspaceVariable);
  }
  fs::path record() const { return bin_.path() / "record.txt"; }
  // A program that writes each of its arguments on a line of the record.
  void fake_recorder(const std::string& name) const {
    // One printf per argument keeps an argument with spaces or shell characters on a single line,
    // and >> lets several runs add to the same record.
    write_script(bin_.path(), name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                        record().string() + "'\n");
  }
  // Our own program's stand-in: records the workspace it was started for
  // and how many arguments it got.
  fs::path fake_program() const {
    // The workspace arrives through the environment and $# counts the arguments, so
    // "/work/second|0" means one start for that workspace with no arguments.
    return write_script(bin_.path(), "korvanel-copy", "#!/bin/sh\nprintf '%s|%s\\n' \"$KORVANEL_WORKSPACE\" \"$#\" >> '" +
                                                          record().string() + "'\n");
  }

  korvanel::testing::IsolatedHome home_;
  korvanel::testing::TempDir bin_;
  korvanel::testing::ScopedEnv env_;
};

TEST_F(HostCommands, HostFacts) {
  EXPECT_EQ(*get_host_os_cmd(), "linux");
  EXPECT_EQ(*get_home_dir(), home_.home().string());
  char name[256] = {};
  // The buffer is zero-filled and gethostname gets one byte less, so the name always ends in a
  // zero.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(*get_local_hostname_cmd(), std::string(name));

  // A home folder whose name is not valid UTF-8 still answers as text.
  env_.set("HOME", "/home/caf\xE9");
  // The invalid byte comes back as the UTF-8 replacement character instead of making the answer
  // fail.
  EXPECT_EQ(*get_home_dir(), "/home/caf\xEF\xBF\xBD");
}

// The title starts with '-' and holds a command substitution: coming after "--" it cannot be read
// as an option, and the missing marker shows that no shell expanded it.
TEST_F(HostCommands, NotificationTextsTravelAsArguments) {
  fake_recorder("notify-send");
  const fs::path marker = bin_.path() / "pwned";
  const std::string title = "-It's $(printf x > '" + marker.string() + "') done";
  const std::string body = "panel `id` has finished; rm -rf ~";
  EXPECT_EQ(*send_notification(title, body), nullptr);
  const auto args = wait_for_lines(record(), 4);
  EXPECT_EQ(args, (std::vector<std::string>{"--expire-time=5000", "--", title, body}));
  EXPECT_FALSE(fs::exists(marker));
}

// Both texts go into one PowerShell script inside single quotes. Each single quote, and each of
// the multi-byte sequences in the title, appears twice, so the body's "'; Remove-Item" stays text.
TEST_F(HostCommands, NotificationThroughPowerShellDoublesQuotes) {
  fake_recorder("powershell.exe");
  EXPECT_EQ(*send_notification("Bob's \xE2\x80\x98panel\xE2\x80\x99", "done'; Remove-Item C:\\ #"), nullptr);
  const auto args = wait_for_lines(record(), 4);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-WindowStyle");
  EXPECT_EQ(args[1], "Hidden");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_NE(args[3].find("$n.BalloonTipTitle = 'Bob''s \xE2\x80\x98\xE2\x80\x98panel\xE2\x80\x99\xE2\x80\x99';"),
            std::string::npos)
      << args[3];
  EXPECT_NE(args[3].find("$n.BalloonTipText = 'done''; Remove-Item C:\\ #';"), std::string::npos) << args[3];
  // The balloon is shown for 5000 ms and the script sleeps 6 s before disposing of it, so it
  // outlives the display.
  EXPECT_NE(args[3].find("$n.ShowBalloonTip(5000); Start-Sleep -Seconds 6; $n.Dispose()"), std::string::npos);
}

TEST_F(HostCommands, NotificationWithoutAnyProgramIsNoError) {
  EXPECT_EQ(*send_notification("t", "b"), nullptr);
}

// The program path comes from the given function. A path that does not exist and an empty path
// fail with different messages.
TEST_F(HostCommands, WorkspaceWindowStartsACopyWithItsWorkspace) {
  const fs::path program = fake_program();
  ASSERT_TRUE(start_workspace_window("/work/second", [&] { return program; }));
  EXPECT_EQ(wait_for_lines(record(), 1), (std::vector<std::string>{"/work/second|0"}));

  auto missing = start_workspace_window("/w", [&] { return bin_.path() / "gone"; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to launch new window: ")) << missing.error();
  auto unknown = start_workspace_window("/w", [] { return fs::path(); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Failed to determine the program's own path");
}

// The current workspace "/work/main" and the empty entry are skipped. The starts run concurrently,
// so the lines are sorted before comparing.
TEST_F(HostCommands, PinnedWorkspacesOpenOncePerProcess) {
  const fs::path program = fake_program();
  PinnedWorkspaceLauncher launcher([&] { return program; });
  auto first = launcher.launch({"/work/main", "/work/a", "", "/work/b"}, "/work/main");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto lines = wait_for_lines(record(), 2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"/work/a|0", "/work/b|0"}));

  // A reload of the page asks again: nothing more is opened.
  auto second = launcher.launch({"/work/a", "/work/b"}, "/work/main");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Gives a stray second start time to write before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(wait_for_lines(record(), 2).size(), 2u);
}

// With the workspace variable set, launch answers false and starts nothing. With it unset, an
// empty list answers true, and the record file is never even created.
TEST_F(HostCommands, PinnedWorkspacesInACopyDoNothing) {
  const fs::path program = fake_program();
  env_.set(config::kWorkspaceVariable, "/work/a");
  PinnedWorkspaceLauncher launcher([&] { return program; });
  auto answer = launcher.launch({"/work/b"}, "/work/a");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);

  env_.unset(config::kWorkspaceVariable);
  PinnedWorkspaceLauncher nothing_pinned([&] { return program; });
  auto empty = nothing_pinned.launch({}, "/work/a");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record()));

  PinnedWorkspaceLauncher no_path([] { return fs::path(); });
  // The missing own path is reported even though nothing has been launched yet by this launcher.
  EXPECT_EQ(no_path.launch({"/work/b"}, "/work/a").error(), "Failed to determine the program's own path");
}

}  // namespace
}  // namespace korvanel::settings
