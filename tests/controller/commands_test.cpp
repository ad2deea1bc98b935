// Every controller command through the real command table against the
// double: the listener, method, encoded path, query and body each one
// sends, the step-up header on exactly four, what is refused before
// anything is sent, and the device queries' own rules.
#include "controller/commands.hpp"

#include "cloud/keyring.hpp"
#include "controller/controller_fixture.hpp"

namespace korvanel::controller {
namespace {

// Every test starts signed in, holding a step-up token, with an empty request log. The log then
// shows only what the test's own commands send.
class CommandsTest : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // If the base fixture has failed or skipped the test, there is no service double to sign in
    // against, so setup stops here.
    if (HasFatalFailure() || IsSkipped()) return;
    sign_in();
    // The step-up is taken before the log is cleared, so its token request does not appear among
    // the requests the tests inspect.
    step_up();
    cloud.clear_requests();
  }
};

// What the double's echo routes answer for one invoke.
struct EchoCase {
  // The command name as registered in the command table, followed by its JSON arguments as text.
  std::string command;
  std::string args;
  // "relay" or "web": the listener of the double that received the request, which shows which base
  // the command used.
  std::string listener;
  std::string method;
  std::string path;
  // The query as the double received it, still form-encoded; empty when nothing was sent.
  std::string query;
  std::string body;  // compact JSON; "null" for none
  // Defaults to false. Only the revoke and the two rotation cases set it, because only they send
  // the step-up header.
  bool step_up = false;
};

