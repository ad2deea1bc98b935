#include "updates/handoff.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "support/test_env.hpp"

namespace korvanel::updates {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::TempDir;
using korvanel::testing::write_script;

// Polls every 50 ms up to the limit, 60 s by default, then checks once more.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A stand-in program that reports its version into `marker` and keeps
// running for a while, as the real one would.
std::string program_body(const std::string& version, const fs::path& marker) {
  // exec keeps the shell's pid, so the pid written beside the version belongs to the running
  // sleep.
  return "#!/bin/sh\necho " + version + " $$ >> '" + marker.string() + "'\nexec sleep 30\n";
}

class PortableHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without zip and unzip the test is skipped or failed. set_handoff_timing shortens the
    // handoff's waits, and TearDown restores the defaults with empty timing.
    if (!find_program("unzip") || !find_program("zip")) KORVANEL_SKIP_OR_FAIL("zip and unzip are missing");
    set_handoff_timing({std::chrono::milliseconds(500), std::chrono::milliseconds(300),
                        std::chrono::milliseconds(20000), std::chrono::milliseconds(1000)});
    // A folder name with a quote and a blank: the script must still name it.
    install_ = dir_.path() / "it's installed" / "korvanel";
    fs::create_directories(install_);
    write_script(install_, "korvanel", program_body("1.0.0", marker()));
    std::ofstream(install_ / "data.txt") << "old";
  }
  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      reaped_.push_back(pid);
    }
    // The relaunched stand-ins are the script's children: each wrote its
    // process id beside its version.
    std::istringstream lines(read_file(marker()).value_or(""));
    std::string version;
    long pid = 0;
    while (lines >> version >> pid) {
      // Pids already waited for are skipped, because a reaped pid may since belong to an unrelated
      // process.
      if (pid > 0 && std::find(reaped_.begin(), reaped_.end(), pid) == reaped_.end()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    set_handoff_timing({});
  }
  fs::path marker() const { return dir_.path() / "versions.txt"; }

  // A zip of a newer build's files.
  fs::path make_zip(const std::string& version) {
    // Builds the new release in its own folder; the zip's name also has a blank and a quote.
    const auto stage = dir_.path() / ("build-" + version);
    fs::create_directories(stage);
    write_script(stage, "korvanel", program_body(version, marker()));
    std::ofstream(stage / "data.txt") << "new";
    const auto zip = dir_.path() / ("K " + version + "'s.zip");
    ProcessOptions options;
    // The paths go in as $1 and $2, so they need no shell quoting. Zipping "." from inside the
    // folder puts the files at the archive root.
    options.argv = {"sh", "-c", "cd \"$1\" && zip -q -r \"$2\" .", "sh", stage.string(), zip.string()};
    auto made = run_process(options);
    EXPECT_TRUE(made && made->success());
    return zip;
  }

  // The running old program.
  pid_t start_old() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl((install_ / "korvanel").c_str(), "korvanel", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started_.push_back(pid);
    EXPECT_TRUE(wait_until([&] { return read_file(marker()).value_or("").find("1.0.0") != std::string::npos; }));
    return pid;
  }
  void end_old(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Removing it from started_ stops TearDown from signalling a pid that may have been reused;
    // reaped_ keeps it out of the marker sweep too.
    std::erase(started_, pid);
    reaped_.push_back(pid);
  }

  TempDir dir_;
  fs::path install_;
  std::vector<pid_t> started_;
  std::vector<long> reaped_;  // ours, already waited for
};

