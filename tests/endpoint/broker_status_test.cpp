// The action catalogue, receipts, the broker status and the promotion
// status file.
#include <sys/stat.h>
#include <utime.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/fixture.hpp"
#include "support/read_only_folder.hpp"

namespace korvanel::endpoint::test {
namespace {

using Clock = std::chrono::system_clock;

// Yields the file's text, or an empty string when read_file fails, so a missing file shows up as a
// failed parse in the ASSERT that follows.
std::string file_text_or_empty(const fs::path& path) { return read_file(path).value_or(""); }

// The last three keys are unknown: a bare verb, the install key in different case, and the empty
// key. Each gets verb "execute", 120 seconds, a null rollback hint and no approval or trusted
// controller, so keys match only exactly and case-sensitively.
TEST(ActionDefinition, EachKeyHasItsContractAndAnyOtherTextTheGenericOne) {
  struct Case {
    std::string key;
    std::string verb;
    unsigned timeout;
    Json rollback;
    bool approval;
    bool trusted;
  };
  // Rollback hints pair install with remove and start with stop, and repair rolls back by removal.
  // Only install and remove need approval, which turns the stub's approvalMode into dual_control.
  // Install, remove and repair need a trusted controller.
  const Case cases[] = {
      {"endpoint.install_service", "install", 120, "endpoint.remove_service", true, true},
      {"endpoint.remove_service", "remove", 120, "endpoint.install_service", true, true},
      {"endpoint.start_service", "start", 60, "endpoint.stop_service", false, false},
      {"endpoint.stop_service", "stop", 60, "endpoint.start_service", false, false},
      {"endpoint.repair_install", "repair", 120, "endpoint.remove_service", false, true},
      {"install", "execute", 120, nullptr, false, false},
      {"Endpoint.Install_Service", "execute", 120, nullptr, false, false},
      {"", "execute", 120, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Json d = endpoint_action_definition(c.key);
    EXPECT_EQ(endpoint_action_verb(c.key), c.verb);
    EXPECT_EQ(d["actionId"], c.key);
    EXPECT_EQ(d["timeoutSeconds"], c.timeout);
    EXPECT_EQ(d["rollbackHint"], c.rollback);
    EXPECT_EQ(d["approvalMode"], "policy");
    EXPECT_EQ(d["policyStub"]["approvalRequired"], c.approval);
    EXPECT_EQ(d["policyStub"]["approvalMode"], c.approval ? "dual_control" : "policy");
    EXPECT_EQ(d["policyStub"]["trustedControllerRequired"], c.trusted);
    // The stub's reason text is picked by the trusted-controller flag alone, not by the key.
    EXPECT_EQ(d["policyStub"]["reason"],
              c.trusted ? "Endpoint runtime mutation should converge on trusted-controller policy before enforcement "
                          "is turned on."
                        : "Privileged action contract is explicit; policy enforcement remains in stub mode.");
    EXPECT_EQ(d["allowedScopes"], Json::array({"endpoint.admin", "privileged.execute"}));
    // Pins requestedByRole at index 5 of the audit schema's required fields, so reordering that
    // list fails here.
    EXPECT_EQ(d["auditSchema"]["requiredFields"][5], "requestedByRole");
  }
  // Changing the returned Json must not reach later calls: a fresh call still shows the stub
  // decision "allow".
  Json amended = endpoint_action_definition("endpoint.stop_service");
  amended["policyStub"]["decision"] = "deny";
  EXPECT_EQ(endpoint_action_definition("endpoint.stop_service")["policyStub"]["decision"], "allow");
}

// brokerReady and executionCapable always match. The service_host role is ready even when its
// runtime is not running, but it loses local step-up. service_host_console needs running to be the
// boolean true; the string "true" falls back to the stub. Elevation alone makes desktop_console
// ready. The runtime, even null, is echoed back unchanged.
TEST_F(EndpointTest, TheBrokerKindFollowsRoleElevationAndTheServiceHost) {
  struct Case {
    std::string role;
    bool elevated;
    Json runtime;
    std::string kind;
    bool ready;
    bool step_up;
  };
  const Case cases[] = {
      {"desktop_console", false, {{"running", false}}, "local_structured_stub", false, true},
      {"desktop_console", true, {{"running", false}}, "local_elevated_console", true, true},
      {"service_host", false, {{"running", false}}, "service_host_structured_broker", true, false},
      {"service_host_console", false, {{"running", true}}, "service_host_structured_broker", true, true},
      {"service_host_console", false, {{"running", "true"}}, "local_structured_stub", false, true},
      {"desktop_console", false, nullptr, "local_structured_stub", false, true},
  };
  for (const auto& c : cases) {
    // Roles repeat across cases, so the trace adds the compact runtime dump to tell the cases
    // apart.
    SCOPED_TRACE(c.role + " " + json::dump_compact(c.runtime));
    const Json s = privileged_broker_status(c.role, c.elevated, c.runtime);
    EXPECT_EQ(s["brokerKind"], c.kind);
    EXPECT_EQ(s["brokerReady"], c.ready);
    EXPECT_EQ(s["executionCapable"], c.ready);
    EXPECT_EQ(s["localStepUpAvailable"], c.step_up);
    EXPECT_EQ(s["runtimeRole"], c.role);
    EXPECT_EQ(s["serviceHostRuntime"], c.runtime);
  }
  const Json s = privileged_broker_status("desktop_console", false, Json::object());
  EXPECT_EQ(s["supportedActions"], Json::array({"endpoint.install_service", "endpoint.remove_service",
                                                "endpoint.start_service", "endpoint.stop_service",
                                                "endpoint.repair_install"}));
  // Index 4 is repair_install, the last supported action, so the definitions follow the
  // supportedActions order.
  EXPECT_EQ(s["actionDefinitions"][4], endpoint_action_definition("endpoint.repair_install"));
  EXPECT_EQ(s["statusFile"], (runtime() / "privileged-broker-status.json").string());
  // No receipts have been written in this fixture, so both latest-receipt fields are null rather
  // than absent.
  EXPECT_EQ(s["latestReceiptFile"], nullptr);
  EXPECT_EQ(s["latestReceiptAt"], nullptr);
}

// Only names with a case-insensitive .json extension count. In the queue that is a.json and
// b.JSON, giving 2. In receipts three of the four count, including old.Json; note.txt is skipped
// despite the newest time. The latest is picked by modification time: 3000 s becomes 3,000,000 ms.
TEST_F(EndpointTest, QueueAndReceiptsAreCountedByName) {
  const fs::path queue = runtime() / "privileged-broker-queue";
  const fs::path receipts = runtime() / "privileged-broker-receipts";
  for (const char* name : {"a.json", "b.JSON", "c.processing", "d.txt", "e.json.tmp-1"}) write_json(queue / name, {});
  const std::pair<const char*, long> files[] = {
      {"1-1-x-response.json", 1'000}, {"2-1-x-uac-response.json", 3'000}, {"old.Json", 2'000}, {"note.txt", 9'000}};
  for (const auto& [name, seconds] : files) {
    write_json(receipts / name, {});
    // utime sets the access and modification times to the given seconds since the epoch. The order
    // therefore comes from these times, not from names or write order.
    const struct utimbuf times{seconds, seconds};
    ASSERT_EQ(::utime((receipts / name).c_str(), &times), 0);
  }
  const Json s = privileged_broker_status("desktop_console", false, Json::object());
  EXPECT_EQ(s["queueDepth"], 2);
  EXPECT_EQ(s["receiptCount"], 3);
  EXPECT_EQ(s["latestReceiptFile"], (receipts / "2-1-x-uac-response.json").string());
  EXPECT_EQ(s["latestReceiptAt"], 3'000'000);

  // A missing folder scans as empty instead of failing.
  EXPECT_TRUE(scan_json_records(data() / "no such folder").empty());
  EXPECT_TRUE(has_json_extension("x.jSoN"));
  // A bare ".json" has no stem, and "x.jsonl" shows the extension must match whole.
  EXPECT_FALSE(has_json_extension(".json"));
  EXPECT_FALSE(has_json_extension("x.jsonl"));
}

// All three writes see the same millisecond, so they share one stem: milliseconds, pid, then the
// key with its dot turned into an underscore. The second and third receipts get the -2 and -3
// suffixes.
TEST_F(EndpointTest, ReceiptsRecordTheOutcomeUnderNamesOfTheirOwn) {
  // One millisecond for every receipt: the names must still differ.
  const ScopedClockOverride clock([] { return Clock::time_point(std::chrono::milliseconds(1'700'000'000'123)); });
  const std::string stem = "1700000000123-" + std::to_string(::getpid()) + "-endpoint_install_service";
  const fs::path receipts = runtime() / "privileged-broker-receipts";

  // The recorded result is the third argument; the second argument's state does not show up in
  // result.
  const Json first = write_privileged_action_receipt("endpoint.install_service", Json{{"state", "Running"}},
                                                     Json{{"context", {{"binPath", "b"}}}, {"state", "Stopped"}});
  const Json second = write_action_receipt("endpoint.install_service", Json{{"ok", false}});
  const Json third = write_action_receipt("endpoint.install_service", Json::array({1, 2}));
  EXPECT_EQ(first["receiptFile"], (receipts / (stem + ".json")).string());
  EXPECT_EQ(second["receiptFile"], (receipts / (stem + "-2.json")).string());
  EXPECT_EQ(third["receiptFile"], (receipts / (stem + "-3.json")).string());

  // A result without `ok` is a success; `ok` false is passed on, while the
  // receipt itself says it was written.
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["result"], (Json{{"context", {{"binPath", "b"}}}, {"state", "Stopped"}}));
  EXPECT_EQ(second["ok"], false);
  EXPECT_EQ(third["result"], Json::array({1, 2}));
  EXPECT_EQ(first["actionDefinition"], endpoint_action_definition("endpoint.install_service"));
  EXPECT_EQ(first["brokerStatus"]["ok"], true);

  // The -2 file holds the second receipt. The stored record gives recordedAt from the overridden
  // clock in milliseconds, the fixture's desktop_console role and this process's pid.
  auto stored = json::parse_json(file_text_or_empty(receipts / (stem + "-2.json")));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["ok"], true);
  EXPECT_EQ((*stored)["result"], (Json{{"ok", false}}));
  EXPECT_EQ((*stored)["recordedAt"], 1'700'000'000'123ull);
  EXPECT_EQ((*stored)["runtimeRole"], "desktop_console");
  EXPECT_EQ((*stored)["pid"], ::getpid());
  // The broker status counts the receipts it can see.
  EXPECT_EQ(privileged_broker_status("desktop_console", false, Json::object())["receiptCount"], 3);
}

// The placeholder makes sure the folder exists before ReadOnlyFolder locks it. When the lock
// cannot be applied, the test is skipped or failed instead of passing vacuously. A failed write is
// not an error: the caller still gets ok and the result, with a null file name.
TEST_F(EndpointTest, AReceiptThatCannotBeWrittenLeavesOnlyANullName) {
  const fs::path receipts = runtime() / "privileged-broker-receipts";
  write_json(receipts / "placeholder.json", {});
  testing::ReadOnlyFolder read_only(receipts);
  if (!read_only.problem().empty()) KORVANEL_SKIP_OR_FAIL(read_only.problem());
  const Json r = write_action_receipt("endpoint.stop_service", Json{{"ok", true}, {"state", "Stopped"}});
  EXPECT_EQ(r["receiptFile"], nullptr);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["result"]["state"], "Stopped");
}

