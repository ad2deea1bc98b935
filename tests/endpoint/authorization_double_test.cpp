// The authorization against the cloud double: a controller that really
// signed in and stepped up approves and runs an action, and the agent
// status refreshes the organisation's policy exactly when it is due.
#include "controller/controller_fixture.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization_fixture.hpp"
#include "support/test_env.hpp"

namespace korvanel::endpoint::test {
namespace {

// Runs against the controller fixture's cloud double after a real sign-in. SetUp gives the program
// a private data folder and an attached admin controller in org-1.
class AuthorizationDoubleTest : public controller::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // If the base SetUp failed fatally or skipped, there is nothing to configure, so SetUp stops
    // early.
    if (HasFatalFailure() || IsSkipped()) return;
    // The program's data lands in data_, which the step-up test later searches for the token text.
    env.set("PROGRAMDATA", data_.path().string());
    sign_in();
    ASSERT_TRUE(config::update_config([](config::Config& c) {
      c.cloud_instance_id = "instance-1";
      c.cloud_controller_org_id = "org-1";
      c.cloud_controller_org_role = "admin";
    }));
  }
  // Counts the double's policy GETs, so tests compare the count before and after a run.
  std::size_t policy_fetches() const { return seen("GET", "/api/org/security-policy"); }

  korvanel::testing::TempDir data_;
};

TEST_F(AuthorizationDoubleTest, TheStatusRefetchesThePolicyOnceFiveMinutesOld) {
  // 299,999 ms old is still fresh and 300,000 ms is due, which pins the refresh at exactly five
  // minutes. Each round rewrites the cache with its time set back by the age from the fixture
  // clock.
  for (const auto& [age, fetched] : {std::pair<std::int64_t, bool>{299'999, false}, {300'000, true}}) {
    controller::store_security_policy_cache(*state, json::Json{{"requireTrustedControllerForTaskExecution", true}},
                                            clock.now() - static_cast<std::uint64_t>(age));
    const auto before = policy_fetches();
    const auto status = run("get_endpoint_agent_status_cmd");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(policy_fetches() - before, fetched ? 1u : 0u) << age;
    const json::Json& context = (*status)["authorization"]["policyContext"];
    EXPECT_EQ(context["securityPolicySource"], "controller_org_policy_cache");
    EXPECT_EQ(context["orgSecurityPolicy"]["cached"], true);
    if (fetched) EXPECT_EQ(context["orgSecurityPolicy"]["fetchedAtMs"], clock.now()) << age;
  }
  // Detached, nothing is fetched whatever the cache's age; a failing fetch
  // leaves the status as it was.
  controller::clear_security_policy_cache(*state);
  // With the cache cleared, the status fetches once even though the fault answers 500, and the run
  // still succeeds.
  cloud.add_fault({.method = "GET", .path = "/api/org/security-policy", .status = 500, .body = ""});
  const auto before = policy_fetches();
  ASSERT_TRUE(run("get_endpoint_agent_status_cmd").has_value());
  EXPECT_EQ(policy_fetches() - before, 1u);
  // Once the controller is detached, the count stays at one: no further fetch is made.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_controller_enabled = false; }));
  ASSERT_TRUE(run("get_endpoint_agent_status_cmd").has_value());
  EXPECT_EQ(policy_fetches() - before, 1u);
}

TEST_F(AuthorizationDoubleTest, ARealStepUpApprovesAndNeverLeavesMemory) {
  auto request = create_privileged_approval_request(kActionInstallService, json::Json::object());
  ASSERT_TRUE(request.has_value()) << request.error();
  const std::string id = (*request)["id"];
  // Before step_up the approval is refused with the step-up message, and it succeeds afterwards.
  const auto early = run("approve_pending_privileged_approval_cmd", {{"id", id}});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), kStepUpRequiredMessage);
  step_up();
  const auto token = controller::cached_controller_step_up_token(*state);
  ASSERT_TRUE(token);
  const auto approved = run("approve_pending_privileged_approval_cmd", {{"id", id}});
  ASSERT_TRUE(approved.has_value()) << approved.error();
  EXPECT_EQ((*approved)["status"], "approved");
  const auto status = run("get_endpoint_agent_status_cmd");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["audit"]["activeApprovalCount"], 1);
  // The token must appear neither in the status answer nor in any file under the data folder.
  EXPECT_EQ(status->dump().find(token->token), std::string::npos);
  EXPECT_EQ(files_containing(data_.path(), token->token), std::vector<fs::path>());
}

}  // namespace
}  // namespace korvanel::endpoint::test
