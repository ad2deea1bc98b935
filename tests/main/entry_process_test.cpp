// The real program, started as a child: which start-up path each
// combination of options and environment takes, and what it prints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/korvanel_process.hpp"
#include "support/test_env.hpp"

namespace korvanel::testing {
namespace {

// Builds the object a failed one-shot mode prints; comparing parsed values leaves key order out of
// the check.
nlohmann::json failure(const std::string& code, const std::string& message) {
  return {{"errorCode", code}, {"message", message}, {"ok", false}};
}

// The message every H.264 path reports in these tests, since Media Foundation cannot start here.
constexpr const char* kMfError = "MFStartup failed: Media Foundation is not present on this system";

class EntryProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_KORVANEL_BUILT(); }
  // Each test gets its own home and scratch folder.
  IsolatedHome home_;
  TempDir dir_;
};

TEST_F(EntryProcess, H264ProbeFailsHonestlyWithExactText) {
  const auto run = run_korvanel({"--mf-h264-probe"});
  EXPECT_EQ(run.exit_code, 1);
  // Unlike the parsed checks below, this pins the exact text: sorted keys, two-space indentation,
  // a final line feed and nothing on standard error.
  EXPECT_EQ(run.out, std::string("{\n  \"errorCode\": \"mf_h264_probe_failed\",\n  \"message\": \"") + kMfError +
                         "\",\n  \"ok\": false\n}\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(EntryProcess, OneShotModesRunInTheirOrderAndAnswerTheirErrorCodes) {
  // A null answer stands for the endpoint agent's status report, which
  // depends on this machine: only its presence and exit 0 are checked.
  struct Case {
    std::vector<std::string> args;
    nlohmann::json expected;
  };
  const nlohmann::json status_report = nullptr;
  // The cases show the order. The H.264 probe wins over the monitor probe, the monitor probe wins
  // over both endpoint agent options, and the status report wins over an action. An action value
  // is taken even when it looks like an option, and it is matched with its case.
  const Case cases[] = {
      {{"--monitor-capture-probe", "--mf-h264-probe"}, failure("mf_h264_probe_failed", kMfError)},
      {{"--monitor-capture-probe"}, failure("monitor_capture_probe_failed", "EnumDisplayMonitors failed")},
      {{"--endpoint-agent-action", "x", "--endpoint-agent-status", "--monitor-capture-probe"},
       failure("monitor_capture_probe_failed", "EnumDisplayMonitors failed")},
      {{"--endpoint-agent-action", "install", "--endpoint-agent-status"}, status_report},
      {{"--endpoint-agent-action"},
       failure("endpoint_agent_action_missing", "Missing value for --endpoint-agent-action")},
      {{"--endpoint-agent-action", "--force"},
       failure("endpoint_agent_action_failed", "Unsupported endpoint agent action: --force")},
      {{"--endpoint-agent-action", "Install"},
       failure("endpoint_agent_action_failed", "Unsupported endpoint agent action: Install")},
      // The one-shot modes come before every role.
      {{"--service-host", "--session-helper", "--endpoint-agent-status"}, status_report},
  };
  for (const auto& c : cases) {
    const auto run = run_korvanel(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // For the status report, only an object with an agent key is expected.
    if (c.expected.is_null()) {
      EXPECT_EQ(run.exit_code, 0) << run.out;
      const auto report = parse_or_null(run.out);
      EXPECT_TRUE(report.is_object() && report.contains("agent")) << run.out;
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(parse_or_null(run.out), c.expected) << run.out;
    }
    // Every answer, success or failure, ends with a line feed.
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
  }
}

TEST_F(EntryProcess, HeadlessOutputPathReceivesTheSameTextAsStandardOutput) {
  const auto path = dir_ / "results/nested/out.json";
  // The output folder and its parents do not exist beforehand, so the program creates them.
  const auto run = run_korvanel({"--headless-output-path", path.string(), "--monitor-capture-probe"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(parse_or_null(run.out), failure("monitor_capture_probe_failed", "EnumDisplayMonitors failed"));
  EXPECT_EQ(file_text(path), run.out);
}

TEST_F(EntryProcess, HeadlessOutputPathWithoutAValueOrJoinedByEqualsWritesNothing) {
  const auto work = dir_ / "cwd";
  std::filesystem::create_directories(work);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mf-h264-probe", "--headless-output-path"},
        std::vector<std::string>{"--headless-output-path=out.json", "--mf-h264-probe"}}) {
    // Run with work as its folder, so a file written under the joined name would appear there; the
    // empty folder shows no file was made.
    const auto run = run_korvanel(args, {}, work);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(parse_or_null(run.out), failure("mf_h264_probe_failed", kMfError));
  }
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST_F(EntryProcess, SelfTestUsesTheSelectorRuleWritesItsReportAndEndsFirst) {
  struct Case {
    std::optional<std::string> selector;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "nvidia"}, {"   ", "nvidia"}, {"\xff", "nvidia"}, {" amd ", " amd "}, {"intel", "intel"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes into a folder that does not yet exist.
    const auto report = dir_ / ("self-test-" + std::to_string(n++)) / "report.json";
    // A one-shot mode on the command line does not get to run.
    const auto run = run_korvanel({"--endpoint-agent-status"}, {{"KORVANEL_H264_SELF_TEST_OUT", report.string()},
                                                                {"KORVANEL_H264_SELF_TEST_SELECTOR", c.selector}});
    SCOPED_TRACE(c.selector.value_or("(unset)"));
    // Exit is 1 because the self-test probe fails and ends the program before start-up.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    const auto text = file_text(report);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(parse_or_null(text), (nlohmann::json{{"error", kMfError},
                                                   {"ok", false},
                                                   {"selector", c.expected},
                                                   {"stage", "self_test_before_app_start"}}));
  }
}

