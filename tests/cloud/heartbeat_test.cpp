// The heartbeat against the cloud double: its body, the capability words,
// unlink protection over three signals, the retry after a failure, the
// extra heartbeat on demand, and the update outcome recorded at start-up.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/app_state.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/device_token.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/heartbeat_payload.hpp"
#include "cloud/keyring.hpp"
#include "cloud/relay_metrics.hpp"
#include "cloud/session_fixture.hpp"
#include "app/app_handle.hpp"
#include "proxy/dispatch.hpp"

namespace korvanel::cloud {
namespace {

// Heartbeats run against the double with a linked, enrolled instance. PATH is replaced with bin_,
// so agent detection sees only the scripts a test writes there.
class HeartbeatTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The base SetUp can skip or fail, and enrolling then would talk to a double that never
    // started.
    if (HasFatalFailure() || IsSkipped()) return;
    // Only the programs the test puts there are on PATH.
    env.set("PATH", bin_.string());
    enrol();
    mark_linked("instance-1");
  }

  void TearDown() override {
    // Restoring the default timing keeps the short waits set by some tests from leaking into
    // others.
    set_heartbeat_timing({});
    SessionFixture::TearDown();
  }

  // The next count heartbeat posts are answered with this status and an empty body.
  void script_heartbeat(int status, std::uint32_t count) {
    cloud.add_fault({.method = "POST", .path = "/api/instances/instance-1/heartbeat", .status = status,
                     .body = "", .count = count});
  }

  std::size_t beats() const { return cloud.heartbeats().size(); }
};

// The key set is compared by name first, so an added or missing key fails regardless of values.
// With nothing on PATH and the relay down, only the four base capability words appear and no
// prompt runtime is available.
TEST_F(HeartbeatTest, TheBodyHasItsTwentyOneKeysAndReportsThisMachineHonestly) {
  ASSERT_TRUE(post_heartbeat(*state));
  const auto received = cloud.heartbeats();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].instance_id, "instance-1");
  const auto& body = received[0].body;
  std::set<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{
                      "activeTaskCount", "activeTaskIds", "agentRuntime", "appVersion", "capabilities",
                      "capabilityManifest", "cloudDebugCapturedAt", "endpointInventory", "endpointPosture",
                      "endpointRuntime", "hostname", "lastUpdateOutcome", "os", "relayBackoffSeconds",
                      "relayConnected", "relayLastError", "relayLastEventAt", "relayOperationalMetrics",
                      "resourceUsage", "ts", "updateOperation"}));
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["appVersion"], "0.4.298");
  EXPECT_EQ(body["activeTaskCount"], 0);
  EXPECT_EQ(body["resourceUsage"], (json::Json{{"activeTaskCount", 0}}));
  EXPECT_EQ(body["agentRuntime"], (json::Json{{"defaultAgent", "claude"}, {"mode", "worker_native"}}));
  // cloudDebugCapturedAt is the raw millisecond clock value, while ts is the same instant as RFC
  // 3339 text.
  EXPECT_EQ(body["cloudDebugCapturedAt"], clock.now());
  EXPECT_EQ(body["ts"], rfc3339_utc(clock.now()));
  EXPECT_EQ(body["relayConnected"], false);
  EXPECT_TRUE(body["relayBackoffSeconds"].is_null());
  EXPECT_TRUE(body["updateOperation"].is_null());
  EXPECT_EQ(body["capabilities"], (json::Json{"command", "inventory", "posture", "runtime"}));
  EXPECT_EQ(body["capabilityManifest"],
            (json::Json{{"schemaVersion", 1},
                        {"relay", {{"protocolVersion", 2}, {"connected", false}, {"supportsProxyCommands", true},
                                   {"supportsInteractiveTerminal", true}}},
                        {"remoteUpdate", {{"supported", true}, {"model", "accepted_observed"},
                                          {"stateSource", "heartbeat"}, {"restartObservationRequired", true}}},
                        {"auth", {{"supportsCloudSignIn", true}, {"supportsControllerSignIn", true}}},
                        {"agentRuntime", {{"defaultAgent", "claude"}, {"promptRuntimeAvailable", false}}}}));
  // Nothing collected the endpoint documents: the fallback says only what
  // is known, and that this is Linux without that kind of disk encryption.
  EXPECT_EQ(body["endpointInventory"]["os"]["name"], "linux");
  // The inventory fallback reuses the same hostname as the top-level field.
  EXPECT_EQ(body["endpointInventory"]["host"]["hostname"], body["hostname"]);
  EXPECT_EQ(body["endpointPosture"]["bitlocker"]["supported"], false);
  EXPECT_EQ(body["endpointRuntime"]["launch"]["unattendedConfigured"], false);
  EXPECT_FALSE(body["endpointRuntime"]["execution"]["currentExePath"].is_null());
  EXPECT_EQ(body["endpointRuntime"]["collectedAt"], rfc3339_utc(clock.now()));
  EXPECT_TRUE(body["relayOperationalMetrics"].is_object());
  // Authenticated with the device token and a proof bound to it.
  const auto log = cloud.requests();
  EXPECT_EQ(log.back().target, "/api/instances/instance-1/heartbeat");
  EXPECT_EQ(log.back().proof, "accepted");
  EXPECT_TRUE(log.back().bearer);
}

