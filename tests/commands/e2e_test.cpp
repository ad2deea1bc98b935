/*
 * Checks the end-to-end mode switch and what it unlocks, driving a dispatcher harness the way the
 * shell does. The environment variable decides what get_e2e_runtime reports, and set_e2e_fixture
 * and clear_e2e_fixture refuse while the mode is off. While it is on, a stored fixture answers
 * each query from its own member, and absent or null members fall through to the real service. The
 * mode is read on each invoke, since flipping the variable mid-test changes the next answer at
 * once. Remote-desktop automation snapshots, kept per trimmed window label, and the label rule
 * itself are covered last.
 */
#include "commands/e2e.hpp"

#include <gtest/gtest.h>

#include "commands/recording_reply.hpp"
#include "config/environment.hpp"
#include "support/test_env.hpp"

namespace korvanel::commands {
namespace {

using testing::DispatcherHarness;
using testing::show;

// Only five exact spellings switch the mode on. Other capitalisations, surrounding spaces, other
// words, the empty string and an unset variable all leave it off.
TEST(E2eMode, IsOnForExactlyFiveSpellings) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"1", true},     {"true", true},  {"TRUE", true}, {"yes", true},         {"YES", true},
      {"True", false}, {"Yes", false},  {"on", false},  {"0", false},          {"", false},
      {" yes", false}, {"yes ", false}, {"2", false},   {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The ScopedEnv and the harness are built inside the loop, so each case starts with its own
    // environment and dispatcher.
    korvanel::testing::ScopedEnv env;
    if (c.value)
      env.set("KORVANEL_E2E", *c.value);
    else
      env.unset("KORVANEL_E2E");
    // The value is printed in quotes so that a failing case shows any leading or trailing space;
    // an unset variable prints as "unset".
    EXPECT_EQ(config::e2e_mode_enabled(), c.enabled) << (c.value ? "'" + *c.value + "'" : "unset");
    // The dispatcher's get_e2e_runtime must agree with the config-level check, answering compact
    // JSON such as {"enabled":true}.
    DispatcherHarness harness;
    EXPECT_EQ(show(harness.call("get_e2e_runtime")),
              std::string("ok {\"enabled\":") + (c.enabled ? "true}" : "false}"));
  }
}

TEST(E2eMode, FixtureCommandsRefuseWhileTheModeIsOff) {
  korvanel::testing::ScopedEnv env;
  // "Yes" with a capital Y is not an accepted spelling, so the mode is off for this test.
  env.set("KORVANEL_E2E", "Yes");
  DispatcherHarness harness;
  EXPECT_EQ(show(harness.call_text("set_e2e_fixture", R"({"fixture":{"cloudDevices":[]}})")),
            "error Desktop E2E runtime is disabled");
  EXPECT_EQ(show(harness.call("clear_e2e_fixture")), "error Desktop E2E runtime is disabled");
  // The argument is still checked first.
  const auto bad = harness.call_text("set_e2e_fixture", R"({"fixture":[]})");
  ASSERT_FALSE(bad.has_value());
  // An array where an object belongs fails argument decoding, and the error names the target
  // struct; this proves decoding runs before the mode check.
  EXPECT_NE(bad.error().find("struct DesktopE2EFixture"), std::string::npos) << bad.error();
}

// Each query and the fixture member that answers it.
struct FixtureCase {
  // command is the invoke name, member is the camelCase fixture key that answers it, and
  // lookup_key is the snake_case key that controller_cache_entry takes for the same data.
  std::string command;
  std::string member;
  std::string lookup_key;
};

// There are eleven queries. Each later test gives every member a distinct value, so a query that
// read the wrong member would show a wrong number.
const std::vector<FixtureCase> kFixtureCases = {
    {"get_controller_status", "controllerStatus", "controller_status"},
    {"get_org_context", "organizationContext", "organization_context"},
    {"get_org_members", "organizationMembers", "organization_members"},
    {"get_cloud_devices", "cloudDevices", "cloud_devices"},
    {"get_pending_rotations", "pendingRotations", "pending_rotations"},
    {"get_pending_privileged_approvals_cmd", "pendingPrivilegedApprovals", "pending_privileged_approvals"},
    {"get_controller_devices", "controllerDevices", "controller_devices"},
    {"get_audit_events", "auditEvents", "audit_events"},
    {"get_org_security_policy", "securityPolicy", "security_policy"},
    {"list_target_groups", "targetGroups", "target_groups"},
    {"list_saved_snippets", "savedSnippets", "saved_snippets"},
};

class E2eFixture : public ::testing::Test {
 protected:
  // The mode is switched on before every test body runs. The harness is already built at that
  // point, which is fine because the mode is read per invoke.
  void SetUp() override { env_.set("KORVANEL_E2E", "yes"); }
  korvanel::testing::ScopedEnv env_;
  DispatcherHarness harness_;
};

