// The pseudo-terminal backend on real pseudo terminals.
#include "os/pty.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "support/test_env.hpp"

namespace korvanel::os {
namespace {

using namespace std::chrono_literals;

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int probe = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) KORVANEL_SKIP_OR_FAIL("no pseudo terminals on this machine (/dev/ptmx)");
    ::close(probe);
  }

  static PtyCommand sh(const std::string& script) {
    PtyCommand command = new_pty_command("/bin/sh");
    const std::vector<std::string> args = {"-c", script};
    add_pty_command_args(command, args);
    return command;
  }

  // Everything the terminal shows until its output ends (or 10 s pass).
  static std::string read_to_end(PtyMaster& master) {
    std::string out;
    std::array<char, 4096> buffer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = master.read_some(buffer);
      if (r.ended) break;
      if (r.bytes == 0) {
        master.wait(false);
        continue;
      }
      out.append(buffer.data(), r.bytes);
    }
    return out;
  }
};

TEST_F(PtyTest, ProgramRunsInItsOwnSessionWithOnlyTheTerminalOpen) {
  testing::TempDir folder;
  PtyCommand command = sh("echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; stty size; ls /proc/self/fd | tr '\\n' ' '");
  set_pty_command_cwd(command, folder.path().string());
  auto session = start_on_pty(command, {30, 100});
  ASSERT_TRUE(session.has_value()) << session.error();
  const std::string shown = read_to_end(*session->master);
  const std::string pid = std::to_string(session->child->pid());
  EXPECT_NE(shown.find("sid=" + pid + " pid=" + pid), std::string::npos) << shown;
  EXPECT_NE(shown.find("30 100"), std::string::npos) << shown;
  // 0, 1 and 2 are the terminal; 3 is the folder `ls` reads. Nothing of ours
  // (the master, the exec-error pipe, the wake-up descriptor) leaked in.
  EXPECT_NE(shown.find("0 1 2 3 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("0 1 2 3 4"), std::string::npos) << shown;
  const auto exit = session->child->wait_for(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, std::optional<std::uint32_t>(0));
}

TEST_F(PtyTest, StartFailuresAreReportedBeforeAnythingRuns) {
  struct Case {
    PtyCommand command;
    std::string reason;
  };
  PtyCommand bad_folder = sh("true");
  set_pty_command_cwd(bad_folder, "/nonexistent/folder");
  std::vector<Case> cases;
  cases.push_back({bad_folder, "Failed to start the terminal in /nonexistent/folder: No such file or directory"});
  cases.push_back(
      {new_pty_command("/nonexistent/program"), "Failed to start /nonexistent/program: No such file or directory"});
  cases.push_back({new_pty_command("no-such-program-here"), "Failed to start no-such-program-here: program not found"});
  testing::TempDir folder;
  const auto not_executable = folder / "plain-file";
  {
    std::FILE* f = std::fopen(not_executable.c_str(), "w");
    std::fclose(f);
  }
  cases.push_back(
      {new_pty_command(not_executable.string()), "Failed to start " + not_executable.string() + ": Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto session = start_on_pty(c.command, {});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.reason);
  }
}

TEST_F(PtyTest, ExitCodesAndSignals) {
  auto exits = start_on_pty(sh("exit 7"), {});
  ASSERT_TRUE(exits.has_value());
  read_to_end(*exits->master);
  EXPECT_EQ(exits->child->wait_for(5s)->code, std::optional<std::uint32_t>(7));
  // Asked again, the kept code answers.
  EXPECT_EQ(exits->child->try_wait()->code, std::optional<std::uint32_t>(7));

  auto killed = start_on_pty(sh("kill -TERM $$"), {});
  ASSERT_TRUE(killed.has_value());
  read_to_end(*killed->master);
  EXPECT_EQ(killed->child->wait_for(5s)->code, std::optional<std::uint32_t>(128 + 15));
}

TEST_F(PtyTest, EndingASessionReachesEveryProcessGroup) {
  // A job that ignores the hang-up, in a process group of its own, and one
  // in the leader's group: the hang-up ends one, the kill after the grace
  // the other, and nothing of the session is left.
  auto session = start_on_pty(sh("set -m; (trap '' HUP; exec sleep 1000) & sleep 1000 & wait"), {});
  ASSERT_TRUE(session.has_value()) << session.error();
  const pid_t sid = session->child->pid();
  for (int i = 0; i < 500 && live_session_members(sid).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(live_session_members(sid).size(), 3u);

  const auto started = std::chrono::steady_clock::now();
  end_pty_session(*session->child, session->master->foreground_group(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(live_session_members(sid).empty());
  EXPECT_TRUE(session->child->reaped());
}

TEST_F(PtyTest, EndingAQuietSessionDoesNotWaitForTheGrace) {
  auto session = start_on_pty(sh("sleep 1000"), {});
  ASSERT_TRUE(session.has_value());
  for (int i = 0; i < 500 && live_session_members(session->child->pid()).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  const auto started = std::chrono::steady_clock::now();
  end_pty_session(*session->child, session->master->foreground_group(), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(session->child->reaped());
}

TEST_F(PtyTest, InputThatDoesNotFitWaitsInsteadOfBlocking) {
  // Raw mode and nobody reading: the terminal takes a little, then no more.
  auto session = start_on_pty(sh("stty raw -echo; sleep 1000"), {});
  ASSERT_TRUE(session.has_value());
  std::this_thread::sleep_for(200ms);
  const std::string block(1u << 16, 'z');
  std::size_t taken = 0;
  for (int i = 0; i < 64; ++i) {
    auto n = session->master->write_some(block);
    ASSERT_TRUE(n.has_value()) << n.error();
    taken += *n;
    if (*n == 0) break;
  }
  EXPECT_LT(taken, 64u * block.size());
  end_pty_session(*session->child, std::nullopt, 100ms);
}

TEST(PosixQuote, QuotesForTheShell) {
  EXPECT_EQ(posix_quote("/bin/bash"), "'/bin/bash'");
  EXPECT_EQ(posix_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(posix_quote(""), "''");
}

}  // namespace
}  // namespace korvanel::os