// First the cloud is disabled in config. Then the key is deleted while an instance is marked
// linked again. Each way post_heartbeat reports success without sending a request.
TEST_F(HeartbeatTest, NotLinkedSendsNothing) {
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_enabled = false; }));
  EXPECT_TRUE(post_heartbeat(*state));
  delete_instance_private_key();
  mark_linked("instance-1");
  EXPECT_TRUE(post_heartbeat(*state));
  EXPECT_TRUE(cloud.requests().empty());
}

// The words come back sorted. "relay" and "streaming" appear only with the relay up. "unattended"
// appears only for a boolean true, not the string "true". Any installed agent adds "investigate"
// and "prompt". "agent:<name>" appears only when the default agent itself is installed.
TEST(CapabilityWords, FollowTheRelayTheRuntimeAndTheInstalledAgents) {
  const json::Json attended = {{"launch", {{"unattendedConfigured", false}}}};
  const json::Json unattended = {{"launch", {{"unattendedConfigured", true}}}};
  using Words = std::vector<std::string>;
  const struct {
    const char* name;
    bool relay;
    json::Json runtime;
    Words installed;
    std::string default_agent;
    Words expected;
  } cases[] = {
      {"nothing", false, attended, {}, "claude", {"command", "inventory", "posture", "runtime"}},
      {"relay up", true, attended, {}, "claude", {"command", "inventory", "posture", "relay", "runtime", "streaming"}},
      {"unattended", false, unattended, {}, "claude", {"command", "inventory", "posture", "runtime", "unattended"}},
      {"the runtime says it as text", false, {{"launch", {{"unattendedConfigured", "true"}}}}, {}, "claude",
       {"command", "inventory", "posture", "runtime"}},
      {"default installed", false, attended, {"claude"}, "claude",
       {"agent:claude", "command", "inventory", "investigate", "posture", "prompt", "runtime"}},
      {"codex default, only claude", false, attended, {"claude"}, "codex",
       {"command", "inventory", "investigate", "posture", "prompt", "runtime"}},
      {"gemini among three", false, attended, {"claude", "codex", "gemini"}, "gemini",
       {"agent:gemini", "command", "inventory", "investigate", "posture", "prompt", "runtime"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_words(c.relay, c.runtime, c.installed, c.default_agent), c.expected) << c.name;
  }
}

TEST_F(HeartbeatTest, CodexByDefaultWithOnlyClaudeOnPath) {
  // The only agent script on PATH is not the configured default. So no "agent:" word is added, yet
  // the prompt runtime counts as available.
  testing::write_script(bin_, "claude", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.default_agent = "codex"; }));
  // Setting the flag directly is enough for the payload to report the relay as connected.
  state->relay_connected = true;
  ASSERT_TRUE(post_heartbeat(*state));
  const auto body = cloud.heartbeats().at(0).body;
  EXPECT_EQ(body["capabilities"],
            (json::Json{"command", "inventory", "investigate", "posture", "prompt", "relay", "runtime", "streaming"}));
  EXPECT_EQ(body["capabilityManifest"]["agentRuntime"],
            (json::Json{{"defaultAgent", "codex"}, {"promptRuntimeAvailable", true}}));
  EXPECT_EQ(body["capabilityManifest"]["relay"]["connected"], true);
  EXPECT_EQ(body["agentRuntime"]["defaultAgent"], "codex");
}

// A result exactly 900000 ms old is still reused, and at 900001 ms collection runs again. A failed
// collection counts as an attempt but keeps the last good inventory (n stays 1). It does not renew
// the age, so the next call collects again and shows n=3.
TEST_F(HeartbeatTest, ACollectedInventoryIsReusedForFifteenMinutesAndKeptWhenCollectionFails) {
  int collections = 0;
  bool collection_works = true;
  set_endpoint_inventory_collector([&]() -> Result<EndpointDocuments> {
    ++collections;
    if (!collection_works) return fail(std::string("collector down"));
    return EndpointDocuments{{{"n", collections}}, json::Json::object(), {{"launch", {{"unattendedConfigured", true}}}}};
  });
  const std::uint64_t start = clock.now();
  const struct {
    std::uint64_t at;
    bool works;
    int collections;
    int shown;  // which collection's inventory is sent
  } steps[] = {{0, true, 1, 1}, {900'000, true, 1, 1}, {900'001, false, 2, 1}, {900'002, true, 3, 3}};
  for (const auto& step : steps) {
    clock.set(start + step.at);
    collection_works = step.works;
    const auto docs = current_endpoint_documents(*state, "host");
    EXPECT_EQ(collections, step.collections) << step.at;
    EXPECT_EQ(docs.inventory["n"], step.shown) << step.at;
  }
  // The lambda captures locals of this test, so the default collector must be restored before they
  // go out of scope.
  set_endpoint_inventory_collector(nullptr);
}

// Milliseconds are printed only when non-zero, always as three digits (".007"). The offset is
// written as "+00:00".
TEST(Rfc3339, MillisecondsOnlyWhenThereAreAny) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'500), "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'007), "2023-11-14T22:13:20.007+00:00");
}