TEST_F(CommandsTest, EachCommandSendsItsRequest) {
  // The cases also trace argument rules. The audit limit defaults to 200 and is clamped to 1..500,
  // so 0 gives 1 and 4294967295 gives 500. The controller-list scope is sent as given (" All "
  // gives "+All+"), while discovery scopes are normalised. A siteId is trimmed, including a
  // trailing U+2003 em space, and dropped when only spaces remain. The snippet and task bodies
  // always carry every member, with null or empty defaults.
  const std::vector<EchoCase> cases = {
      {"get_org_members", "{}", "relay", "GET", "/api/org/members", "", "null"},
      {"get_audit_events", "{}", "relay", "GET", "/api/audit", "limit=200", "null"},
      {"get_audit_events", R"({"limit":0})", "relay", "GET", "/api/audit", "limit=1", "null"},
      {"get_audit_events", R"({"limit":500})", "relay", "GET", "/api/audit", "limit=500", "null"},
      {"get_audit_events", R"({"limit":501})", "relay", "GET", "/api/audit", "limit=500", "null"},
      {"get_audit_events", R"({"limit":4294967295,"eventType":""})", "relay", "GET", "/api/audit",
       "limit=500&eventType=", "null"},
      {"get_audit_events", R"({"limit":7,"eventType":"sign in"})", "relay", "GET", "/api/audit",
       "limit=7&eventType=sign+in", "null"},
      {"get_controller_devices", "{}", "relay", "GET", "/api/controllers", "", "null"},
      {"get_controller_devices", R"({"scope":" All "})", "relay", "GET", "/api/controllers", "scope=+All+", "null"},
      {"revoke_controller_device", R"({"controllerDeviceId":"ctrl/../x"})", "relay", "DELETE",
       "/api/controllers/ctrl%2F..%2Fx", "", "null", true},
      {"get_pending_rotations", "{}", "relay", "GET", "/api/device/pending-rotations", "", "null"},
      {"approve_pending_rotation", R"({"instanceId":"i-1","keyId":"k-1"})", "relay", "POST",
       "/api/device/approve-rotation", "", R"({"instanceId":"i-1","keyId":"k-1"})", true},
      {"reject_pending_rotation", R"({"instanceId":"i-1","keyId":"k-2"})", "relay", "POST",
       "/api/device/reject-rotation", "", R"({"instanceId":"i-1","keyId":"k-2"})", true},
      {"get_discovery_overview", "{}", "relay", "GET", "/api/discovery/overview", "", "null"},
      {"get_discovery_overview", R"({"scope":"ALL"})", "relay", "GET", "/api/discovery/overview", "scope=all", "null"},
      {"get_discovery_overview", R"({"scope":"all "})", "relay", "GET", "/api/discovery/overview", "scope=assigned",
       "null"},
      {"get_discovery_overview", R"({"scope":""})", "relay", "GET", "/api/discovery/overview", "scope=assigned",
       "null"},
      {"list_discovery_sites", R"({"siteId":"  site 1\u2003"})", "relay", "GET", "/api/discovery/sites",
       "siteId=site+1", "null"},
      {"list_discovery_sites", R"({"scope":"all","siteId":"   "})", "relay", "GET", "/api/discovery/sites",
       "scope=all", "null"},
      {"list_discovery_probes", R"({"siteId":"s","reachability":" up "})", "relay", "GET", "/api/discovery/probes",
       "siteId=s&reachability=up", "null"},
      {"list_discovered_devices", R"({"installability":"ready"})", "relay", "GET", "/api/discovery/devices",
       "installability=ready", "null"},
      {"list_discovered_devices", R"({"scope":"x","siteId":"s","reachability":"r","installability":"i"})", "relay",
       "GET", "/api/discovery/devices", "scope=assigned&siteId=s&reachability=r&installability=i", "null"},
      {"get_discovered_device", R"({"id":"d?1#2","scope":"all"})", "relay", "GET", "/api/discovery/devices/d%3F1%232",
       "scope=all", "null"},
      {"list_target_groups", "{}", "web", "GET", "/api/groups", "", "null"},
      {"create_target_group", R"({"name":"g","selector":{"os":["linux"]}})", "web", "POST", "/api/groups", "",
       R"({"name":"g","selector":{"os":["linux"]}})"},
      {"delete_target_group", R"({"groupId":"g 1"})", "web", "DELETE", "/api/groups/g%201", "", "null"},
      {"list_saved_snippets", "{}", "relay", "GET", "/api/snippets", "", "null"},
      {"create_saved_snippet", R"({"name":"n","command":"ls -la"})", "relay", "POST", "/api/snippets", "",
       R"({"command":"ls -la","name":"n","workingDir":null})"},
      {"create_saved_snippet", R"({"name":"n","command":"c","workingDir":"/tmp"})", "relay", "POST", "/api/snippets",
       "", R"({"command":"c","name":"n","workingDir":"/tmp"})"},
      {"delete_saved_snippet", R"({"snippetId":"s-1"})", "relay", "DELETE", "/api/snippets/s-1", "", "null"},
      {"get_instance_tags", R"({"instanceId":"i-1"})", "web", "GET", "/api/tags/i-1", "", "null"},
      {"update_instance_tags", R"({"instanceId":"i-1","tags":["a","b"]})", "web", "PUT", "/api/tags/i-1", "",
       R"({"tags":["a","b"]})"},
      {"list_endpoint_operation_templates", "{}", "relay", "GET", "/api/endpoint-operations/templates", "", "null"},
      {"get_endpoint_operation_template", R"({"args":{"id":"t/1"}})", "relay", "GET",
       "/api/endpoint-operations/templates/t%2F1", "", "null"},
      {"create_endpoint_operation_task", R"({"args":{"templateId":"t-1"}})", "relay", "POST",
       "/api/endpoint-operations/tasks", "",
       R"({"assignedWorkerId":null,"doctrineSnapshot":null,"inputs":{},"routingPolicy":null,"targetInstanceIds":[],"templateId":"t-1"})"},
      {"create_endpoint_operation_task",
       R"({"args":{"templateId":"t-1","inputs":[1],"targetInstanceIds":["a"],"assignedWorkerId":"w","routingPolicy":"p","doctrineSnapshot":{"d":1}}})",
       "relay", "POST", "/api/endpoint-operations/tasks", "",
       R"({"assignedWorkerId":"w","doctrineSnapshot":{"d":1},"inputs":[1],"routingPolicy":"p","targetInstanceIds":["a"],"templateId":"t-1"})"},
      {"get_instance_media_transport_config_cmd", R"({"instanceId":"i-1"})", "relay", "GET",
       "/api/instances/i-1/media-transport-config", "", "null"},
      {"get_instance_media_session_bootstrap_cmd", R"({"instanceId":"i-1"})", "relay", "GET",
       "/api/instances/i-1/media-session", "", "null"},
      {"report_instance_media_usage_cmd", R"({"instanceId":"i-1","payload":{"bytes":5}})", "relay", "POST",
       "/api/instances/i-1/media-usage", "", R"({"bytes":5})"},
      {"report_instance_terminal_usage_cmd", R"({"instanceId":"i-1","payload":[1,"two"]})", "relay", "POST",
       "/api/instances/i-1/terminal-usage", "", R"([1,"two"])"},
  };
  for (const auto& c : cases) {
    const auto args = json::parse_json(c.args);
    ASSERT_TRUE(args) << c.args;
    // run goes through the real command table, so the surface's own argument checks apply before
    // the controller code is reached.
    const auto answer = run(c.command, *args);
    ASSERT_TRUE(answer) << c.command << " " << c.args << ": " << answer.error();
    const std::string label = c.command + " " + c.args;
    EXPECT_EQ((*answer)["listener"], c.listener) << label;
    EXPECT_EQ((*answer)["method"], c.method) << label;
    EXPECT_EQ((*answer)["path"], c.path) << label;
    EXPECT_EQ((*answer)["query"], c.query) << label;
    // The double echoes the request body, and "null" means no body was sent. The expected texts
    // list object members in name order, the order in which the compact dump writes them.
    EXPECT_EQ(json::dump_compact((*answer)["body"]), c.body) << label;
    EXPECT_EQ((*answer)["stepUp"], c.step_up) << label;
  }
  // Every request carried the controller's bearer and a proof the double accepted.
  for (const auto& r : cloud.requests()) {
    EXPECT_TRUE(r.bearer) << r.target;
    EXPECT_EQ(r.proof, "accepted") << r.target;
  }
}