// With a result key, the summary reads errorCode, message and the name from the result, and
// binPath and promotion from its context. serviceState stays null because the result has no state.
// Without a result key, the payload's own fields win over its context. A null result gives all
// nulls although the payload has a state, so the key's presence picks the source.
TEST_F(EndpointTest, ThePromotionStatusSummarisesItsPayload) {
  struct Case {
    const char* what;
    Json payload;
    Json summary;
  };
  const Json promotion{{"mode", "preflight"}};
  const Case cases[] = {
      {"result with context",
       {{"receiptFile", "/r.json"},
        {"result",
         {{"errorCode", "requires_elevation"}, {"message", "m"}, {"name", "svc"},
          {"context", {{"binPath", "\"/a\" --service-host"}, {"promotion", promotion}}}}}},
       {{"errorCode", "requires_elevation"}, {"message", "m"}, {"binPath", "\"/a\" --service-host"},
        {"serviceName", "svc"}, {"serviceState", nullptr}, {"promotion", promotion}}},
      {"payload itself",
       {{"binPath", "own"}, {"state", "Running"}, {"context", {{"binPath", "ctx"}}}},
       {{"errorCode", nullptr}, {"message", nullptr}, {"binPath", "own"}, {"serviceName", nullptr},
        {"serviceState", "Running"}, {"promotion", nullptr}}},
      {"null result",
       {{"result", nullptr}, {"state", "Running"}},
       {{"errorCode", nullptr}, {"message", nullptr}, {"binPath", nullptr}, {"serviceName", nullptr},
        {"serviceState", nullptr}, {"promotion", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The action key is not passed, yet it is stored as install_service. The nullopt last argument
    // is stored as a null responsePath.
    auto written = write_promotion_status("promotion_started", "pending", std::string("direct"), c.payload,
                                          fs::path("/q/req.json"), std::nullopt);
    ASSERT_TRUE(written) << written.error();
    auto stored = json::parse_json(file_text_or_empty(runtime() / "endpoint-agent-promotion-status.json"));
    ASSERT_TRUE(stored) << stored.error();
    // The written value and the file's content must be identical.
    EXPECT_EQ(*stored, *written);
    EXPECT_EQ((*stored)["summary"], c.summary);
    EXPECT_EQ((*stored)["actionKey"], "endpoint.install_service");
    EXPECT_EQ((*stored)["requestPath"], "/q/req.json");
    EXPECT_EQ((*stored)["responsePath"], nullptr);
    EXPECT_EQ((*stored)["payload"], c.payload);
  }
  // Each call overwrites the same file, so this reads the third case's record. Its payload has no
  // receiptFile, and the top-level field is null.
  EXPECT_EQ(json::parse_json(file_text_or_empty(runtime() / "endpoint-agent-promotion-status.json")).value()["receiptFile"],
            nullptr);
}

// The writer answers with exactly the record it stored.
TEST_F(EndpointTest, TheBrokerStatusFileIsWhatTheWriterAnswered) {
  auto written = write_privileged_broker_status("service_host", true, Json{{"running", true}});
  ASSERT_TRUE(written) << written.error();
  auto stored = json::parse_json(file_text_or_empty(runtime() / "privileged-broker-status.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, *written);
  // This process, with no service host about.
  const Json own = get_privileged_execution_status();
  EXPECT_EQ(own["serviceHostRuntime"]["present"], false);
  // Only with both effective and real uid 0 does this process count as an elevated console;
  // otherwise it is the stub.
  EXPECT_EQ(own["brokerKind"], ::geteuid() == 0 && ::getuid() == 0 ? "local_elevated_console" : "local_structured_stub");
}

}  // namespace
}  // namespace korvanel::endpoint::test