// Three 401 answers in a row produce two warnings and then a revocation. After that the session is
// disabled with no token, the instance id is kept, and the loop has stopped. The 20 ms wait after
// failure lets all three attempts happen quickly.
TEST_F(HeartbeatTest, ThreeUnlinkSignalsInARowClearTheSessionAfterTwoWarnings) {
  set_heartbeat_timing({.after_success = std::chrono::milliseconds(60'000), .after_failure = std::chrono::milliseconds(20)});
  script_heartbeat(401, 3);
  start_heartbeat_loop(runtime, state, false);
  const auto revoked = recorder->wait_for(kCloudSessionRevoked);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->payload, (json::Json{{"reason", "This device was unlinked from the cloud dashboard."}}));
  std::vector<json::Json> warnings;
  for (const auto& e : recorder->events()) {
    if (e.name == kCloudSessionWarning) warnings.push_back(e.payload);
  }
  ASSERT_EQ(warnings.size(), 2u);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    // The warnings count attempts 1 and 2 against a threshold of 3.
    EXPECT_EQ(warnings[i]["attempt"], i + 1);
    EXPECT_EQ(warnings[i]["threshold"], 3);
    EXPECT_TRUE(warnings[i]["reason"].get<std::string>().starts_with("Cloud heartbeat returned an unlink signal"));
  }
  EXPECT_EQ(get_cloud_status(), (json::Json{{"email", nullptr}, {"enabled", false}, {"hasToken", false},
                                            {"instanceId", "instance-1"}}));
  EXPECT_FALSE(state->heartbeat_started.load());
  EXPECT_EQ(relay_operational_metrics_snapshot(*state).heartbeat_failures.total, 3u);
}

// Both 404 and 401 give DEVICE_UNLINKED, while 5xx answers give a "Heartbeat failed" text with the
// status. After an unlink the test registers once, as the loop would, so the next registration
// returns 2. After a server error nothing is registered, so the next one returns 1.
TEST_F(HeartbeatTest, ANotFoundIsAnUnlinkSignalAServerErrorIsNot) {
  const struct {
    int status;
    std::string error;
    std::uint32_t next_signal;  // the count of a signal registered after it
  } cases[] = {{404, "DEVICE_UNLINKED", 2}, {401, "DEVICE_UNLINKED", 2}, {500, "Heartbeat failed (500 Internal Server Error)", 1},
               {503, "Heartbeat failed (503 Service Unavailable)", 1}};
  for (const auto& c : cases) {
    // Each case starts with no signals counted.
    reset_unlink_signals(*state);
    script_heartbeat(c.status, 1);
    const auto sent = post_heartbeat(*state);
    ASSERT_FALSE(sent) << c.status;
    EXPECT_EQ(sent.error(), c.error);
    // The loop registers the signal; a server error it only retries.
    if (sent.error() == "DEVICE_UNLINKED") register_unlink_signal(*state);
    EXPECT_EQ(register_unlink_signal(*state).first, c.next_signal) << c.status;
  }
}

// register_unlink_signal returns the count and whether the threshold was reached. A signal 300000
// ms later still counts as the second, but a further 300001 ms restarts at 1. A successful
// heartbeat also restarts the count. Reaching 3 reports true, and the count then starts again from
// 1.
TEST_F(HeartbeatTest, UnlinkSignalsCountOnlyWithinFiveMinutesAndUntilASuccess) {
  EXPECT_EQ(register_unlink_signal(*state), std::pair(1u, false));
  clock.set(clock.now() + 300'000);
  EXPECT_EQ(register_unlink_signal(*state), std::pair(2u, false));
  clock.set(clock.now() + 300'001);
  EXPECT_EQ(register_unlink_signal(*state), std::pair(1u, false));
  ASSERT_TRUE(post_heartbeat(*state));
  EXPECT_EQ(register_unlink_signal(*state), std::pair(1u, false));
  EXPECT_EQ(register_unlink_signal(*state), std::pair(2u, false));
  EXPECT_EQ(register_unlink_signal(*state), std::pair(3u, true));
  EXPECT_EQ(register_unlink_signal(*state), std::pair(1u, false));
}

TEST_F(HeartbeatTest, AServerErrorIsRetriedAfterTheShortWait) {
  set_heartbeat_timing({.after_success = std::chrono::milliseconds(60'000), .after_failure = std::chrono::milliseconds(20)});
  script_heartbeat(500, 1);
  // One 500 is retried after the short wait, and then the heartbeat succeeds. A 500 counts one
  // heartbeat failure but never produces a session warning.
  start_heartbeat_loop(runtime, state, false);
  // Without a restart a second start keeps the one task.
  start_heartbeat_loop(runtime, state, false);
  // The test polls for up to 3000 × 10 ms, 30 s in all, until the double records its first
  // heartbeat.
  for (int i = 0; i < 3000 && beats() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With 60 s between successes, no second heartbeat comes within the test. Exactly one also shows
  // the second start added no loop.
  EXPECT_EQ(beats(), 1u);
  EXPECT_EQ(relay_operational_metrics_snapshot(*state).heartbeat_failures.total, 1u);
  for (const auto& e : recorder->events()) EXPECT_NE(e.name, kCloudSessionWarning);
}

// Pushes are spaced from the last accepted one. The push at 10000 ms is dropped. The one at 16000
// ms is 16 s after the accepted push at 0 and runs, giving two heartbeats.
TEST_F(HeartbeatTest, PushesFifteenSecondsApartStartOneHeartbeatEach) {
  const std::uint64_t start = clock.now();
  for (const std::uint64_t at : {0u, 10'000u, 16'000u}) {
    clock.set(start + at);
    push_heartbeat_soon(runtime, state);
  }
  // Every accepted push has run once the runtime's blocking jobs are done.
  runtime.shutdown();
  EXPECT_EQ(beats(), 2u);
}

// The running version is 0.4.298. Only a target that parses as higher (0.4.299) leaves the
// observation pending. Older, equal, padded, prefixed or unparsable targets, and an absent target,
// are all recorded as completed. The start time 111 is kept from the observation, and the end time
// is now.
TEST_F(HeartbeatTest, AnUpdateIsRecordedOnceTheRunningVersionHasReachedItsTarget) {
  const struct {
    std::optional<std::string> target;
    bool recorded;
  } cases[] = {{"0.4.299", false}, {"0.4.297", true}, {"0.4.298.0", true}, {" 0.4.298 ", true}, {"v0.4.298", true},
               {"0.4.x", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.value_or("(none)"));
    const model::PendingUpdateObservation observation{"op-1", c.target, 111, 222};
    ASSERT_TRUE(config::update_config([&](config::Config& cfg) {
      cfg.pending_update_observation = observation;
      cfg.last_update_outcome.reset();
    }));
    record_update_outcome_at_startup();
    const auto config = config::load_config();
    if (!c.recorded) {
      EXPECT_EQ(config.pending_update_observation, observation);
      EXPECT_FALSE(config.last_update_outcome);
      continue;
    }
    EXPECT_FALSE(config.pending_update_observation);
    ASSERT_TRUE(config.last_update_outcome);
    const auto& outcome = *config.last_update_outcome;
    // An absent target is reported as the running version.
    const std::string target = c.target.value_or("0.4.298");
    EXPECT_EQ(outcome, (model::UpdateOperationState{"op-1", "desktop_update", "completed", target,
                                                    "Updated to v" + target + ".", 111, clock.now(), true}));
  }
}

// A remote client asking for a ticket gets the workstation's own token,
// bound to this machine's key: useless without proofs only it can sign.
TEST_F(HeartbeatTest, TheRemoteTicketRowHandsOutTheKeyBoundDeviceToken) {
  // The command goes through the same dispatch a remote client uses. The answer's token must be
  // the cached device token, and the double must have issued it for the thumbprint of the stored
  // key's JWK.
  const app::AppHandle app{state, nullptr, &runtime, {}};
  const auto answer = proxy::dispatch_proxy_command("get_cloud_devices_ticket", {{"instanceId", "instance-1"}}, app);
  ASSERT_TRUE(answer) << answer.error();
  const std::string token = (*answer)["token"];
  EXPECT_EQ((*answer)["instanceId"], "instance-1");
  EXPECT_EQ(cached_device_access_token(*state)->first, token);
  const auto key = load_instance_private_key();
  const auto jwk = public_jwk_from_key(parse_p256_private_key(*key).value()).value();
  EXPECT_EQ(cloud.token(token)->thumbprint, jwk_thumbprint(jwk));
}

}  // namespace
}  // namespace korvanel::cloud