TEST_F(E2eFixture, EveryQueryAnswersItsOwnMember) {
  json::Json fixture = json::Json::object();
  for (std::size_t i = 0; i < kFixtureCases.size(); ++i) {
    // Member i holds {"answer": i}. For example, cloudDevices at index 3 holds {"answer":3}, so
    // get_cloud_devices must answer exactly that.
    fixture[kFixtureCases[i].member] = json::Json{{"answer", i}};
  }
  // An unknown member is accepted and ignored rather than rejecting the whole fixture.
  fixture["unknownMember"] = "ignored";
  ASSERT_EQ(show(harness_.call("set_e2e_fixture", json::Json{{"fixture", fixture}})), "ok true");
  for (std::size_t i = 0; i < kFixtureCases.size(); ++i) {
    const auto& c = kFixtureCases[i];
    EXPECT_EQ(show(harness_.call(c.command)), "ok {\"answer\":" + std::to_string(i) + "}") << c.command;
    // The same stored fixture is read straight from the app state by its snake_case key, with no
    // invoke involved.
    const auto direct = controller_cache_entry(harness_.state(), c.lookup_key);
    ASSERT_TRUE(direct.has_value()) << c.lookup_key;
    EXPECT_EQ((*direct)["answer"], i);
  }
  // The lookup accepts only the snake_case keys, so both the camelCase member name and the empty
  // key find nothing.
  EXPECT_FALSE(controller_cache_entry(harness_.state(), "controllerStatus").has_value());
  EXPECT_FALSE(controller_cache_entry(harness_.state(), "").has_value());
}

TEST_F(E2eFixture, AbsentOrNullMembersLeaveTheQueryToTheService) {
  // Asking the service: with no controller signed in, it stops at the key.
  ASSERT_EQ(show(harness_.call_text("set_e2e_fixture", R"({"fixture":{"cloudDevices":[],"auditEvents":null}})")),
            "ok true");
  // An empty array that is present in the fixture is a real answer and is returned as is.
  EXPECT_EQ(show(harness_.call("get_cloud_devices")), "ok []");
  // A null member counts as absent, so the query reaches the service, which stops at the missing
  // controller key.
  EXPECT_EQ(show(harness_.call("get_audit_events")), "error Controller private key not found in keyring");
  // A member the fixture never mentions also goes to the service.
  EXPECT_EQ(show(harness_.call("get_org_members")), "error Controller private key not found in keyring");

  // A new fixture with cloudDevices set to null takes away that member's earlier answer.
  ASSERT_EQ(show(harness_.call_text("set_e2e_fixture", R"({"fixture":{"cloudDevices":null}})")), "ok true");
  EXPECT_EQ(show(harness_.call("get_cloud_devices")), "error Controller private key not found in keyring");
}

TEST_F(E2eFixture, ASecondFixtureReplacesTheFirstWhole) {
  ASSERT_EQ(show(harness_.call_text("set_e2e_fixture", R"({"fixture":{"auditEvents":[{"id":1}]}})")), "ok true");
  // A query that carries arguments is still answered from the fixture.
  EXPECT_EQ(show(harness_.call_text("get_audit_events", R"({"limit":5})")), R"(ok [{"id":1}])");
  ASSERT_EQ(show(harness_.call_text("set_e2e_fixture", R"({"fixture":{"targetGroups":[]}})")), "ok true");
  // auditEvents was not in the second fixture, so its earlier answer is gone; fixtures replace
  // each other and are not merged.
  EXPECT_EQ(show(harness_.call("get_audit_events")), "error Controller private key not found in keyring");
  EXPECT_EQ(show(harness_.call("list_target_groups")), "ok []");
}