TEST_F(EntryProcess, SelfTestOutThatIsNotUtf8IsNotASelfTest) {
  const auto run = run_korvanel({"--mf-h264-probe"}, {{"KORVANEL_H264_SELF_TEST_OUT", (dir_ / "r\xff.json").string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(parse_or_null(run.out), failure("mf_h264_probe_failed", kMfError));
  // A non-UTF-8 output path makes the program ignore the self-test, run the probe as usual and
  // create nothing in the scratch folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(EntryProcess, PrewarmWritesItsReportAndStartUpGoesOn) {
  const auto report = dir_ / "prewarm/report.json";
  // The prewarm variable counts even when empty. Its report is written, then start-up goes on to
  // the action option and prints that error.
  const auto run = run_korvanel({"--endpoint-agent-action"}, {{"KORVANEL_H264_PREWARM", ""},
                                                              {"KORVANEL_H264_PREWARM_SELECTOR", " amd "},
                                                              {"KORVANEL_H264_PREWARM_OUT", report.string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(parse_or_null(run.out),
            failure("endpoint_agent_action_missing", "Missing value for --endpoint-agent-action"));
  EXPECT_EQ(parse_or_null(file_text(report)), (nlohmann::json{{"error", kMfError},
                                                              {"ok", false},
                                                              {"selector", " amd "},
                                                              {"stage", "prewarm_before_app_start"}}));
}

TEST_F(EntryProcess, EndpointRolesAreTriedInOrderAndSayWhyTheyCannotRun) {
  // The session helper and the maintenance host run until they are
  // stopped; with a runtime folder that cannot be made they say why and end.
  ASSERT_TRUE(write_file_atomic(dir_ / "plain-file", "x"));
  // PROGRAMDATA pointing at a plain file makes the runtime folder impossible to create, so each
  // role fails with Not a directory.
  const EnvChanges env{{"PROGRAMDATA", (dir_ / "plain-file").string()}};
  // The expected message joins the runtime folder under PROGRAMDATA with the system's error text.
  const std::string why = "Failed to create " + (dir_ / "plain-file" / "korvanel").string() + ": Not a directory\n";
  const std::string maintenance_error = "failed to run maintenance host process: " + why;
  const std::string helper_error = "failed to run session helper process: " + why;
  const std::string service_host_error = "failed to run service host: " + why;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The runner answers 0 whatever became of its request (a missing one
  // here); its errors go to the service log, not to the terminal.
  const Case cases[] = {
      {{"--session-helper"}, 1, helper_error},
      {{"--maintenance-host", "--status-file", "s.json"}, 1, maintenance_error},
      {{"--privileged-action-runner", "missing-request.json"}, 0, ""},
      {{"--service-host"}, 1, service_host_error},
      {{"--service-host", "--maintenance-host", "--session-helper", "--privileged-action-runner", "r.json"}, 0, ""},
      {{"--service-host", "--maintenance-host", "--session-helper", "--privileged-action-runner"}, 1, helper_error},
      {{"--service-host", "--maintenance-host", "--session-helper"}, 1, helper_error},
      {{"--service-host", "--maintenance-host"}, 1, maintenance_error},
  };
  // Roles are tried in this order: the runner with its request, the session helper, the
  // maintenance host, then the service host. A runner option with no value is skipped, so the
  // helper runs instead.
  for (const auto& c : cases) {
    const auto run = run_korvanel(c.args, env);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.exit_code, c.exit_code);
    // Nothing goes to standard output; each failing role prints one line to standard error.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// A joined =value does not select a mode or role, and --background-host alone does not stop the
// desktop shell, which then fails for lack of a display.
TEST_F(EntryProcess, WithoutAModeOrRoleTheDesktopShellIsReached) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--background-host"},
        std::vector<std::string>{"--session-helper=1", "--mf-h264-probe=1"}}) {
    const auto run = run_korvanel(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvanel: cannot open a display: run it inside a desktop session (or under Xvfb)\n");
  }
}

}  // namespace
}  // namespace korvanel::testing