TEST_F(PortableHandoff, TheNewBuildIsSwappedInAndStarted) {
  const auto zip = make_zip("2.0.0");
  // The user's files beside the program, which no release carries.
  std::ofstream(install_ / "korvanel.json") << R"({"workspaceRoot":"/w"})";
  fs::permissions(install_ / "korvanel.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(install_ / ".logs");
  std::ofstream(install_ / ".logs" / "relay.log") << "line";
  const pid_t old = start_old();
  ASSERT_TRUE(run_update_sh(portable_update_sh_script(old, zip, install_, install_ / "korvanel")));
  // The script waits for the program to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(read_file(install_ / "data.txt").value_or(""), "old");
  end_old(old);
  ASSERT_TRUE(wait_until([&] { return read_file(marker()).value_or("").find("2.0.0") != std::string::npos; }));
  EXPECT_EQ(read_file(install_ / "data.txt").value_or(""), "new");
  EXPECT_EQ(read_file(install_ / "korvanel.json").value_or(""), R"({"workspaceRoot":"/w"})");
  EXPECT_EQ(fs::status(install_ / "korvanel.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(install_ / ".logs" / "relay.log").value_or(""), "line");
  // The old folder goes once the new program runs; nothing else is left.
  ASSERT_TRUE(wait_until([&] {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(install_.parent_path())) ++entries;
    return entries == 1;
  }));
}

// run_process blocks until the script ends, so another thread ends the old program after 1.2 s.
// The script must then fail, leave the old data and add no folder beside the install.
TEST_F(PortableHandoff, ABrokenZipLeavesTheOldInstallAlone) {
  const auto zip = dir_.path() / "broken.zip";
  std::ofstream(zip) << "not a zip";
  const pid_t old = start_old();
  ProcessOptions options;
  options.argv = {"sh", "-c", portable_update_sh_script(old, zip, install_, install_ / "korvanel")};
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    end_old(old);
  });
  auto ran = run_process(options);
  ender.join();
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->exit_code, 0);
  EXPECT_EQ(read_file(install_ / "data.txt").value_or(""), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(install_.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The fake prints each argument followed by a "--" line, so the log shows that the whole command
// is one argument after -Command. The single quote in the path is doubled, as PowerShell literals
// require.
TEST(WindowsHandoff, PowershellGetsTheScriptAsOneArgument) {
  TempDir dir;
  korvanel::testing::ScopedEnv env;
  const auto log = dir / "argv.txt";
  write_script(dir.path(), "powershell.exe",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + log.string() + "'\n");
  env.set("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(installer_update_script(42, "C:\\Users\\o'neil\\setup.exe", "C:\\K\\korvanel.exe"));
  ASSERT_TRUE(wait_until([&] { return read_file(log).value_or("").size() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto text = read_file(log).value_or("");
  EXPECT_TRUE(text.starts_with("-NoProfile\n--\n-ExecutionPolicy\n--\nBypass\n--\n-WindowStyle\n--\nHidden\n--\n"
                               "-Command\n--\n"))
      << text;
  EXPECT_NE(text.find("Wait-Process -Id 42 -Timeout 10"), std::string::npos);
  EXPECT_NE(text.find("Start-Process -FilePath 'C:\\Users\\o''neil\\setup.exe' -ArgumentList '/S','/CURRENTUSER'"),
            std::string::npos)
      << text;
}

// Every path sits in single quotes with embedded quotes doubled, and the relaunch happens only if
// the program file exists.
TEST(WindowsHandoff, PortableScriptQuotesEveryPath) {
  const auto script = portable_update_powershell_script(7, "C:\\t\\it's.zip", "C:\\K", "C:\\K\\korvanel.exe");
  EXPECT_NE(script.find("$archive='C:\\t\\it''s.zip'"), std::string::npos) << script;
  EXPECT_NE(script.find("$installDir='C:\\K'"), std::string::npos);
  EXPECT_NE(script.find("if (Test-Path 'C:\\K\\korvanel.exe') { Start-Process -FilePath 'C:\\K\\korvanel.exe' }"),
            std::string::npos);
}

// The exit hook appends to the sink's log under the same mutex, so events and the exit share one
// ordered record. The test waits for exit code 0, then requires the progress event first and the
// exit second.
TEST(UpdateExit, TheProgressEventComesBeforeTheExit) {
  struct Sink : app::EventSink {
    std::mutex mutex;
    std::vector<std::string> log;
    void emit(std::string_view event, std::string payload) override {
      std::lock_guard lock(mutex);
      log.push_back(std::string(event) + " " + payload);
    }
  };
  Runtime runtime(1, 1);
  app::AppHandle app;
  app.state = std::make_shared<app::AppState>();
  app.runtime = &runtime;
  auto sink = std::make_shared<Sink>();
  app.state->app_handle.set(sink);
  set_handoff_timing({std::chrono::milliseconds(50), std::chrono::milliseconds(30), std::chrono::milliseconds(1000),
                      std::chrono::milliseconds(100)});
  std::atomic<int> exit_code{-1};
  set_update_exit([&](const app::AppHandle&, int code) {
    std::lock_guard lock(sink->mutex);
    sink->log.push_back("exit");
    exit_code = code;
  });
  exit_after_update_handoff(app, "2.0.0", kPortableStarted);
  ASSERT_TRUE(wait_until([&] { return exit_code.load() == 0; }));
  std::lock_guard lock(sink->mutex);
  ASSERT_EQ(sink->log.size(), 2u);
  EXPECT_EQ(sink->log[0], R"(updater-progress {"data":{"version":"2.0.0"},"event":"FallbackPortableStarted"})");
  EXPECT_EQ(sink->log[1], "exit");
  set_update_exit({});
  set_handoff_timing({});
  runtime.shutdown();
}

}  // namespace
}  // namespace korvanel::updates
