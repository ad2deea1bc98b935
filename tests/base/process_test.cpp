/*
 * Runs real programs through run_process and checks what ProcessOptions controls: argument passing
 * without a shell, feeding stdin, setting and removing environment variables, the working folder,
 * start errors, the timeout that kills the child's process group, and finding a program on a given
 * search path. Each test fills an options value, runs it to completion, and reads the exit code,
 * captured output or timed_out flag from the result. One test checks that
 * lower_this_thread_priority affects only the children started from that thread.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_env.hpp"

namespace korvanel {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"};
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "out");
  EXPECT_EQ(r->stderr_text, "err");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  ProcessOptions o;
  // printf reuses its format for each remaining argument, so every argument appears as written,
  // followed by a bar.
  o.argv = {"printf", "%s|", "a b", "$(echo no)", ";rm -rf x"};
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "a b|$(echo no)|;rm -rf x|");
}

TEST(Process, StdinClosedByDefaultAndFedWhenGiven) {
  ProcessOptions o;
  o.argv = {"cat"};
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "");
  // 200,000 bytes is more than a pipe commonly buffers, so the call can only finish if writing
  // stdin and reading stdout go on together.
  o.stdin_data = std::string(200000, 'x');
  r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), 200000u);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {"sh", "-c", "pwd; echo \"$KV_SET-${HOME:-unset}\""};
  o.cwd = dir.path();
  o.env["KV_SET"] = "yes";
  // A null value removes the variable, so ${HOME:-unset} expands to the fallback.
  o.env["HOME"] = std::nullopt;
  auto r = run_process(o);
  ASSERT_TRUE(r);
  // The expected folder is canonical, with symbolic links in the temporary path resolved.
  EXPECT_EQ(r->stdout_text, std::filesystem::canonical(dir.path()).string() + "\nyes-unset\n");
}

// Housekeeping threads run at a low priority, and so does what they
// start; the rest of the program keeps its own.
TEST(Process, ALoweredThreadStartsItsProgramsAtALowPriority) {
  const auto nice_of_child = [] {
    ProcessOptions options;
    // Field 19 of /proc/self/stat is the nice value. cut reads its own, which it inherits from the
    // shell run_process starts.
    options.argv = {"sh", "-c", "cut -d' ' -f19 /proc/self/stat"};
    auto result = run_process(options);
    return result && result->success() ? result->stdout_text : std::string("failed");
  };
  const std::string before = nice_of_child();
  std::string lowered;
  std::thread([&] {
    lower_this_thread_priority();
    lowered = nice_of_child();
  }).join();
  // A lowered thread's child reports nice 10, while the original thread's children keep a value
  // that must differ from 10.
  EXPECT_EQ(lowered, "10\n");
  EXPECT_EQ(nice_of_child(), before) << "the calling thread keeps its priority";
  EXPECT_NE(before, "10\n");
}

TEST(Process, StartFailuresAreErrors) {
  ProcessOptions o;
  o.argv = {"korvanel-no-such-program"};
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not found"), std::string::npos);
  o.argv = {"true"};
  o.cwd = "/nonexistent/folder";
  r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/folder"), std::string::npos);
}

TEST(Process, TimeoutKillsTheWholeGroupAndReaps) {
  testing::TempDir dir;
  const auto pidfile = dir / "child.pid";
  ProcessOptions o;
  // The grandchild holds the pipe open; the timeout must still end the call.
  o.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"};
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // Finishing far below the 30-second sleep shows the call ended at the timeout, even though the
  // grandchild holds the pipe open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with its group; give the kernel a moment to deliver. An orphan
  // that init has not reaped yet shows as a zombie, which counts as ended.
  auto ended = [grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // If the stat file cannot be read, the process is gone.
    if (!(stat >> pid >> comm >> state)) return true;
    return state == "Z";
  };
  bool gone = false;
  // Checks up to 50 times, 20 ms apart, about one second in all.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  // Nothing of ours is left unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, FindProgramOnAGivenPath) {
  testing::TempDir dir;
  testing::write_script(dir.path(), "fake-tool", "#!/bin/sh\necho hi\n");
  // The second argument is the search path. Searching a folder that does not exist gives no value.
  EXPECT_EQ(find_program("fake-tool", dir.path().string()), dir / "fake-tool");
  EXPECT_FALSE(find_program("fake-tool", "/nonexistent"));
  ProcessOptions o;
  o.argv = {"fake-tool"};
  // The bare name resolves through the PATH given to the child in env.
  o.env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "hi\n");
}

}  // namespace
}  // namespace korvanel
