// The authorization layer's pieces on their own: the operator and token
// states, the evaluation and resolution rules, the policy context's counts,
// the approval queue, and the grants with their bounds and their one use.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/grants.hpp"
#include "endpoint/authorization/operator_identity.hpp"
#include "endpoint/authorization/policy.hpp"
#include "endpoint/authorization_fixture.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/bundle_fixture.hpp"

namespace korvanel::endpoint::test {
namespace {

// Copies, so that a loop never walks a temporary's members.
std::vector<StoredRecord> stored_approvals() { return read_approval_records().value(); }
Json pending_approvals() { return get_pending_privileged_approvals_cmd().value(); }

class AuthorizationTest : public EndpointTest {
 protected:
  // lookup_ is initialised before the constructor body runs, so the operator settings written
  // below go through the overridden lookup under the test's data folder. The program folder is
  // created first, and a failed config update is recorded without stopping the fixture.
  AuthorizationTest() : lookup_(data() / "program" / "korvanel") {
    fs::create_directories(data() / "program");
    EXPECT_TRUE(config::update_config([](config::Config& c) { configure_operator(c); }));
  }
  // Queue folder for approval records under the runtime folder. Tests compare each returned
  // queueDir against it and write hand-made records straight into it.
  fs::path approvals() const { return runtime() / "privileged-approvals"; }
  // Folder where issued grants are stored. Tests compare each returned grantsDir against it and
  // count the files written here.
  fs::path grants() const { return runtime() / "privileged-grants"; }
  // Builds a request from the action's own definition. If the result fails, the failure is
  // recorded and a null Json is returned so the test can go on. While a request for the same key
  // is still pending, this hands back that same record instead of a new one.
  Json create(std::string_view key) {
    auto made = create_privileged_approval_request(key, endpoint_action_definition(key));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? *made : Json();
  }
  // Resolves the record's id as an approval. This succeeds only while state_ holds a step-up token
  // with more than the margin left and the configured operator may resolve. Otherwise the failure
  // is recorded and a null Json is returned.
  Json approve(const Json& record) {
    auto approved = resolve_privileged_approval(*state_, record["id"].get<std::string>(), true);
    EXPECT_TRUE(approved.has_value()) << (approved ? "" : approved.error());
    return approved ? *approved : Json();
  }