TEST_F(CommandsTest, ExactlyFourCommandsNeedAStepUpAndSendNothingWithoutOne) {
  // With the step-up token cleared, each of these four commands fails with kStepUpUnavailable. The
  // only requests allowed in the log are to the token route, so no command reaches its own route.
  clear_controller_step_up_token(*state);
  cloud.clear_requests();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"revoke_controller_device", R"({"controllerDeviceId":"ctrl-1"})"},
      {"approve_pending_rotation", R"({"instanceId":"i","keyId":"k"})"},
      {"reject_pending_rotation", R"({"instanceId":"i","keyId":"k"})"},
      {"update_org_security_policy", R"({"policy":{"requireStepUp":false}})"},
  };
  for (const auto& [command, args] : cases) {
    const auto answer = run(command, *json::parse_json(args));
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), kStepUpUnavailable) << command;
  }
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.target, "/api/controllers/token") << "sent without a step-up";
  // The organisation switch is not one of them.
  EXPECT_TRUE(run("switch_controller_organization", {{"organizationId", "org-personal"}}));
}

TEST_F(CommandsTest, IdsThatNameNoSegmentAreRefusedUnsent) {
  // Each id is empty, "." or "..". The expected error names the first member of the object, so
  // update_instance_tags reports instanceId, which sorts before tags.
  const std::vector<std::pair<std::string, json::Json>> cases = {
      {"revoke_controller_device", {{"controllerDeviceId", ""}}},
      {"revoke_controller_device", {{"controllerDeviceId", ".."}}},
      {"delete_target_group", {{"groupId", "."}}},
      {"delete_saved_snippet", {{"snippetId", ""}}},
      {"get_instance_tags", {{"instanceId", ".."}}},
      {"update_instance_tags", {{"instanceId", ""}, {"tags", json::Json::array()}}},
      {"get_discovered_device", {{"id", ""}}},
      {"get_cloud_devices_ticket", {{"instanceId", ".."}}},
      {"get_instance_relay_runtime_status_cmd", {{"instanceId", ""}}},
      {"report_instance_media_usage_cmd", {{"instanceId", "."}, {"payload", 1}}},
  };
  for (const auto& [command, args] : cases) {
    const auto answer = run(command, args);
    ASSERT_FALSE(answer) << command;
    const std::string argument = args.begin().key();
    EXPECT_EQ(answer.error(), argument + " is required") << command;
  }
  EXPECT_TRUE(cloud.requests().empty());
  // The record argument is checked by the command surface first.
  const auto missing = run("get_endpoint_operation_template", {{"args", json::Json::object()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("`id`"), std::string::npos) << missing.error();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CommandsTest, FixturesAnswerWithoutARequest) {
  env.set("KORVANEL_E2E", "1");
  // The fixture is installed with the end-to-end variable set. Its members then answer the
  // matching commands directly, without a request.
  ASSERT_TRUE(run("set_e2e_fixture", json::parse_json(R"({"fixture":{"pendingRotations":{"pendingRotations":[1]},
    "securityPolicy":{"fixture":true},"savedSnippets":[],"auditEvents":null}})").value()));
  EXPECT_EQ(run("get_pending_rotations").value(), (json::Json{{"pendingRotations", {1}}}));
  EXPECT_EQ(run("get_org_security_policy").value(), (json::Json{{"fixture", true}}));
  EXPECT_EQ(run("list_saved_snippets").value(), json::Json::array());
  // A security policy taken from the fixture is not put into the cache that a real answer fills.
  EXPECT_FALSE(cached_security_policy(*state));
  EXPECT_TRUE(cloud.requests().empty());
  // A member the fixture lacks goes to the service.
  EXPECT_EQ(run("get_audit_events", {{"limit", 3}}).value()["query"], "limit=3");
}

TEST_F(CommandsTest, TheSecurityPolicyIsCachedAfterAGoodAnswerOnly) {
  const auto policy = run("get_org_security_policy");
  ASSERT_TRUE(policy) << policy.error();
  // A successful read fills the cache with exactly the returned policy.
  EXPECT_EQ(cached_security_policy(*state), *policy);
  const json::Json flags = {{"requireStepUp", false}, {"requireTrustedController", true}, {"allowRemoteDesktop", true},
                            {"allowTerminal", false}};
  const auto updated = run("update_org_security_policy", {{"policy", flags}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, flags);
  // A successful update replaces the cache with the policy from the answer.
  EXPECT_EQ(cached_security_policy(*state), flags);
  // The next PATCH is answered 403. The refused update must leave the cache holding the flags from
  // the last good answer.
  cloud.add_fault({.method = "PATCH", .path = "/api/org/security-policy", .status = 403,
                   .body = R"({"error":"trusted_controller_required"})"});
  const auto refused = run("update_org_security_policy", {{"policy", {{"x", 1}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "PATCH /api/org/security-policy failed (403 Forbidden): This action requires a trusted controller");
  EXPECT_EQ(cached_security_policy(*state), flags);
}

TEST_F(CommandsTest, AnyControllerRequestAnswered401SignsOut) {
  // A 401 on a controller route signs the controller out entirely. The private key is removed, the
  // stored controller is disabled and the cached access token is dropped, so the next command
  // fails for lack of a key.
  cloud.add_fault({.method = "GET", .path = "/api/org", .status = 401, .body = R"({"error":"revoked"})"});
  const auto answer = run("get_org_context");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "GET /api/org failed (401 Unauthorized): Sign in again to continue");
  EXPECT_FALSE(cloud::load_controller_private_key());
  EXPECT_FALSE(config::load_config().cloud_controller_enabled);
  EXPECT_FALSE(cached_controller_access_token(*state));
  EXPECT_EQ(run("get_org_members").error(), kMissingControllerKey);
}

TEST_F(CommandsTest, ASwitchReplacesTheSessionOnlyWhenThePatchSucceeds) {
  const auto token = cached_controller_access_token(*state);
  ASSERT_TRUE(token);
  ASSERT_TRUE(run("get_org_security_policy"));
  // The PATCH fails, so the access token, the step-up token and the cached policy must all survive
  // unchanged.
  cloud.add_fault({.method = "PATCH", .path = "/api/orgs/default", .status = 500, .body = "boom"});
  const auto failed = run("switch_controller_organization", {{"organizationId", "org-personal"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "PATCH /api/orgs/default failed (500 Internal Server Error): boom");
  EXPECT_EQ(cached_controller_access_token(*state)->token, token->token);
  EXPECT_TRUE(cached_controller_step_up_token(*state));
  EXPECT_TRUE(cached_security_policy(*state));

  // This time the PATCH succeeds, and only the later reread of /api/org fails with 503. The switch
  // still succeeds: organization is null, while organizations and status already show the new
  // organisation.
  cloud.add_fault({.method = "GET", .path = "/api/org", .status = 503, .body = ""});
  const auto switched = run("switch_controller_organization", {{"organizationId", "org-personal"}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ((*switched)["ok"], true);
  EXPECT_EQ((*switched)["switch"]["organizationId"], "org-personal");
  EXPECT_TRUE((*switched)["organization"].is_null());
  EXPECT_EQ((*switched)["organizations"]["currentOrganizationId"], "org-personal");
  EXPECT_EQ((*switched)["status"]["orgName"], "Personal");
  EXPECT_EQ((*switched)["status"]["organizationType"], "personal");
  EXPECT_TRUE((*switched)["status"].contains("cachedTokenExpiresAtMs"));
  // The status has no step-up expiry, because a switch discards the step-up token.
  EXPECT_FALSE((*switched)["status"].contains("cachedStepUpExpiresAtMs"));
  // A fresh token was fetched for the new organisation; nothing else carried over.
  EXPECT_NE(cached_controller_access_token(*state)->token, token->token);
  EXPECT_FALSE(cached_controller_step_up_token(*state));
  EXPECT_FALSE(cached_security_policy(*state));
  EXPECT_EQ(run("get_org_context").value()["organizationName"], "Personal");
}

TEST_F(CommandsTest, TheDeviceListKeepsOtherWorkstationsOfKnownSystems) {
  // With an instance id set, the device list leaves out this workstation's own entry.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_instance_id = "instance-own"; }));
  world().with([](doubles::ControllerWorldData& data) {
    data.instances = json::Json::parse(R"([
      {"id":"instance-own","os":"linux"},
      {"id":"w-1","os":"Windows"},
      {"id":"w-2","os":"linux","name":"kept"},
      {"id":"w-3"},
      {"id":7,"os":"macos"},
      {"id":"w-4","os":"macos"},
      "junk"])");
  });
  const auto devices = run("get_cloud_devices");
  ASSERT_TRUE(devices) << devices.error();
  // An id that is not text counts as empty, which is not this workstation's.
  EXPECT_EQ(*devices, json::Json::parse(
                          R"([{"id":"w-2","os":"linux","name":"kept"},{"id":7,"os":"macos"},{"id":"w-4","os":"macos"}])"));

  // Not linked: every element with a known system and an id.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_instance_id.reset(); }));
  EXPECT_EQ(run("get_cloud_devices").value().size(), 3u);
  cloud.clear_requests();
  // The current-device command needs a linked instance id. Without one it fails with kNotLinked
  // before anything is sent.
  EXPECT_EQ(run("get_current_cloud_device_cmd").error(), kNotLinked);
  EXPECT_TRUE(cloud.requests().empty());

  cloud.add_fault({.method = "GET", .path = "/api/instances", .status = 502, .body = "gateway"});
  // A failed instance list is reported as "API error" with the status alone, and the body is not
  // included. A 200 answer holding an object instead of a list also fails.
  EXPECT_EQ(run("get_cloud_devices").error(), "API error: 502 Bad Gateway");
  cloud.add_fault({.method = "GET", .path = "/api/instances", .status = 200, .body = "{}"});
  EXPECT_FALSE(run("get_cloud_devices"));
}

TEST_F(CommandsTest, TheCurrentDeviceAndTheTicketUseTheirOwnTexts) {
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_instance_id = "instance-linux"; }));
  // The double knows instance-linux by the name build-box.
  EXPECT_EQ(run("get_current_cloud_device_cmd").value()["name"], "build-box");
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_instance_id = "instance-gone"; }));
  // An unknown instance is reported with the command's own prefix and the raw response body.
  EXPECT_EQ(run("get_current_cloud_device_cmd").error(),
            R"(Current cloud device request failed (404 Not Found): {"error":"unknown_instance"})");
  cloud.add_fault({.method = "GET", .path = "/api/instances/instance-gone", .status = 200, .body = "not json"});
  // A 200 answer that is not JSON is reported as an invalid payload, not as a request failure.
  EXPECT_TRUE(run("get_current_cloud_device_cmd").error().starts_with("Invalid current cloud device payload: "));

  const auto ticket = run("get_cloud_devices_ticket", {{"instanceId", "instance-linux"}});
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ((*ticket)["instanceId"], "instance-linux");
  // seen counts the double's requests by method and path, so this shows the ticket was asked for
  // exactly once.
  EXPECT_EQ(seen("POST", "/api/instances/instance-linux/relay-ticket"), 1u);

  // "w/1" is encoded as w%2F1 in the ticket path. A 401 here keeps the ticket's own text but still
  // signs the controller out.
  cloud.add_fault({.method = "POST", .path = "/api/instances/w%2F1/relay-ticket", .status = 401, .body = "bye"});
  EXPECT_EQ(run("get_cloud_devices_ticket", {{"instanceId", "w/1"}}).error(),
            "Relay ticket request failed (401 Unauthorized): bye");
  EXPECT_FALSE(cloud::load_controller_private_key());
  EXPECT_FALSE(config::load_config().cloud_controller_enabled);
}

TEST_F(CommandsTest, TheRelayStatusGivesUpAfterTenSecondsAndKeepsTheSessionOn401) {
  const auto status = run("get_instance_relay_runtime_status_cmd", {{"instanceId", "i 1"}});
  ASSERT_TRUE(status) << status.error();
  // The double echoes the id as it arrived, showing that the space was sent as %20.
  EXPECT_EQ((*status)["instanceId"], "i%201");

  // Unlike controller routes, a 401 from the relay status route leaves the controller signed in.
  cloud.add_fault({.method = "GET", .path = "/status/i-1", .status = 401, .body = "no"});
  EXPECT_EQ(run("get_instance_relay_runtime_status_cmd", {{"instanceId", "i-1"}}).error(),
            "Relay status request failed (401 Unauthorized): no");
  EXPECT_TRUE(controller_signed_in(config::load_config()));

  cloud.add_fault({.method = "GET", .path = "/status/i-1", .status = 200, .body = "<html>"});
  EXPECT_TRUE(run("get_instance_relay_runtime_status_cmd", {{"instanceId", "i-1"}})
                  .error()
                  .starts_with("Failed to parse relay status JSON: "));

  // An answer delayed by 11000 ms exceeds the command's ten-second limit. The command fails with
  // the fetch-failure prefix instead of waiting for the answer.
  cloud.add_fault({.method = "GET", .path = "/status/i-1", .delay_ms = 11'000});
  const auto late = run("get_instance_relay_runtime_status_cmd", {{"instanceId", "i-1"}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Failed to fetch relay status: ")) << late.error();
}

}  // namespace
}  // namespace korvanel::controller