TEST_F(E2eFixture, ArgumentsAreStillCheckedBeforeTheFixtureAnswers) {
  ASSERT_EQ(show(harness_.call_text("set_e2e_fixture", R"({"fixture":{"auditEvents":[]}})")), "ok true");
  // A negative limit is rejected even though the fixture could answer, and the error names the
  // field in backticks.
  const auto answer = harness_.call_text("get_audit_events", R"({"limit":-1})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("`limit`"), std::string::npos) << answer.error();
}

TEST_F(E2eFixture, SwitchingTheModeOffStopsAnswersWithoutClearingThem) {
  ASSERT_EQ(show(harness_.call_text("set_e2e_fixture", R"({"fixture":{"controllerStatus":{"signedIn":true}}})")),
            "ok true");
  // "off" is not an accepted spelling, so the mode goes off while the stored fixture stays in
  // place.
  env_.set("KORVANEL_E2E", "off");
  // The real status, from the configuration: nobody is signed in.
  const auto real = harness_.call("get_controller_status");
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_EQ((*real)["hasToken"], false);
  EXPECT_EQ((*real)["shellModel"], "dual_space");
  env_.set("KORVANEL_E2E", "1");
  // Switching the mode back on brings back the same stored answer, which shows it was kept.
  EXPECT_EQ(show(harness_.call("get_controller_status")), R"(ok {"signedIn":true})");
  ASSERT_EQ(show(harness_.call("clear_e2e_fixture")), "ok true");
  // After the fixture is cleared, the real status from the configuration answers again.
  EXPECT_EQ(harness_.call("get_controller_status").value()["shellModel"], "dual_space");
  // Clearing when nothing is stored still answers true.
  EXPECT_EQ(show(harness_.call("clear_e2e_fixture")), "ok true");
}

TEST_F(E2eFixture, ARepeatedKeyInTheInvokeKeepsItsLastValue) {
  // The raw invoke text is parsed the way the shell sends it. A repeated key keeps its last value,
  // so cloudDevices becomes [2].
  auto args = parse_invoke_arguments(R"({"fixture":{"cloudDevices":[1],"cloudDevices":[2]}})");
  ASSERT_TRUE(args.has_value()) << args.error();
  ASSERT_EQ(show(harness_.call("set_e2e_fixture", *args)), "ok true");
  EXPECT_EQ(show(harness_.call("get_cloud_devices")), "ok [2]");
}

TEST(RemoteDesktopSnapshots, AreKeptPerTrimmedLabel) {
  DispatcherHarness harness;
  // Any JSON value can be a snapshot. This object with a fractional seq must come back exactly as
  // it went in.
  const std::string snapshot = R"({"capture":{"base64Length":1024,"hasBase64":true},"phase":"live","seq":1.5})";
  struct Step {
    std::string command;
    std::string args;
    std::string answer;
  };
  // A blank, null or missing label, and any label that trims to nothing, all address the default
  // entry. Trimming keeps case, so RD-2 is a separate entry from rd-2. Storing null still creates
  // an entry, so the first clear of rd-2 answers true and the second answers false.
  const std::vector<Step> steps = {
      {"get_remote_desktop_automation_snapshot_cmd", R"({})", "ok null"},
      {"set_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"  ","snapshot":)" + snapshot + "}",
       "ok " + snapshot},
      {"get_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":null})", "ok " + snapshot},
      {"get_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":" remote-desktop-session\t"})",
       "ok " + snapshot},
      {"get_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"\u3000"})", "ok " + snapshot},
      {"set_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"rd-2","snapshot":[1,2]})", "ok [1,2]"},
      {"get_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"rd-2 "})", "ok [1,2]"},
      {"get_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"RD-2"})", "ok null"},
      {"set_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"rd-2","snapshot":null})", "ok null"},
      {"clear_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"rd-2"})", "ok true"},
      {"clear_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"rd-2"})", "ok false"},
      {"get_remote_desktop_automation_snapshot_cmd", R"({})", "ok " + snapshot},
      {"clear_remote_desktop_automation_snapshot_cmd", R"({})", "ok true"},
      {"clear_remote_desktop_automation_snapshot_cmd", R"({})", "ok false"},
      {"get_remote_desktop_automation_snapshot_cmd", R"({})", "ok null"},
  };
  // Each answer depends on the steps before it, so the order of the list matters.
  for (const auto& step : steps) {
    EXPECT_EQ(show(harness.call_text(step.command, step.args)), step.answer) << step.command << " " << step.args;
  }
  // The snapshot must be given, though null is a value.
  const auto missing = harness.call_text("set_remote_desktop_automation_snapshot_cmd", R"({"windowLabel":"x"})");
  ASSERT_FALSE(missing.has_value());
  // The error names the missing `snapshot` field.
  EXPECT_NE(missing.error().find("`snapshot`"), std::string::npos) << missing.error();
}

TEST(RemoteDesktopSnapshots, LabelRule) {
  EXPECT_EQ(remote_desktop_window_label(std::nullopt), "remote-desktop-session");
  EXPECT_EQ(remote_desktop_window_label(std::string("")), "remote-desktop-session");
  // Trimming removes the escaped non-ASCII bytes here as well as ASCII whitespace, so an
  // all-whitespace label falls back to the default.
  EXPECT_EQ(remote_desktop_window_label(std::string(" \t\r\n\xC2\xA0")), "remote-desktop-session");
  // Only the ends are trimmed; the inner space stays.
  EXPECT_EQ(remote_desktop_window_label(std::string("  a b  ")), "a b");
  // The escaped multi-byte characters at both ends are trimmed just like spaces, leaving rd-1.
  EXPECT_EQ(remote_desktop_window_label(std::string("\xE2\x80\x83rd-1\xE3\x80\x80")), "rd-1");
}

}  // namespace
}  // namespace korvanel::commands
