// The GPU-preference step of the desktop start-up, against a fake reg.exe
// that records every call: one relaunch when the preference is new, none
// when it was already there or could not be written.
#include <gtest/gtest.h>

#include <thread>

#include "main/korvanel_process.hpp"
#include "os/fake_reg.hpp"
#include "os/gpu_preference.hpp"
#include "support/test_env.hpp"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShellLine = "korvanel: cannot open a display: run it inside a desktop session (or under Xvfb)\n";

class GpuRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_KORVANEL_BUILT();
    write_fake_reg(bin_.path());
  }

  // Runs with standard output and error going to files, so that a relaunched
  // successor, which outlives the first process, still has somewhere to write.
  int run(const std::vector<std::string>& args, EnvChanges env = {},
          const std::filesystem::path& program = korvanel_binary()) {
    EnvChanges all = {{"KORVANEL_DISABLE_GPU_PREFERENCE_RESTART", std::nullopt},
                      {"PATH", bin_.path().string()},
                      {"FAKE_REG_LOG", log_.string()},
                      {"KT_OUT", out_.string()},
                      {"KT_ERR", err_.string()}};
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> wrapped = {"-c", "exec \"$0\" \"$@\" >\"$KT_OUT\" 2>\"$KT_ERR\"", program.string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_korvanel(wrapped, all, std::nullopt, "/bin/sh").exit_code;
  }
  std::string program_text(const std::filesystem::path& program = korvanel_binary()) {
    return os::registry_path_text(std::filesystem::canonical(program));
  }
  // Long enough for a successor that was wrongly started to show up.
  void settle() { std::this_thread::sleep_for(700ms); }

  IsolatedHome home_;
  TempDir bin_;
  TempDir dir_;
  std::filesystem::path log_ = dir_ / "reg.log";
  std::filesystem::path out_ = dir_ / "out.txt";
  std::filesystem::path err_ = dir_ / "err.txt";
};

TEST_F(GpuRelaunch, NewPreferenceIsWrittenAndTheProgramStartsAgainExactlyOnce) {
  const auto env_log = dir_ / "env.log";
  const int code = run({"--background-host", "extra"}, {{"FAKE_REG_ENV_LOG", env_log.string()}, {"CLAUDECODE", "1"}});
  EXPECT_EQ(code, 0);
  // Only the successor reaches the shell; it skips the step itself.
  const auto err = wait_for_text(err_, kShellLine);
  settle();
  EXPECT_EQ(count_of(file_text(err_), kShellLine), 1u) << err;
  const auto path = program_text();
  EXPECT_EQ(read_lines(log_), (std::vector<std::string>{reg_query_line(path), reg_add_line(path)}));
  // The agent-nesting marker was gone before the first outside program ran.
  EXPECT_EQ(read_lines(env_log), (std::vector<std::string>{"CLAUDECODE=<unset>", "CLAUDECODE=<unset>"}));
}

TEST_F(GpuRelaunch, NoRelaunchWhenThePreferenceWasSetOrCouldNotBeWritten) {
  struct Case {
    const char* name;
    EnvChanges env;
  };
  const Case cases[] = {
      {"already set", {{"FAKE_REG_QUERY_OUT", "    " + program_text() + "    REG_SZ    GpuPreference=2;\r\n"}}},
      {"write fails", {{"FAKE_REG_ADD_CODE", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    EXPECT_EQ(run({}, c.env), 1);
    settle();
    EXPECT_EQ(file_text(err_), kShellLine);
    const auto path = program_text();
    // The value is written again even when it was already there.
    EXPECT_EQ(read_lines(log_), (std::vector<std::string>{reg_query_line(path), reg_add_line(path)}));
  }
}

TEST_F(GpuRelaunch, StepIsSkippedByEitherVariableEvenWhenEmpty) {
  for (const char* variable : {"KORVANEL_GPU_PREFERENCE_RESTARTED", "KORVANEL_DISABLE_GPU_PREFERENCE_RESTART"}) {
    SCOPED_TRACE(variable);
    EXPECT_EQ(run({}, {{variable, ""}}), 1);
    EXPECT_EQ(file_text(err_), kShellLine);
    EXPECT_TRUE(read_lines(log_).empty());
  }
}

TEST_F(GpuRelaunch, MissingRegistryToolMeansNoPreferenceAndNoRelaunch) {
  EXPECT_EQ(run({}, {{"PATH", (dir_ / "nothing-here").string()}}), 1);
  settle();
  EXPECT_EQ(file_text(err_), kShellLine);
}

TEST_F(GpuRelaunch, SessionHelperBesideTheProgramGetsThePreferenceToo) {
  const auto app = dir_ / "app dir";
  std::filesystem::create_directories(app);
  const auto program = app / "korvanel";
  std::filesystem::copy_file(korvanel_binary(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  { std::ofstream(app / "korvanel-session-helper.exe") << ""; }
  const auto path = program_text(program);
  EXPECT_EQ(run({}, {{"FAKE_REG_QUERY_OUT", "GpuPreference=2;"}}, program), 1);
  EXPECT_EQ(read_lines(log_), (std::vector<std::string>{reg_query_line(path), reg_add_line(path),
                                                        reg_add_line(program_text(app / "korvanel-session-helper.exe"))}));
}

}  // namespace
}  // namespace korvanel::testing
