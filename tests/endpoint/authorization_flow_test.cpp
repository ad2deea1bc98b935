// A privileged action as a user meets it: through the desktop dispatcher,
// the remote dispatcher and the one-shot command line, against the fake
// systemctl in a root process. It is refused until the approval, the
// step-up and the policy allow it, then runs once under a grant, with the
// receipt and the audit trail written, and never shows the token.
#include <algorithm>
#include <fstream>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "commands/recording_reply.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/endpoint_actions.hpp"
#include "endpoint/authorization_fixture.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "proxy/dispatch.hpp"

namespace korvanel::endpoint::test {
namespace {

using commands::testing::DispatcherHarness;
using commands::testing::show;

class AuthorizationFlowTest : public BundleTest {
 protected:
  AuthorizationFlowTest() {
    process_.elevated(true);
    EXPECT_TRUE(config::update_config([](config::Config& c) { configure_operator(c); }));
  }
  Json call_ok(std::string_view name, Json args) {
    auto answer = harness_.call(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name << ": " << show(answer);
    return answer ? *answer : Json();
  }
  // Whether the service manager was asked to change anything; reading the
  // runtime status queries it (`show`) and changes nothing.
  bool an_action_ran() const {
    const auto verbs = systemctl_.verbs();
    return std::any_of(verbs.begin(), verbs.end(), [](const std::string& v) { return v != "show"; });
  }
  Json execute(const std::string& key) { return call_ok("execute_privileged_endpoint_action_cmd", {{"args", {{"actionKey", key}}}}); }
  Result<Json> remote(const std::string& name, const Json& args) {
    const app::AppHandle app{harness_.state_ptr(), nullptr, &harness_.runtime(), {}};
    return proxy::dispatch_proxy_command(name, args, app);
  }
  fs::path approvals() const { return runtime() / "privileged-approvals"; }
  fs::path grants() const { return runtime() / "privileged-grants"; }
  fs::path receipts() const { return runtime() / "privileged-broker-receipts"; }

  DispatcherHarness harness_;
};

TEST_F(AuthorizationFlowTest, AnInstallRunsOnlyPastApprovalStepUpAndOneGrant) {
  // Step 1: refused for want of an approval; the request is queued, once.
  const Json blocked = execute("endpoint.install_service");
  EXPECT_EQ(blocked["result"]["errorCode"], "approval_required") << blocked["result"];
  EXPECT_EQ(blocked["nextStep"]["kind"], "approval");
  EXPECT_EQ(blocked["actionResult"]["resolution"]["status"], "requires_approval");
  const Json approval_id = blocked["nextStep"]["approvalId"];
  ASSERT_TRUE(approval_id.is_string());
  EXPECT_EQ(execute("endpoint.install_service")["nextStep"]["approvalId"], approval_id);
  EXPECT_EQ(call_ok("get_pending_privileged_approvals_cmd", Json::object()).size(), 1u);
  EXPECT_FALSE(an_action_ran());

  // Step 2: approving needs the role and a fresh step-up.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_controller_org_role = "member"; }));
  auto refused = harness_.call("approve_pending_privileged_approval_cmd", {{"id", approval_id}});
  EXPECT_EQ(show(refused), "error Admin access is required to approve privileged actions");
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_controller_org_role = "admin"; }));
  refused = harness_.call("approve_pending_privileged_approval_cmd", {{"id", approval_id}});
  EXPECT_EQ(show(refused), "error " + std::string(kStepUpRequiredMessage));
  give_step_up(harness_.state(), 300'000);
  EXPECT_EQ(call_ok("approve_pending_privileged_approval_cmd", {{"id", approval_id}})["status"], "approved");

  // Step 3: the action runs, under a grant that consumed the approval.
  const Json ran = execute("endpoint.install_service");
  EXPECT_EQ(ran["actionKey"], "endpoint.install_service");
  EXPECT_EQ(ran["result"]["ok"], true) << ran["result"];
  EXPECT_EQ(ran["actionResult"]["ok"], true);
  EXPECT_EQ(ran["actionResult"]["resolution"]["status"], "grant_issued");
  EXPECT_EQ(ran["actionResult"]["resolution"]["grant"]["approvalId"], approval_id);
  EXPECT_EQ(ran["actionResult"]["executionPath"], "local_elevated_direct");
  EXPECT_EQ(ran["privilegedExecution"], ran["result"]["brokerStatus"]);
  EXPECT_TRUE(ran["endpointRuntime"].is_object());
  const Json grant = ran["result"]["result"]["grant"];
  ASSERT_TRUE(grant.is_object()) << ran["result"];
  EXPECT_TRUE(fs::exists(grant["recordFile"].get<std::string>()));
  EXPECT_EQ(scan_json_records(grants()).size(), 1u);
  const auto receipt = ran["result"]["receiptFile"];
  ASSERT_TRUE(receipt.is_string());
  EXPECT_NE(file_text(receipt.get<std::string>()).find(grant["grantId"].get<std::string>()), std::string::npos);
  EXPECT_TRUE(fs::exists(systemctl_.unit_dir() / "KorvanelEndpointHost.service"));

  auto records = read_approval_records();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const Json& consumed = records->front().record;
  EXPECT_EQ(consumed["consumed"], true);
  std::vector<std::string> events;
  for (const auto& e : consumed["auditEvents"]) events.push_back(e["eventType"]);
  EXPECT_EQ(events, (std::vector<std::string>{"privileged_action_requested", "privileged_action_approved",
                                              "privileged_action_approval_consumed"}));
  EXPECT_EQ(ran["audit"]["issuedGrantCount"], 1);

  // The grant and the approval were one use: the execution step alone now
  // finds nothing to consume, and changes nothing.
  systemctl_.clear_log();
  const app::AppHandle app{harness_.state_ptr(), nullptr, &harness_.runtime(), {}};
  PrivilegedActionFields again;
  again.action_key = "endpoint.install_service";
  EXPECT_EQ(show(perform_privileged_endpoint_action(app, again)), "error No active privileged approval exists for this action");
  EXPECT_FALSE(an_action_ran());
  EXPECT_EQ(scan_json_records(grants()).size(), 1u);

  // The token text is in no file and no answer.
  EXPECT_EQ(files_containing(data(), kStepUpSecret), std::vector<fs::path>());
  EXPECT_EQ(files_containing(harness_.config_folder(), kStepUpSecret), std::vector<fs::path>());
  for (const Json& answer : {blocked, ran}) EXPECT_EQ(answer.dump().find(kStepUpSecret), std::string::npos);
}

TEST_F(AuthorizationFlowTest, TheGatesAndTheExecutionStepRefuseInTheirOrder) {
  // Not offered in this state (no service yet): refused, nothing queued.
  const Json unsupported = execute("endpoint.start_service");
  EXPECT_EQ(unsupported["result"]["errorCode"], "action_not_supported");
  EXPECT_EQ(unsupported["result"]["message"],
            "Privileged endpoint action 'endpoint.start_service' is not supported for the current lifecycle state");
  EXPECT_EQ(unsupported["result"]["supportedActions"], unsupported["agent"]["supportedActions"]);
  EXPECT_FALSE(unsupported.contains("nextStep"));
  EXPECT_EQ(show(harness_.call("operate_endpoint_agent_cmd", {{"args", {{"action", "Install"}}}})),
            "error Unsupported endpoint agent action: Install");
  EXPECT_TRUE(scan_json_records(approvals()).empty());

  // The repair needs no approval: the step-up gate answers.
  const Json repair = call_ok("operate_endpoint_agent_cmd", {{"args", {{"action", "repair"}}}});
  EXPECT_EQ(repair["action"], "repair");
  EXPECT_EQ(repair["result"]["errorCode"], "step_up_required");
  EXPECT_EQ(repair["nextStep"]["kind"], "controller_step_up");
  EXPECT_EQ(repair["actionResult"]["resolution"]["status"], "requires_step_up");

  const app::AppHandle app{harness_.state_ptr(), nullptr, &harness_.runtime(), {}};
  PrivilegedActionFields fields;
  // An unknown key fails before a grant is issued.
  give_step_up(harness_.state(), 300'000);
  fields.action_key = "endpoint.reboot";
  EXPECT_EQ(show(perform_privileged_endpoint_action(app, fields)), "error Unsupported privileged endpoint action: endpoint.reboot");
  // A token with 10 s or less left runs nothing.
  give_step_up(harness_.state(), 10'000);
  fields.action_key = "endpoint.start_service";
  EXPECT_EQ(show(perform_privileged_endpoint_action(app, fields)), "error " + std::string(kStepUpRequiredMessage));
  // Without an attached controller, an action that needs one is denied
  // before anything is issued or consumed.
  give_step_up(harness_.state(), 300'000);
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_controller_enabled = false; }));
  fields.action_key = "endpoint.install_service";
  EXPECT_EQ(show(perform_privileged_endpoint_action(app, fields)), "error This action requires a trusted controller");
  // The organisation's policy lifts the requirement: the approval decides.
  harness_.state().security_policy_cache.set(
      app::SecurityPolicyCache{R"({"requireTrustedControllerForTaskExecution":false})", now_ms()});
  EXPECT_EQ(show(perform_privileged_endpoint_action(app, fields)), "error No active privileged approval exists for this action");
  EXPECT_TRUE(scan_json_records(grants()).empty());
  EXPECT_FALSE(an_action_ran());
}

TEST_F(AuthorizationFlowTest, RemoteClientsMeetTheSameGates) {
  // Over the remote dispatcher the key command and the service rows answer
  // the gate refusals; nothing reaches the service manager.
  auto install = remote("install_endpoint_service_cmd", Json::object());
  ASSERT_TRUE(install.has_value()) << install.error();
  EXPECT_EQ((*install)["result"]["errorCode"], "approval_required");
  auto keyed = remote("execute_privileged_endpoint_action_cmd", {{"actionKey", "endpoint.install_service"}});
  ASSERT_TRUE(keyed.has_value()) << keyed.error();
  EXPECT_EQ((*keyed)["nextStep"]["approvalId"], (*install)["nextStep"]["approvalId"]);
  EXPECT_EQ(show(remote("execute_privileged_endpoint_action_cmd", Json::object())), "error Missing arg: actionKey");
  auto start = remote("start_endpoint_service_cmd", Json::object());
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ((*start)["result"]["errorCode"], "action_not_supported");
  // The approval commands stay local.
  EXPECT_FALSE(remote("approve_pending_privileged_approval_cmd", {{"id", "x"}}).has_value());
  EXPECT_FALSE(an_action_ran());

  // Approved and stepped up, the remote install runs once.
  give_step_up(harness_.state(), 300'000);
  call_ok("approve_pending_privileged_approval_cmd", {{"id", (*install)["nextStep"]["approvalId"]}});
  auto ran = remote("install_endpoint_service_cmd", {{"displayName", "Remote Host"}});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ((*ran)["result"]["ok"], true) << (*ran)["result"];
  EXPECT_NE(file_text(systemctl_.unit_dir() / "KorvanelEndpointHost.service").find("Description=Remote Host"),
            std::string::npos);
  // Starting it is offered now, and runs only past a step-up.
  harness_.state().step_up_token_cache.set(std::nullopt);
  systemctl_.clear_log();
  auto start_refused = remote("start_endpoint_service_cmd", Json::object());
  ASSERT_TRUE(start_refused.has_value()) << start_refused.error();
  EXPECT_EQ((*start_refused)["result"]["errorCode"], "step_up_required") << (*start_refused)["result"];
  auto verbs = systemctl_.verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "start"), 0);
  give_step_up(harness_.state(), 300'000);
  auto started = remote("start_endpoint_service_cmd", Json::object());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["actionKey"], "endpoint.start_service");
  EXPECT_TRUE((*started)["result"]["result"]["grant"].is_object()) << (*started)["result"];
  verbs = systemctl_.verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "start"), 1);
}

