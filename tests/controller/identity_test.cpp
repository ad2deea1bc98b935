// The controller's tokens and caches against the double, on a clock the
// test holds: when a token is reused or refreshed, when a step-up token
// still counts, when the policy is refetched, and what sign-out leaves.
#include "controller/identity.hpp"

#include "cloud/endpoints.hpp"
#include "cloud/keyring.hpp"
#include "cloud/relay_metrics.hpp"
#include "controller/controller_fixture.hpp"

namespace korvanel::controller {
namespace {

// Adds two helpers over ControllerFixture: the number of token refreshes the double has logged,
// and the absolute profile URL that authorization needs.
class IdentityTest : public ControllerFixture {
 protected:
  // Counts every token POST in the double's whole log, so the tests take a before-and-after
  // difference instead of reading an absolute number.
  std::size_t refreshes() const { return seen("POST", "/api/controllers/token"); }
  // authorize_controller_request takes a method and a full URL, so the profile path is joined onto
  // the relay address.
  std::string me_url() const { return cloud.relay_url() + "/api/me"; }
};

// Refresh threshold: reusing the signed-in token needs more than 30000 ms left. With 30001 ms
// left, no POST is sent; with exactly 30000 ms or 0 ms left, one refresh is sent.
TEST_F(IdentityTest, ATokenIsReusedOnlyWhileMoreThan30SecondsRemain) {
  sign_in();
  const auto token = cached_controller_access_token(*state);
  ASSERT_TRUE(token);
  struct Case {
    std::uint64_t left_ms;
    bool refreshed;
  };
  // The cases run in order. Each one stores the original token string again with a new expiry, so
  // a refresh made in one case does not carry into the next and only the remaining time differs.
  for (const auto& c : {Case{30'001, false}, Case{30'000, true}, Case{0, true}}) {
    store_controller_access_token(*state, token->token, clock.now() + c.left_ms);
    const auto before = refreshes();
    const auto headers = authorize_controller_request(*state, "GET", me_url());
    ASSERT_TRUE(headers) << headers.error();
    EXPECT_EQ(refreshes() - before, c.refreshed ? 1u : 0u) << c.left_ms;
  }
}

// Clearing the cached token forces the profile fetch to refresh first. The log is cleared only
// after sign-in, so it holds exactly the refresh and then the GET.
TEST_F(IdentityTest, TheRefreshProvesTheKeyAloneAndTheNextRequestCarriesTheToken) {
  sign_in();
  clear_controller_access_token(*state);
  // With no lifetime set, the refresh answer gets the client default that the last line of the
  // test checks.
  cloud.set_token_lifetime(std::nullopt);
  cloud.clear_requests();
  ASSERT_TRUE(fetch_controller_profile(*state));
  const auto log = cloud.requests();
  // Exactly two entries: the refresh POST, which carries no bearer, and then the profile GET,
  // which carries the new one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/controllers/token");
  EXPECT_FALSE(log[0].bearer);
  // The double refuses a proof with ath and no bearer.
  EXPECT_EQ(log[0].proof, "accepted");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].target, "/api/me");
  EXPECT_TRUE(log[1].bearer);
  EXPECT_EQ(log[1].proof, "accepted");
  // No expiresIn: five minutes.
  EXPECT_EQ(cached_controller_access_token(*state)->expires_at_ms, clock.now() + 300'000);
}

// Deleting the private key must stop authorization before any network use. The error is
// kMissingControllerKey and the double logs nothing, even with a token that has ten minutes left.
TEST_F(IdentityTest, WithoutTheKeyNothingIsSentEvenWithATokenCached) {
  sign_in();
  store_controller_access_token(*state, "tok-cached", clock.now() + 600'000);
  cloud::delete_controller_private_key();
  cloud.clear_requests();
  const auto headers = authorize_controller_request(*state, "GET", me_url());
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error(), kMissingControllerKey);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(IdentityTest, AStepUpTokenCountsWhileMoreThan10SecondsRemain) {
  // Checked before anything is stored, so an empty step-up cache gives kStepUpUnavailable.
  EXPECT_EQ(require_controller_step_up_token(*state).error(), kStepUpUnavailable);
  // With no lifetime given, the token gets 120 s: expires_at is now + 120000, and the returned
  // JSON echoes expiresIn 120.
  const auto stored = store_controller_step_up_token(*state, {"step-1", std::nullopt});
  EXPECT_EQ(stored, (json::Json{{"expiresIn", 120}, {"stepUp", true}}));
  EXPECT_EQ(cached_controller_step_up_token(*state)->expires_at_ms, clock.now() + 120'000);
  struct Case {
    std::uint64_t left_ms;
    bool usable;
  };
  // The cache is written directly so the remaining time is exact. 10001 ms counts; 10000 ms and 0
  // ms do not, so the rule is strictly more than ten seconds.
  for (const auto& c : {Case{10'001, true}, Case{10'000, false}, Case{0, false}}) {
    state->step_up_token_cache.set(app::TokenCache{"step-1", clock.now() + c.left_ms});
    const auto token = require_controller_step_up_token(*state);
    EXPECT_EQ(token.has_value(), c.usable) << c.left_ms;
    if (!token) {
      EXPECT_EQ(token.error(), kStepUpUnavailable);
    }
  }
  // An explicit lifetime of 45 is echoed as expiresIn 45, and step-2 replaces step-1 in the cache.
  EXPECT_EQ(store_controller_step_up_token(*state, {"step-2", 45}), (json::Json{{"expiresIn", 45}, {"stepUp", true}}));
  EXPECT_EQ(cached_controller_step_up_token(*state)->token, "step-2");
}

// An access token, a step-up token and a policy are seeded first. An exchange answer with an empty
// token must clear all three and still write the controller identity to config and return the
// session JSON.
TEST_F(IdentityTest, AnExchangeWithAnEmptyTokenStoresTheSessionAndLeavesTheSlotEmpty) {
  store_controller_access_token(*state, "old", clock.now() + 600'000);
  state->step_up_token_cache.set(app::TokenCache{"old-step", clock.now() + 600'000});
  store_security_policy_cache(*state, json::Json{{"a", 1}}, clock.now());
  const auto applied = apply_controller_exchange(*state, {"ctrl-9", "", std::nullopt}, "linux", "Desk");
  EXPECT_EQ(applied, (json::Json{{"authMode", "dpop"},
                                 {"controllerDeviceId", "ctrl-9"},
                                 {"controllerDisplayName", "Desk"},
                                 {"controllerPlatform", "linux"},
                                 {"controllerType", "desktop"}}));
  EXPECT_FALSE(cached_controller_access_token(*state));
  EXPECT_FALSE(cached_controller_step_up_token(*state));
  EXPECT_FALSE(cached_security_policy(*state));
  const auto config = config::load_config();
  EXPECT_TRUE(config.cloud_controller_enabled);
  EXPECT_EQ(config.cloud_controller_device_id, "ctrl-9");
  EXPECT_EQ(config.cloud_controller_type, "desktop");
  EXPECT_EQ(config.cloud_controller_platform, "linux");
  EXPECT_EQ(config.cloud_controller_display_name, "Desk");

  // A nonempty token with lifetime 60 is cached at now + 60000 ms.
  apply_controller_exchange(*state, {"ctrl-9", "tok", 60}, "linux", "Desk");
  EXPECT_EQ(cached_controller_access_token(*state)->expires_at_ms, clock.now() + 60'000);
}

TEST_F(IdentityTest, ABadProfileChangesNothing) {
  sign_in();
  const auto before = config::load_config();
  ASSERT_EQ(before.cloud_controller_org_name, "Acme Robotics");
  // The status is 200 but the email is a number. The error prefix shows that parsing failed, not
  // the HTTP call.
  cloud.add_fault({.method = "GET", .path = "/api/me", .status = 200, .body = R"({"id":"u","email":5})"});
  const auto fetched = fetch_controller_profile(*state);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("Invalid controller profile response: ")) << fetched.error();
  cloud.add_fault({.method = "GET", .path = "/api/me", .status = 401, .body = "{}"});
  // The error text includes the status code and its reason phrase.
  EXPECT_EQ(fetch_controller_profile(*state).error(), "Failed to fetch controller profile (401 Unauthorized)");
  const auto after = config::load_config();
  EXPECT_EQ(after.cloud_controller_org_name, "Acme Robotics");
  // The profile's 401 is not a sign-out.
  EXPECT_TRUE(after.cloud_controller_enabled);
  EXPECT_TRUE(cloud::load_controller_private_key());
}

TEST_F(IdentityTest, SignOutResetsEveryControllerKeyEvenWithoutAKey) {
  // A full session: the exchange and the profile set all 17 keys.
  sign_in();
  // The workstation's own instance id is set first, so the end of the test can show that sign-out
  // leaves it alone.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cloud_instance_id = "instance-own"; }));
  const auto before = controller_status_json();
  // After a full sign-in, every status key has a value.
  for (const auto& [key, value] : before.items()) EXPECT_FALSE(value.is_null()) << key;
  // The key is deleted and a token cached before sign-out, to show that the reset does not depend
  // on the key being present.
  cloud::delete_controller_private_key();
  store_controller_access_token(*state, "t", clock.now() + 600'000);
  controller_sign_out(*state);
  const auto status = controller_status_json();
  for (const auto& [key, value] : status.items()) {
    // These two keys are skipped: the next test shows they have values even when no session is
    // present.
    if (key == "shellModel" || key == "spaces") continue;
    if (key == "enabled" || key == "hasToken") {
      EXPECT_EQ(value, false) << key;
    } else {
      EXPECT_TRUE(value.is_null()) << key;
    }
  }
  // The status has a fixed key count, so adding a status field means changing this number.
  EXPECT_EQ(status.size(), 20u);
  EXPECT_FALSE(cached_controller_access_token(*state));
  // The workstation's own identity is not the controller's.
  EXPECT_EQ(config::load_config().cloud_instance_id, "instance-own");
}

// Config marks the controller enabled with a device id, but no key is stored. Status reports
// enabled true and hasToken false.
TEST_F(IdentityTest, AnEnabledControllerWithoutAKeyIsNotSignedIn) {
  ASSERT_TRUE(config::update_config([](config::Config& c) {
    c.cloud_controller_enabled = true;
    c.cloud_controller_device_id = "ctrl-1";
  }));
  const auto status = controller_status_json();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["hasToken"], false);
  EXPECT_EQ(status["spaces"], (json::Json{{"controlCenter", false}, {"localWorkspace", true}}));
  EXPECT_EQ(status["shellModel"], "dual_space");
}

// Policy cache age cases: 299999 ms keeps the cache, 300000 ms refetches, and a fetch time 5 s in
// the future (age -5000) counts as fresh.
TEST_F(IdentityTest, ThePolicyIsRefetchedOnceFiveMinutesOld) {
  sign_in();
  struct Case {
    std::int64_t age_ms;
    bool fetched;
  };
  for (const auto& c : {Case{299'999, false}, Case{300'000, true}, Case{-5'000, false}}) {
    // The age is subtracted in signed arithmetic before the cast back, so a negative age gives a
    // timestamp after now instead of wrapping around.
    store_security_policy_cache(*state, json::Json{{"stale", true}},
                                static_cast<std::uint64_t>(static_cast<std::int64_t>(clock.now()) - c.age_ms));
    const auto before = seen("GET", "/api/org/security-policy");
    fetch_org_security_policy(*state);
    EXPECT_EQ(seen("GET", "/api/org/security-policy") - before, c.fetched ? 1u : 0u) << c.age_ms;
    const auto cached = cached_security_policy(*state);
    ASSERT_TRUE(cached);
    // The stale marker survives only when no fetch happened; a refetch replaces the cached policy
    // with the double's own.
    EXPECT_EQ(cached->contains("stale"), !c.fetched) << c.age_ms;
    if (c.fetched) EXPECT_EQ(state->security_policy_cache.get()->fetched_at_ms, clock.now());
  }
  // A failed refetch keeps what the cache held.
  store_security_policy_cache(*state, json::Json{{"stale", true}}, clock.now() - 400'000);
  cloud.add_fault({.method = "GET", .path = "/api/org/security-policy", .status = 500, .body = ""});
  fetch_org_security_policy(*state);
  EXPECT_TRUE(cached_security_policy(*state)->contains("stale"));
}

// A 503 on refresh gives an error holding both the status and the body, and adds one to the reauth
// failure metric. The config stays signed in.
TEST_F(IdentityTest, AFailedRefreshCountsAReauthenticationFailureAndKeepsTheSession) {
  sign_in();
  clear_controller_access_token(*state);
  cloud.add_fault({.method = "POST", .path = "/api/controllers/token", .status = 503, .body = "down"});
  const auto headers = authorize_controller_request(*state, "GET", me_url());
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error(), "Controller token refresh failed (503 Service Unavailable): down");
  EXPECT_EQ(cloud::relay_operational_metrics_snapshot(*state).controller_reauth_failures.total, 1u);
  EXPECT_TRUE(controller_signed_in(config::load_config()));
  // The next request tries again.
  EXPECT_TRUE(authorize_controller_request(*state, "GET", me_url()));
}

}  // namespace
}  // namespace korvanel::controller