  config::ScopedConfigLookupOverride lookup_;
  // Holds the step-up token cache. give_step_up fills it, and both resolution and grant issue read
  // it, so each test sets it before those calls.
  std::shared_ptr<app::AppState> state_ = app::new_app_state();
};

// Leading and trailing whitespace, including U+00A0 and U+2003, is trimmed. Only ASCII letters are
// lowercased, so "Ünï@X" becomes "Ünï@x". The controller address is preferred over the cloud user
// address. The source names whichever one supplied the result, or "unknown" when neither did.
TEST(OperatorIdentity, EmailsAreNormalisedAndTheSourceFollowsThem) {
  struct Case {
    std::optional<std::string> controller, cloud, email;
    std::string source;
  };
  // In row one the controller wins although a cloud address is set. In row two the blank
  // controller value falls back to the cloud address.
  for (const auto& c : {Case{"  Admin@Example.TEST\t", "u@x", "admin@example.test", "controller"},
                        Case{"   ", " Cloud@X.test ", "cloud@x.test", "cloud"},
                        Case{std::nullopt, std::nullopt, std::nullopt, "unknown"},
                        Case{"\u00a0Ünï@X\u2003", std::nullopt, "Ünï@x", "controller"}}) {
    config::Config config;
    config.cloud_controller_email = c.controller;
    config.cloud_user_email = c.cloud;
    // The normalised address is compared with the row's expected value, including nullopt for row
    // three.
    EXPECT_EQ(current_operator_email(config), c.email);
    // The source follows the address actually chosen: "cloud" in row two, even though a controller
    // value exists.
    EXPECT_EQ(operator_identity_source(config), c.source);
    const Json identity = operator_identity(config);
    // The identity object always has nine keys, whichever of the addresses are set.
    EXPECT_EQ(identity.size(), 9u);
    // The identity shows the controller address exactly as configured, untrimmed, or null when
    // unset.
    EXPECT_EQ(identity["controllerEmail"], c.controller ? Json(*c.controller) : Json(nullptr));
  }
  // Attachment needs the flag enabled and a non-empty device id. The id is not trimmed, so "  "
  // counts as present, while disabling the flag detaches even with that id.
  config::Config attached;
  attached.cloud_controller_enabled = true;
  attached.cloud_controller_device_id = "";
  EXPECT_FALSE(controller_attached(attached));
  attached.cloud_controller_device_id = "  ";
  EXPECT_TRUE(controller_attached(attached));
  attached.cloud_controller_enabled = false;
  EXPECT_FALSE(controller_attached(attached));
}

// A token counts as valid only when strictly more than the margin remains. With a margin of
// 10'000, 10'000 left is invalid and 10'001 is valid. Without a cache, every field is false or
// null.
TEST(OperatorIdentity, ATokenIsValidOnlyBeyondTheMarginAndNeverShown) {
  const std::uint64_t now = 1'000'000;
  EXPECT_EQ(step_up_cache_json(std::nullopt, now, 10'000),
            (Json{{"cached", false}, {"expiresAtMs", nullptr}, {"valid", false}}));
  // Each pair is the remaining time after now and whether the token counts as valid. Zero means it
  // expires right now.
  for (const auto& [left, valid] : {std::pair{10'000, false}, {10'001, true}, {0, false}}) {
    const Json state = step_up_cache_json(app::TokenCache{"secret", now + left}, now, 10'000);
    EXPECT_EQ(state["valid"], valid) << left;
    // Expiry is reported whether or not the token counts as valid.
    EXPECT_EQ(state["expiresAtMs"], now + left);
    // The token text itself must never appear anywhere in the reported state.
    EXPECT_EQ(state.dump().find("secret"), std::string::npos);
  }
}

// When the key is missing, an array is created holding one event made of eventType, atMs, actor
// and details.
TEST(OperatorIdentity, AuditEventsGoOnlyIntoAnArray) {
  Json without = Json::object();
  append_audit_event(without, "x", 5, Json{{"a", 1}}, Json::object());
  EXPECT_EQ(without["auditEvents"],
            Json::array({{{"eventType", "x"}, {"atMs", 5}, {"actor", {{"a", 1}}}, {"details", Json::object()}}}));
  // A non-array auditEvents value, null or text, is left alone, and so is a record that is not an
  // object. Each of these stays byte-for-byte as it was.
  for (Json record : {Json{{"auditEvents", "text"}}, Json{{"auditEvents", nullptr}}, Json::array()}) {
    const Json before = record;
    append_audit_event(record, "x", 5, nullptr, nullptr);
    EXPECT_EQ(record, before);
  }
}

TEST(OperatorIdentity, RecordsMatchOnKeyEndpointOrganisationAndRequester) {
  config::Config config;
  configure_operator(config);
  const Json mine{{"actionKey", "endpoint.install_service"},
                  {"endpointId", "instance-1"},
                  {"orgId", "org-1"},
                  {"requestedByUserEmail", " ADMIN@example.test"}};
  EXPECT_TRUE(operator_email_matches(mine, "endpoint.install_service", config));
  struct Change {
    const char* key;
    Json value;
  };
  // Each row changes one field of a matching record. Any single mismatch fails the match: a wrong
  // key, endpoint or organisation, a null organisation, another or blank requester, or a
  // non-string key.
  for (const auto& c : {Change{"actionKey", "endpoint.remove_service"}, Change{"endpointId", "instance-2"},
                        Change{"orgId", nullptr}, Change{"requestedByUserEmail", "other@example.test"},
                        Change{"requestedByUserEmail", "  "}, Change{"actionKey", 5}}) {
    Json record = mine;
    record[c.key] = c.value;
    EXPECT_FALSE(operator_email_matches(record, "endpoint.install_service", config)) << c.key << c.value;
  }
  // No e-mail on either side matches; only one side never does.
  config::Config anonymous;
  // Neither side has an address here, so they count as matching.
  EXPECT_TRUE(requester_matches_operator(Json{{"requestedByUserEmail", nullptr}}, "requestedByUserEmail", anonymous));
  // The record names a requester but the config has no operator address, so they do not match.
  EXPECT_FALSE(requester_matches_operator(mine, "requestedByUserEmail", anonymous));
}

// One row per rule of the evaluation and the resolution.
TEST(AuthorizationRules, EvaluationMergesTheOrganisationRuleAndTheContext) {
  // One row per rule. A non-boolean organisation value is ignored. A boolean organisation value
  // overrides the definition's requirement, and the source says which input decided. Without an
  // organisation rule, an attached controller satisfies the requirement.
  struct Case {
    const char* name;
    Json org_value;  // requireTrustedControllerForTaskExecution, or null for none
    bool definition_requires;
    bool attached;
    const char* decision;
    const char* source;
  };
  const Case cases[] = {
      {"org string changes nothing", "true", false, false, "allow", "local_default_stub"},
      {"org false overrides", false, true, false, "allow", "controller_org_policy_snapshot"},
      {"org true requires", true, false, false, "deny", "controller_org_policy_snapshot"},
      {"attached satisfies", nullptr, true, true, "allow", "controller_config_stub"},
      {"unattached is denied", nullptr, true, false, "deny", "local_default_stub"},
  };
  for (const auto& c : cases) {
    Json definition = endpoint_action_definition(kActionStartService);
    // The definition's own requirement is set per row. It matters only when the organisation rule
    // is absent or ignored.
    definition["policyStub"]["trustedControllerRequired"] = c.definition_requires;
    Json context{{"controllerAttached", c.attached}, {"fetchMode", "runtime_cache_and_config"}};
    // The organisation policy is added only for rows that give one, so null rows exercise the
    // definition-and-attachment path alone.
    if (!c.org_value.is_null()) {
      context["orgSecurityPolicy"] = {{"value", {{"requireTrustedControllerForTaskExecution", c.org_value}}}};
    }
    const Json stub = evaluate_trusted_controller_policy(definition, context)["policyStub"];
    EXPECT_EQ(stub["decision"], c.decision) << c.name;
    EXPECT_EQ(stub["decisionSource"], c.source) << c.name;
    // Satisfaction mirrors the decision: true exactly when the decision is allow.
    EXPECT_EQ(stub["trustedControllerSatisfied"], std::string(c.decision) == "allow") << c.name;
    // The context's fetchMode is copied into the stub as policyFetchMode.
    EXPECT_EQ(stub["policyFetchMode"], "runtime_cache_and_config");
  }

  // Approvals: another key's active entry satisfies nothing; a pending one
  // of this key is the record but not the approval.
  Json install = endpoint_action_definition(kActionInstallService);
  // Active approvals are keyed by action key, so the remove-service entry cannot satisfy an
  // install.
  const Json pending_record{{"id", "approval-p"}};
  // A valid boolean step-up state here satisfies the step-up part independently of the approval
  // part.
  const Json context{{"approvalQueue",
                      {{"activeApprovals", {{"endpoint.remove_service", {{"id", "approval-other"}}}}},
                       {"pendingApprovals", {{"endpoint.install_service", pending_record}}}}},
                     {"stepUpToken", {{"valid", true}}}};
  Json stub = evaluate_trusted_controller_policy(install, context)["policyStub"];
  EXPECT_EQ(stub["approvalSatisfied"], false);
  EXPECT_EQ(stub["approvalRecord"], pending_record);
  EXPECT_EQ(stub["stepUpSatisfied"], true);
  // A step-up state that is not a boolean does not satisfy.
  stub = evaluate_trusted_controller_policy(install, Json{{"stepUpToken", {{"valid", "yes"}}}})["policyStub"];
  EXPECT_EQ(stub["stepUpSatisfied"], false);
  // No object stub: unchanged.
  const Json bare{{"actionId", "x"}, {"policyStub", "none"}};
  EXPECT_EQ(evaluate_trusted_controller_policy(bare, context), bare);
}

// Rows are tried in rule order. A deny wins even when not enforced. An unenforced stub issues a
// grant and marks any required approval "stub_not_enforced". An enforced stub waits first for the
// approval, then for step-up. A non-boolean "enforced" counts as not enforced.
TEST(AuthorizationRules, ResolutionTakesTheFirstRuleThatApplies) {
  struct Case {
    Json stub;
    const char* status;
    const char* approval;
    const char* step_up;
    Json next_kind;
  };
  const Case cases[] = {
      {{{"decision", "deny"}, {"enforced", false}}, "denied_by_policy", "not_required", "not_required", nullptr},
      {{{"enforced", false}, {"approvalRequired", true}, {"approvalSatisfied", false}},
       "grant_issued", "stub_not_enforced", "not_required", nullptr},
      {{{"enforced", true}, {"approvalRequired", true}, {"approvalSatisfied", false}, {"stepUpRequired", true}},
       "requires_approval", "pending", "required", "approval"},
      {{{"enforced", true}, {"approvalRequired", true}, {"approvalSatisfied", true}, {"stepUpRequired", true},
        {"stepUpSatisfied", false}},
       "requires_step_up", "approved_active", "required", "controller_step_up"},
      {{{"enforced", true}, {"stepUpRequired", true}, {"stepUpSatisfied", true}},
       "grant_issued", "not_required", "satisfied_cached", nullptr},
      {{{"enforced", "yes"}, {"stepUpRequired", true}}, "grant_issued", "not_required", "stub_not_enforced", nullptr},
  };
  // With no grant or approval passed in, the status comes from the stub alone.
  for (const auto& c : cases) {
    const Json definition{{"actionId", "endpoint.start_service"}, {"policyStub", c.stub}};
    const Json r = resolve_privileged_authorization(definition, std::nullopt, std::nullopt);
    EXPECT_EQ(r["status"], c.status) << c.stub;
    EXPECT_EQ(r["approval"]["status"], c.approval) << c.stub;
    EXPECT_EQ(r["stepUp"]["status"], c.step_up) << c.stub;
    // Only rows that expect a blocking next step read nextStep. The other rows compare null with
    // null.
    EXPECT_EQ(c.next_kind.is_null() ? Json(nullptr) : r["nextStep"]["kind"], c.next_kind) << c.stub;
    if (!c.next_kind.is_null()) {
      // Each blocking next step points back at the definition's actionId, so the caller can retry
      // that action.
      EXPECT_EQ(r["nextStep"]["retryActionId"], "endpoint.start_service");
    }
  }
  // Without a grant: issued follows the status, the model is the stub's,
  // the lifetime the definition's, else 120 s.
  const Json none = resolve_privileged_authorization(Json{{"policyStub", Json::object()}}, std::nullopt, std::nullopt);
  EXPECT_EQ(none["grant"]["issued"], true);
  EXPECT_EQ(none["grant"]["model"], "jit_stub");
  EXPECT_EQ(none["grant"]["ttlSeconds"], 120);
  EXPECT_EQ(none["stepUp"]["initiationCommand"], nullptr);
  // The stop-service definition yields a 60 s lifetime and asks for controller step-up as its
  // initiation command.
  const Json timed = resolve_privileged_authorization(endpoint_action_definition(kActionStopService), std::nullopt,
                                                      std::nullopt);
  EXPECT_EQ(timed["grant"]["ttlSeconds"], 60);
  EXPECT_EQ(timed["stepUp"]["initiationCommand"], "controller_step_up");
  // An approval record passed in is what the approval section shows.
  const Json approval{{"id", "approval-1"}, {"expiresAtMs", 77}, {"requestedAtMs", 5}};
  // Forcing enforcement on the install definition blocks it on approval. The record passed in then
  // fills the approval section and the next step's approvalId.
  Json blocked = endpoint_action_definition(kActionInstallService);
  blocked["policyStub"]["enforced"] = true;
  const Json r = resolve_privileged_authorization(blocked, std::nullopt, approval);
  EXPECT_EQ(r["approval"]["requestId"], "approval-1");
  EXPECT_EQ(r["approval"]["expiresAtMs"], 77);
  EXPECT_EQ(r["nextStep"]["approvalId"], "approval-1");
}

// With no step-up token, the step-up check fails before the id is even looked up. Only with a
// fresh token does an unknown id report "not found".
TEST_F(AuthorizationTest, TheQueueHandsBackThePendingRequestUntilItIsResolved) {
  EXPECT_EQ(*get_pending_privileged_approvals_cmd(), Json::array());
  EXPECT_EQ(resolve_privileged_approval(*state_, "approval-x", true).error(), kStepUpRequiredMessage);
  give_step_up(*state_, 60'000);
  EXPECT_EQ(resolve_privileged_approval(*state_, "approval-x", true).error(), "Privileged approval 'approval-x' was not found");

  // A new request is pending, with the requester address normalised. Its id is "approval-"
  // followed by 36 characters, and its audit trail starts with the request event.
  const Json first = create(kActionInstallService);
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["requestedByUserEmail"], "admin@example.test");
  EXPECT_EQ(first["approvalMode"], "policy");
  EXPECT_EQ(first["auditEvents"][0]["eventType"], "privileged_action_requested");
  EXPECT_EQ(first["id"].get<std::string>().size(), std::string("approval-").size() + 36);
  // Asking again for the same key while it is pending returns the stored record unchanged. No
  // second file is written. A different key still gets its own record.
  const Json again = create(kActionInstallService);
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["requestedAtMs"], first["requestedAtMs"]);
  EXPECT_EQ(scan_json_records(approvals()).size(), 1u);
  EXPECT_NE(create(kActionRemoveService)["id"], first["id"]);
  // The file holds neither of the returned-only keys.
  const std::string text = file_text(first["recordFile"].get<std::string>());
  EXPECT_EQ(text.find("recordFile"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(first["queueDir"], approvals().string());

  // Approval sets expiresAtMs to approvedAtMs plus 600'000 ms and notes the identity source. It
  // appends the approved event as the second audit entry.
  const Json approved = approve(first);
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["expiresAtMs"], approved["approvedAtMs"].get<std::uint64_t>() + 600'000);
  EXPECT_EQ(approved["approvedByIdentitySource"], "controller");
  EXPECT_EQ(approved["auditEvents"].back()["eventType"], "privileged_action_approved");
  // Resolved once: approving or rejecting again changes nothing.
  const auto id = first["id"].get<std::string>();
  EXPECT_EQ((*resolve_privileged_approval(*state_, id, false))["auditEvents"].size(), 2u);
  EXPECT_EQ((*resolve_privileged_approval(*state_, id, false))["status"], "approved");
  // A new request for the same action is a new record once none is pending.
  EXPECT_NE(create(kActionInstallService)["id"], first["id"]);

  // A rejection gets no expiry, and its closing audit event carries the new status in its details.
  const Json rejected = *resolve_privileged_approval(*state_, create(kActionStopService)["id"].get<std::string>(), false);
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["expiresAtMs"], nullptr);
  EXPECT_EQ(rejected["auditEvents"].back()["details"]["status"], "rejected");
}

// Each row is refused with a specific message. A member, or an admin without an attached
// controller, gets the admin message. An owner with exactly the 10'000 ms margin left, or an admin
// whose token has passed its expiry, gets the step-up message. This also shows that "owner" passes
// the admin check.
TEST_F(AuthorizationTest, OnlyAnAdministratorWithAFreshStepUpResolves) {
  const Json request = create(kActionInstallService);
  const auto id = request["id"].get<std::string>();
  struct Case {
    std::string role;
    bool attached;
    std::int64_t step_up_left;
    std::string error;
  };
  const std::string admin = "Admin access is required to reject privileged actions";
  const std::string step_up = std::string(kStepUpRequiredMessage);
  // The messages name rejecting because every attempt in this loop passes false.
  for (const auto& c : {Case{"member", true, 60'000, admin}, Case{"admin", false, 60'000, admin},
                        Case{"owner", true, 10'000, step_up}, Case{"admin", true, -1, step_up}}) {
    ASSERT_TRUE(config::update_config([&](config::Config& cfg) {
      configure_operator(cfg, c.role);
      cfg.cloud_controller_enabled = c.attached;
    }));
    give_step_up(*state_, c.step_up_left);
    auto refused = resolve_privileged_approval(*state_, id, false);
    ASSERT_FALSE(refused.has_value()) << c.role;
    EXPECT_EQ(refused.error(), c.error) << c.role;
  }
  // None of the refused attempts changed the request, so it is still listed as pending.
  EXPECT_EQ((*get_pending_privileged_approvals_cmd()).size(), 1u);
  // Another operator of the same organisation cannot see or resolve it.
  ASSERT_TRUE(config::update_config([](config::Config& cfg) {
    configure_operator(cfg, "owner");
    cfg.cloud_controller_email = "other@example.test";
  }));
  give_step_up(*state_, 60'000);
  EXPECT_EQ(resolve_privileged_approval(*state_, id, true).error(),
            "Privileged approval '" + id + "' is not available in the current organization context");
  EXPECT_EQ(*get_pending_privileged_approvals_cmd(), Json::array());
}

// Only names ending in lowercase ".json" are read, and symbolic links are skipped. So the bad
// ".JSON" and ".bak" files and the link to a real record add nothing.
TEST_F(AuthorizationTest, TheQueueReadsOnlyTrustedJsonRecords) {
  const Json request = create(kActionInstallService);
  // Other extensions are not records; links are passed over.
  write_text(approvals() / "note.JSON", "{not json");
  write_text(approvals() / "note.json.bak", "{not json");
  fs::create_symlink(request["recordFile"].get<std::string>(), approvals() / "link.json");
  EXPECT_EQ((*get_pending_privileged_approvals_cmd()).size(), 1u);
  // Another account's file in the shared folder is not believed.
  if (::geteuid() == 0) {
    Json planted = request;
    planted["id"] = "approval-planted";
    const fs::path path = write_record(approvals(), "planted.json", planted);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ((*get_pending_privileged_approvals_cmd()).size(), 1u);
  }
  // One corrupt record stops every queue operation.
  write_text(approvals() / "broken.json", "{\"id\": ");
  EXPECT_FALSE(get_pending_privileged_approvals_cmd().has_value());
  EXPECT_FALSE(create_privileged_approval_request(kActionRemoveService, Json::object()).has_value());
  give_step_up(*state_, 60'000);
  EXPECT_FALSE(resolve_privileged_approval(*state_, request["id"].get<std::string>(), true).has_value());
}

// Pending records are sorted newest requestedAtMs first, and records without a time come last.
// Equal times keep the directory listing order, which the test reads back rather than assuming.
TEST_F(AuthorizationTest, PendingRecordsAreListedNewestFirstInListingOrderOnTies) {
  const Json base = create(kActionInstallService);
  // The created record is used only as a template. Its file is removed so that only the
  // hand-written records below remain.
  fs::remove(base["recordFile"].get<std::string>());
  const auto record = [&](const std::string& id, Json requested) {
    Json r = base;
    // recordFile and queueDir are returned-only keys and are kept out of the written files.
    r.erase("recordFile");
    r.erase("queueDir");
    r["id"] = id;
    if (requested.is_null()) r.erase("requestedAtMs");
    else r["requestedAtMs"] = requested;
    write_record(approvals(), id + ".json", r);
  };
  record("approval-a", 5);
  record("approval-b", 5);
  record("approval-none", nullptr);
  record("approval-late", 9);
  std::vector<std::string> listed;
  for (const auto& entry : stored_approvals()) listed.push_back(entry.record["id"]);
  std::vector<std::string> ties;
  for (const auto& id : listed) {
    if (id == "approval-a" || id == "approval-b") ties.push_back(id);
  }
  std::vector<std::string> sorted;
  for (const auto& r : pending_approvals()) sorted.push_back(r["id"]);
  // With two records sharing time 5, the order is late (9), then the two ties in listing order,
  // then the one with no time.
  EXPECT_EQ(sorted, (std::vector<std::string>{"approval-late", ties[0], ties[1], "approval-none"}));
}

// Records are written by hand. A record with no status counts as pending, like p2. Another
// organisation's record is ignored. Only a non-consumed approval with an expiry after now is
// active. A rejected record counts as neither.
TEST_F(AuthorizationTest, ThePolicyContextCountsWhatBelongsToThisOperator) {
  give_step_up(*state_, 60'000);
  const std::uint64_t now = now_ms();
  const auto approval = [&](const std::string& id, const std::string& key, Json changes) {
    Json r{{"id", id},          {"actionKey", key},    {"endpointId", "instance-1"},
           {"orgId", "org-1"},  {"requestedByUserEmail", "admin@example.test"}};
    r.update(changes);
    write_record(approvals(), id + ".json", r);
  };
  // p1 has no status field, yet it is counted as pending alongside p2.
  approval("p1", "endpoint.install_service", {{"requestedAtMs", 10}});
  approval("p2", "endpoint.install_service", {{"requestedAtMs", 10}, {"status", "pending"}});
  approval("p-other-org", "endpoint.install_service", {{"orgId", "org-2"}});
  // Of the four approved remove-service records, only a-live counts as active. a-used is consumed,
  // a-old expired a millisecond ago, and a-timeless has no expiry at all.
  approval("a-live", "endpoint.remove_service", {{"status", "approved"}, {"expiresAtMs", now + 60'000}, {"approvedAtMs", 3}});
  approval("a-used", "endpoint.remove_service",
           {{"status", "approved"}, {"expiresAtMs", now + 60'000}, {"consumed", true}});
  approval("a-old", "endpoint.remove_service", {{"status", "approved"}, {"expiresAtMs", now - 1}});
  approval("a-timeless", "endpoint.remove_service", {{"status", "approved"}});
  approval("r", "endpoint.stop_service", {{"status", "rejected"}});

  Json context = build_policy_context(*state_);
  const Json& queue = context["approvalQueue"];
  EXPECT_EQ(queue["pendingCount"], 2);
  EXPECT_EQ(queue["activeCount"], 1);
  EXPECT_EQ(queue["activeApprovals"]["endpoint.remove_service"]["id"], "a-live");
  std::vector<std::string> listed;
  for (const auto& entry : stored_approvals()) {
    const std::string id = entry.record["id"];
    if (id == "p1" || id == "p2") listed.push_back(id);
  }
  // p1 and p2 share one requestedAtMs. The per-key pending entry is the first of them in listing
  // order, and latestPendingApproval is the last.
  EXPECT_EQ(queue["pendingApprovals"]["endpoint.install_service"]["id"], listed.front());
  EXPECT_EQ(queue["latestPendingApproval"]["id"], listed.back());
  EXPECT_EQ(context["source"], "controller_runtime");
  EXPECT_EQ(context["securityPolicySource"], "controller_config_only");
  // No organisation policy is cached, so that section holds its empty form. The step-up section
  // reports validity without the secret.
  EXPECT_EQ(context["orgSecurityPolicy"], (Json{{"cached", false}, {"fetchedAtMs", nullptr}, {"value", nullptr}}));
  EXPECT_EQ(context["stepUpToken"]["valid"], true);
  EXPECT_EQ(context.dump().find(kStepUpSecret), std::string::npos);

  const auto grant = [&](const std::string& id, Json changes) {
    Json g{{"grantId", id}, {"actionKey", "endpoint.start_service"}, {"endpointId", "instance-1"}, {"orgId", "org-1"},
           {"operatorUserEmail", "admin@example.test"}, {"issuedAtMs", 1}, {"expiresAtMs", now + 60'000}};
    g.update(changes);
    write_record(grants(), id + ".json", g);
  };
  // The stranger's grant and the .txt file are not counted, so two grants are issued. g-revoked,
  // issued at 4, is newer than g-used, issued at 1, and so is the latest issued.
  grant("g-revoked", {{"revokedAtMs", 5}, {"issuedAtMs", 4}});
  grant("g-used", {{"consumed", true}, {"usedAtMs", 2}});
  grant("g-stranger", {{"operatorUserEmail", "x@example.test"}});
  write_text(grants() / "notes.txt", "{");
  context = build_policy_context(*state_);
  EXPECT_EQ(context["grantStore"]["issuedCount"], 2);
  EXPECT_EQ(context["grantStore"]["activeCount"], 1);
  EXPECT_EQ(context["grantStore"]["latestActiveGrant"]["status"], "revoked");
  EXPECT_EQ(context["grantStore"]["latestConsumedGrant"]["grantId"], "g-used");
  EXPECT_EQ(context["grantStore"]["latestIssuedGrant"]["grantId"], "g-revoked");
  // One unreadable grant empties the whole summary.
  write_text(grants() / "torn.json", "{\"grantId\"");
  context = build_policy_context(*state_);
  EXPECT_EQ(context["grantStore"]["issuedCount"], 0);
  EXPECT_EQ(context["grantStore"]["latestIssuedGrant"], nullptr);

  // Without a controller: the local forms.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_controller_device_id = ""; }));
  context = build_policy_context(*state_);
  EXPECT_EQ(context["controllerAttached"], false);
  EXPECT_EQ(context["source"], "local_runtime");
  // Built from a config alone, the context is a snapshot with a default source and no step-up
  // section, since there is no state to read a token from.
  const Json snapshot = build_policy_context(config::load_config());
  EXPECT_EQ(snapshot["source"], "local_default");
  EXPECT_EQ(snapshot["fetchMode"], "config_snapshot");
  EXPECT_FALSE(snapshot.contains("stepUpToken"));
}

// The clock held still, so the bounds are exact.
class GrantTest : public AuthorizationTest {
 protected:
  // The override reads now_ on every call, so time stands still until a test changes now_. now_ is
  // declared before clock_, so it is initialised before the override exists.
  GrantTest()
      : clock_([this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load())); }) {}
  std::atomic<std::uint64_t> now_{1'800'000'000'000};
  ScopedClockOverride clock_;
};

// A grant ends at the earlier of now plus the definition's timeout and the token's expiry. The ttl
// is that span in whole seconds, rounded down. A zero timeout gives a 1 s minimum. A missing or
// negative timeout falls back to 120 s. A token with only the margin left yields no grant.
TEST_F(GrantTest, TheGrantEndsWithItsLifetimeOrItsStepUpTokenWhicheverComesFirst) {
  // Without any state there is no token, so the request is refused for lack of step-up.
  EXPECT_EQ(issue_privileged_grant(nullptr, kActionStartService).refusal, GrantOutcome::Refusal::NoStepUp);
  struct Case {
    Json timeout;  // the definition's timeoutSeconds
    std::uint64_t token_left;
    std::optional<std::uint64_t> expires_after;  // none: no grant
    std::uint64_t ttl;
  };
  // Row two: 10'001 ms left is under 60 s, so the grant ends with the token and its ttl is 10 s.
  // Row five: a timeout of 0 still gives 1'000 ms.
  for (const auto& c : {Case{60, 10'000, std::nullopt, 0}, Case{60, 10'001, 10'001, 10},
                        Case{60, 300'000, 60'000, 60}, Case{60, 30'000, 30'000, 30}, Case{0, 300'000, 1'000, 1},
                        Case{nullptr, 300'000, 120'000, 120}, Case{-5, 300'000, 120'000, 120}}) {
    const std::uint64_t now = now_.load();
    state_->step_up_token_cache.set(app::TokenCache{kStepUpSecret, now + c.token_left});
    Json definition = endpoint_action_definition(kActionStartService);
    if (c.timeout.is_null()) definition.erase("timeoutSeconds");
    else definition["timeoutSeconds"] = c.timeout;
    const GrantOutcome out = issue_privileged_grant(state_.get(), kActionStartService, definition);
    ASSERT_EQ(out.grant.has_value(), c.expires_after.has_value()) << c.timeout << " " << c.token_left;
    if (!out.grant) {
      EXPECT_EQ(out.refusal, GrantOutcome::Refusal::NoStepUp);
      continue;
    }
    const Json& g = *out.grant;
    EXPECT_EQ(g["expiresAtMs"], now + *c.expires_after) << c.timeout << " " << c.token_left;
    EXPECT_EQ(g["ttlSeconds"], c.ttl) << c.timeout << " " << c.token_left;
    EXPECT_EQ(g["issuedAtMs"], now);
    // An action that needs no approval gets a grant already marked consumed. It is used at the
    // moment it is issued and is not revoked.
    EXPECT_EQ(g["usedAtMs"], now);
    EXPECT_EQ(g["status"], "consumed");
    EXPECT_EQ(g["revokedAtMs"], nullptr);
    EXPECT_EQ(g["controllerStepUpTokenExpiresAtMs"], now + c.token_left);
    EXPECT_EQ(g["approvalId"], nullptr);
    EXPECT_EQ(g["grantsDir"], grants().string());
    // The stored file equals the returned grant minus its two location keys.
    const auto file = json::parse_json(file_text(g["recordFile"].get<std::string>()));
    ASSERT_TRUE(file.has_value());
    Json returned = g;
    returned.erase("recordFile");
    returned.erase("grantsDir");
    EXPECT_EQ(*file, returned);
    // The held clock moves on 1 ms, so each row issues at a new instant.
    now_ += 1;
  }
  // The step-up token's secret is never written to any file under the runtime folder.
  EXPECT_TRUE(files_containing(runtime(), kStepUpSecret).empty());
}

// The hash is the lowercase hex SHA-256 of "id:key:expiry". It is checked against the first 64
// characters printed by sha256sum for a file holding exactly that text.
TEST_F(GrantTest, TheTokenHashIsSha256OfIdKeyAndExpiry) {
  const std::string id = "grant-0123456789abcdef0123456789abcdef";
  const std::string text = id + ":endpoint.start_service:1000";
  write_text(data() / "hashed", text);
  auto run = run_process(ProcessOptions{.argv = {"sha256sum", (data() / "hashed").string()}});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(grant_token_hash(id, "endpoint.start_service", 1000), run->stdout_text.substr(0, 64));

  state_->step_up_token_cache.set(app::TokenCache{kStepUpSecret, now_.load() + 300'000});
  // The issued grant's own hash uses its own id, key and expiry. The id is "grant-" followed by 32
  // characters.
  const Json g = *issue_privileged_grant(state_.get(), kActionStartService).grant;
  EXPECT_EQ(g["grantTokenHash"], grant_token_hash(g["grantId"].get<std::string>(), "endpoint.start_service",
                                                  g["expiresAtMs"].get<std::uint64_t>()));
  EXPECT_TRUE(g["grantId"].get<std::string>().starts_with("grant-"));
  EXPECT_EQ(g["grantId"].get<std::string>().size(), 6u + 32u);
}

// Approvals for one key are used once each, in listing order. An approval whose expiry equals the
// current instant is already ineligible, because expiry must lie after now.
TEST_F(GrantTest, AnApprovalIsConsumedOnceFirstListedFirst) {
  give_step_up(*state_, 300'000);
  EXPECT_EQ(issue_privileged_grant(state_.get(), kActionInstallService).message, kNoActiveApproval);
  const Json first = approve(create(kActionInstallService));
  // The first approval leaves nothing pending, so this second create makes a separate record.
  const Json second = approve(create(kActionInstallService));
  // Expired at the very moment of consumption: not eligible.
  Json expired = second;
  expired["id"] = "approval-expired";
  expired["expiresAtMs"] = now_.load();
  expired.erase("recordFile");
  expired.erase("queueDir");
  write_record(approvals(), "approval-expired.json", expired);

  std::vector<std::string> eligible_order;
  for (const auto& entry : stored_approvals()) {
    const std::string id = entry.record["id"];
    if (id == first["id"] || id == second["id"]) eligible_order.push_back(id);
  }
  const GrantOutcome one = issue_privileged_grant(state_.get(), kActionInstallService);
  ASSERT_TRUE(one.grant) << one.message;
  EXPECT_EQ((*one.grant)["approvalId"], eligible_order[0]);
  const GrantOutcome two = issue_privileged_grant(state_.get(), kActionInstallService);
  ASSERT_TRUE(two.grant) << two.message;
  EXPECT_EQ((*two.grant)["approvalId"], eligible_order[1]);
  // Both eligible approvals are used up, so a third request finds none.
  const GrantOutcome three = issue_privileged_grant(state_.get(), kActionInstallService);
  EXPECT_FALSE(three.grant);
  EXPECT_EQ(three.message, kNoActiveApproval);

  // The two consumed approvals keep status "approved". They gain consumed true, the identity
  // source, and a closing audit event naming the key and approval. The expired copy stays
  // unconsumed.
  for (const auto& entry : stored_approvals()) {
    if (entry.record["id"] == "approval-expired") {
      EXPECT_EQ(entry.record["consumed"], false);
      continue;
    }
    EXPECT_EQ(entry.record["consumed"], true);
    EXPECT_EQ(entry.record["status"], "approved");
    EXPECT_EQ(entry.record["consumedByIdentitySource"], "controller");
    const Json& event = entry.record["auditEvents"].back();
    EXPECT_EQ(event["eventType"], "privileged_action_approval_consumed");
    EXPECT_EQ(event["details"], (Json{{"actionKey", "endpoint.install_service"}, {"approvalId", entry.record["id"]}}));
  }
}

// Each round makes a single approval and four threads race for it. Exactly one thread gets a
// grant, and the others report no active approval.
TEST_F(AuthorizationTest, OneApprovalBacksOneGrantAcrossThreadsAndProcesses) {
  give_step_up(*state_, 300'000);
  for (int round = 0; round < 3; ++round) {
    const Json approved = approve(create(kActionInstallService));
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        const GrantOutcome out = issue_privileged_grant(state_.get(), kActionInstallService);
        if (out.grant) {
          EXPECT_EQ((*out.grant)["approvalId"], approved["id"]);
          ++granted;
        } else {
          EXPECT_EQ(out.message, kNoActiveApproval);
        }
      });
    }
    // Only after every thread has joined is the count final.
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1) << round;
  }

  // Two processes: each child tells by its exit code whether it was granted.
  const Json approved = approve(create(kActionInstallService));
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child calls _exit, which skips exit handlers and static destructors, so the test
    // framework's teardown runs only in the parent. Exit code 2 marks any other refusal.
    if (pid == 0) {
      const GrantOutcome out = issue_privileged_grant(state_.get(), kActionInstallService);
      ::_exit(out.grant ? 0 : (out.message == kNoActiveApproval ? 1 : 2));
    }
    children.push_back(pid);
  }
  std::vector<int> codes;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  // Which child wins is not fixed, so the codes are sorted before comparing.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 1}));
  std::size_t consumed_events = 0;
  for (const auto& entry : stored_approvals()) {
    for (const auto& event : entry.record["auditEvents"]) {
      consumed_events += event["eventType"] == "privileged_action_approval_consumed";
    }
  }
  // Three thread rounds plus one process round give four consumption events across all stored
  // approvals, and four grant files.
  EXPECT_EQ(consumed_events, 4u);
  EXPECT_EQ(scan_json_records(grants()).size(), 4u);
}

}  // namespace
}  // namespace korvanel::endpoint::test