TEST_F(AuthorizationFlowTest, TheAgentStatusCarriesTheManifestAndTheStores) {
  give_step_up(harness_.state(), 300'000);
  const Json status = call_ok("get_endpoint_agent_status_cmd", Json::object());
  EXPECT_EQ(status["source"], "live");
  EXPECT_EQ(status["authorization"], status["agent"]["authorization"]);
  const Json& manifest = status["authorization"];
  EXPECT_EQ(manifest["policyContext"]["fetchMode"], "runtime_cache_and_config");
  EXPECT_EQ(manifest["policyContext"]["stepUpToken"]["valid"], true);
  ASSERT_EQ(manifest["actionDefinitions"].size(), status["agent"]["supportedActions"].size());
  EXPECT_EQ(manifest["requiredScopes"], (Json{"endpoint.admin", "privileged.execute"}));
  EXPECT_EQ(status["audit"]["eventTypes"], (Json{"endpoint.privileged_action"}));
  EXPECT_EQ(status["audit"]["approvalQueueDir"], approvals().string());
  EXPECT_EQ(status.dump().find(kStepUpSecret), std::string::npos);
}

// The one-shot mode in this process: with no application state there is
// no step-up, so nothing runs.
TEST_F(AuthorizationFlowTest, TheCommandLineModeStopsAtTheGates) {
  model::EndpointAgentActionArgs args;
  args.action = "install";
  const Json first = *run_endpoint_agent_action_cli(args);
  EXPECT_EQ(first["result"]["errorCode"], "approval_required");
  const Json second = *run_endpoint_agent_action_cli(args);
  EXPECT_EQ(second["nextStep"]["approvalId"], first["nextStep"]["approvalId"]);
  EXPECT_EQ(first["authorization"]["policyContext"]["fetchMode"], "config_snapshot");

  // Installed by other means, "start" is offered and wants a step-up.
  EXPECT_TRUE(call_ok("install_endpoint_service_cmd", Json::object())["present"] == true);
  systemctl_.clear_log();
  args.action = "start";
  const Json start = *run_endpoint_agent_action_cli(args);
  if (start["result"]["errorCode"] == "action_not_supported") {
    EXPECT_EQ(start["supportedActions"], start["agent"]["supportedActions"]);
  } else {
    EXPECT_EQ(start["result"]["errorCode"], "step_up_required") << start["result"];
    EXPECT_EQ(start["nextStep"]["kind"], "controller_step_up");
  }
  for (const auto& verbs : systemctl_.verbs()) EXPECT_NE(verbs, "start");
  args.action = "restart";
  EXPECT_EQ(run_endpoint_agent_action_cli(args).error(), "Unsupported endpoint agent action: restart");
}

// The real program's one-shot mode: printed answers and exit codes.
TEST_F(AuthorizationFlowTest, TheProgramPrintsItsAnswerAndExitsByOutcome) {
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{kKorvanel.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto ran = run_process(ProcessOptions{.argv = argv, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(ran.has_value());
    return ran ? *ran : ProcessResult{};
  };
  const auto printed = [](const ProcessResult& r) { return json::parse_json(r.stdout_text).value_or(Json()); };
  const ProcessResult missing = run({"--endpoint-agent-action"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(printed(missing), (Json{{"errorCode", "endpoint_agent_action_missing"},
                                    {"message", "Missing value for --endpoint-agent-action"},
                                    {"ok", false}}));
  const ProcessResult restart = run({"--endpoint-agent-action", "restart"});
  EXPECT_EQ(restart.exit_code, 1);
  EXPECT_EQ(printed(restart).value("errorCode", ""), "endpoint_agent_action_failed") << restart.stdout_text;
  EXPECT_NE(restart.stdout_text.find("Unsupported endpoint agent action: restart"), std::string::npos);

  const ProcessResult first = run({"--endpoint-agent-action", "install", "--force"});
  const ProcessResult second = run({"--endpoint-agent-action", "install"});
  for (const auto* r : {&first, &second}) EXPECT_EQ(r->exit_code, 0) << r->stdout_text << r->stderr_text;
  const auto a = json::parse_json(first.stdout_text);
  const auto b = json::parse_json(second.stdout_text);
  ASSERT_TRUE(a && b) << first.stdout_text;
  const std::string code = (*a)["result"]["errorCode"];
  if (code == "approval_required") {
    // Both runs wait on the one queued approval.
    const auto approval_of = [](const Json& r) { return r["actionResult"]["resolution"]["approval"]["requestId"]; };
    EXPECT_TRUE(approval_of(*a).is_string()) << first.stdout_text;
    EXPECT_EQ(approval_of(*a), approval_of(*b));
    EXPECT_EQ(scan_json_records(approvals()).size(), 1u);
  } else {
    // This build's own bundle may not offer an install here.
    EXPECT_EQ(code, "action_not_supported") << first.stdout_text;
  }
  const ProcessResult start = run({"--endpoint-agent-action", "start"});
  EXPECT_EQ(start.exit_code, 0) << start.stdout_text;
  const auto s = json::parse_json(start.stdout_text);
  ASSERT_TRUE(s.has_value());
  const std::string start_code = (*s)["result"]["errorCode"];
  EXPECT_TRUE(start_code == "step_up_required" || start_code == "action_not_supported") << start.stdout_text;
  EXPECT_FALSE(an_action_ran());
}

}  // namespace
}  // namespace korvanel::endpoint::test
