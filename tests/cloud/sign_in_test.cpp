// Device sign-in against the cloud double, the test playing the browser:
// the page the desktop opens, the callback it is sent back to, the exchange
// the double checks, and what is (or is not) stored afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/device_token.hpp"
#include "cloud/keyring.hpp"
#include "cloud/loopback_callback.hpp"
#include "cloud/session_fixture.hpp"
#include "shell/deep_link.hpp"
#include "support/http_client.hpp"

namespace korvanel::cloud {
namespace {

// Adds three helpers to the session fixture: starting a sign-in, calling the loopback callback
// server, and counting exchanges that reached the cloud double.
class SignInTest : public SessionFixture {
 protected:
  // The nonce and loopback port from cloud_sign_in's answer. If the sign-in failed, they stay
  // empty and 0.
  struct Started {
    std::string nonce;
    std::uint16_t port = 0;
  };

  // A failed start is recorded as a test failure. The empty Started that comes back lets the rest
  // of the test run and fail on its own checks.
  Started sign_in() {
    auto answer = cloud_sign_in(runtime, state);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return {(*answer)["nonce"].get<std::string>(), (*answer)["port"].get<std::uint16_t>()};
  }

  // Sends a GET to /auth/callback on the given loopback port with the raw query appended.
  testing::HttpAnswer callback(std::uint16_t port, const std::string& query) {
    return testing::http_request(port, {.method = "GET", .target = "/auth/callback?" + query});
  }

  // Counts requests the double logged for /api/device/exchange. This shows whether a callback got
  // as far as the exchange.
  std::size_t exchanges() const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.target == "/api/device/exchange";
    return n;
  }
};

TEST_F(SignInTest, TheBrowserRoundTripLinksTheWorkstation) {
  const auto started = sign_in();
  // The nonce is 32 lowercase hex characters, and the state holds it while the sign-in waits.
  EXPECT_EQ(started.nonce.size(), 32u);
  EXPECT_EQ(started.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(state->cloud_sign_in_nonce.get(), started.nonce);

  // The dashboard's page, as the desktop builds its URL, sends the browser back.
  const auto page = testing::http_request(
      port_of(cloud.web_url()),
      {.target = "/auth/device?port=" + std::to_string(started.port) + "&nonce=" + started.nonce +
                 "&device_type=desktop&os=linux"});
  // The double's device page answers with a 302 to the loopback callback. The test strips the
  // scheme and host and sends the remaining path and query to that port itself, as a browser
  // would.
  ASSERT_EQ(page.status, 302);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(started.port);
  ASSERT_TRUE(page.location.starts_with(prefix + "/auth/callback?")) << page.location;
  const auto back = testing::http_request(started.port, {.target = page.location.substr(prefix.size())});

  // The page is sent only once the exchange has worked.
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(heading(back.body), "Device linked!");
  EXPECT_NE(back.body.find(cloud.web_url() + "/dashboard"), std::string::npos);
  // The completion event carries the account fields and the new instance id used below.
  const auto done = recorder->wait_for(kCloudAuthComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["authMode"], "dpop");
  EXPECT_EQ(done->payload["email"], "user@example.test");
  EXPECT_EQ(done->payload["name"], "Test User");
  const std::string instance = done->payload["instanceId"];

  const auto log = cloud.requests();
  ASSERT_FALSE(log.empty());
  const auto exchange = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.target == "/api/device/exchange"; });
  ASSERT_NE(exchange, log.end());
  // The exchange carried a proof the double accepted and no bearer token.
  EXPECT_EQ(exchange->proof, "accepted");
  EXPECT_FALSE(exchange->bearer);
  EXPECT_EQ(exchange->status, 200);

  const auto config = config::load_config();
  EXPECT_TRUE(config.cloud_enabled);
  EXPECT_EQ(config.cloud_instance_id, instance);
  EXPECT_EQ(config.cloud_user_email, "user@example.test");
  // The stored private key's public JWK thumbprint identifies the device the double registered
  // under the same instance.
  const auto key = load_instance_private_key();
  ASSERT_TRUE(key);
  const auto jwk = public_jwk_from_key(parse_p256_private_key(*key).value()).value();
  EXPECT_EQ(cloud.device(jwk_thumbprint(jwk))->instance_id, instance);
  const auto token = cached_device_access_token(*state);
  ASSERT_TRUE(token);
  EXPECT_EQ(cloud.token(token->first)->subject, instance);
  // The cached token expires 300,000 ms after the fake clock's now, and the pending nonce is gone.
  EXPECT_EQ(token->second, clock.now() + 300'000);
  EXPECT_FALSE(state->cloud_sign_in_nonce.get());

  const auto status = get_cloud_status();
  EXPECT_EQ(status, (json::Json{{"email", "user@example.test"}, {"enabled", true}, {"hasToken", true},
                                {"instanceId", instance}}));
  // The heartbeat starts on its own after a sign-in.
  EXPECT_TRUE(state->heartbeat_started.load());
}

// Each bad callback gets a 200 page with an error heading, makes no exchange and leaves the
// pending nonce in place. This is why the same code still works afterwards.
TEST_F(SignInTest, BadCallbacksAreRefusedAndTheWaitGoesOn) {
  const auto started = sign_in();
  const std::string code = cloud.mint_code();
  const struct {
    const char* name;
    std::string query;
    std::string page;
  } cases[] = {
      {"no nonce", "code=" + code, "Invalid auth request"},
      {"wrong nonce", "code=" + code + "&nonce=" + std::string(32, '0'), "Invalid auth request"},
      {"a prefix of the nonce", "code=" + code + "&nonce=" + started.nonce.substr(0, 31), "Invalid auth request"},
      {"empty code", "code=&nonce=" + started.nonce, "Missing device code"},
      {"no code", "nonce=" + started.nonce, "Missing device code"},
  };
  // A 31-character prefix of the nonce is refused like a wrong one, so the match is on the whole
  // string.
  for (const auto& c : cases) {
    const auto page = callback(started.port, c.query);
    EXPECT_EQ(page.status, 200) << c.name;
    EXPECT_EQ(heading(page.body), c.page) << c.name;
  }
  EXPECT_EQ(exchanges(), 0u);
  EXPECT_EQ(state->cloud_sign_in_nonce.get(), started.nonce);

  const auto good = callback(started.port, "code=" + code + "&nonce=" + started.nonce);
  EXPECT_EQ(heading(good.body), "Device linked!");
  ASSERT_TRUE(recorder->wait_for(kCloudAuthComplete));
  // A second code reaches nobody and says so.
  const auto late = callback(started.port, "code=" + cloud.mint_code() + "&nonce=" + started.nonce);
  // The nonce was cleared by the successful sign-in, so the late callback fails.
  EXPECT_EQ(heading(late.body), "Device linking failed");
  // The exchange count stays at 1, so the late code never reached the cloud.
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(SignInTest, ASecondSignInClosesTheFirstPortAndRefusesItsNonce) {
  const auto first = sign_in();
  const auto second = sign_in();
  EXPECT_NE(first.nonce, second.nonce);
  // The first server goes away once its abort has run.
  for (int i = 0; i < 500 && testing::http_request(first.port, {.target = "/auth/callback"}).status != 0; ++i) {
    // Polls up to 500 times, 10 ms apart, for about 5 seconds in all, until a request to the first
    // port gets status 0, meaning no answer at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::http_request(first.port, {.target = "/auth/callback"}).status, 0);
  // The first sign-in's nonce sent to the second server is refused, and the pending nonce stays
  // the second one.
  const auto page = callback(second.port, "code=" + cloud.mint_code() + "&nonce=" + first.nonce);
  EXPECT_EQ(heading(page.body), "Invalid auth request");
  EXPECT_EQ(state->cloud_sign_in_nonce.get(), second.nonce);
}

TEST_F(SignInTest, NoCallbackTimesOutAndALaterDeepLinkIsIgnored) {
  // Shortens the callback wait to 100 ms for this sign-in. The timing is put back right after the
  // sign-in starts, and the timeout event is still expected.
  set_callback_timing({.wait = std::chrono::milliseconds(100), .answer_wait = kCallbackAnswerWait});
  const auto started = sign_in();
  set_callback_timing({});
  const auto timeout = recorder->wait_for(kCloudAuthTimeout);
  ASSERT_TRUE(timeout);
  // The timeout event has a null payload and clears the nonce. Because of that, a deep link
  // carrying the old nonce finds nothing pending.
  EXPECT_TRUE(timeout->payload.is_null());
  EXPECT_FALSE(state->cloud_sign_in_nonce.get());

  bool exchanged = false;
  shell::SignInExchanges exchanges;
  exchanges.device = [&](std::string) { exchanged = true; };
  shell::handle_auth_callback_url(*state, {"korvanel://auth/callback?code=c1&nonce=" + started.nonce}, {}, exchanges);
  EXPECT_FALSE(exchanged);
}

// The deep-link path completes the same pending sign-in: links without the pending nonce are
// ignored, and the matching one runs the device exchange.
TEST_F(SignInTest, ADeepLinkWithThePendingNonceCompletesTheSignIn) {
  const auto started = sign_in();
  shell::SignInExchanges links;
  links.device = [&](std::string code) { deep_link_device_code_exchange(runtime, state, std::move(code)); };
  const std::string code = cloud.mint_code({{"email", "deep@example.test"}});
  // Another page cannot hand over a code: a link without the nonce, or with
  // another, changes nothing.
  shell::handle_auth_callback_url(*state, {"korvanel://auth/callback?code=" + code,
                                           "korvanel://auth/callback?code=" + code + "&nonce=" + std::string(32, 'f')},
                                  {}, links);
  // After the two refused links, the sign-in task is still pending.
  EXPECT_TRUE(state->cloud_sign_in_task.get());
  shell::handle_auth_callback_url(*state, {"korvanel://auth/callback?code=" + code + "&nonce=" + started.nonce}, {},
                                  links);
  const auto done = recorder->wait_for(kCloudAuthComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["email"], "deep@example.test");
  // Completion clears both the task and the nonce, after exactly one exchange.
  EXPECT_FALSE(state->cloud_sign_in_task.get());
  EXPECT_FALSE(state->cloud_sign_in_nonce.get());
  EXPECT_EQ(exchanges(), 1u);
}

// Each failed exchange is run twice: once on top of an earlier enrolment with a linked
// configuration, and once with no key. Either way, the key, the configuration and the cached token
// must come out unchanged.
TEST_F(SignInTest, AFailedExchangeKeepsTheEarlierKeyAndChangesNothing) {
  const struct {
    const char* name;
    doubles::Fault fault;
    std::string error;  // a prefix
  } cases[] = {
      {"400 plain text", {.status = 400, .body = "bad code"}, "Device code exchange failed (400 Bad Request): bad code"},
      {"500", {.status = 500, .body = ""}, "Device code exchange failed (500 Internal Server Error): "},
      {"garbage", {.status = 200, .body = R"({"accessToken":"t"})"},
       "Invalid device exchange response: "},
      {"dropped", {.drop = true}, "Device code exchange failed: "},
  };
  // The recorder and the double persist across iterations, so events and requests from earlier
  // cases stay visible.
  for (const bool had_key : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (had_key ? ", signed in before" : ", first sign-in"));
      std::optional<std::string> earlier;
      if (had_key) {
        // Enrols a key with the double, keeps a copy of it and marks the configuration as linked
        // to instance-1.
        enrol();
        earlier = load_instance_private_key();
        mark_linked("instance-1");
      } else {
        delete_instance_private_key();
      }
      const auto config_before = config::load_config();
      // A token good for 60 seconds, used to show that a failed exchange leaves the cache alone.
      cache_device_access_token(*state, "cached", clock.now() + 60'000);

      const auto started = sign_in();
      // The case's fault is copied and aimed at POST /api/device/exchange before it is added to
      // the double.
      auto fault = c.fault;
      fault.method = "POST";
      fault.path = "/api/device/exchange";
      cloud.add_fault(fault);
      // Counts the error events already recorded. wait_for then skips them and waits for this
      // case's own event.
      const std::size_t errors_before = [&] {
        std::size_t n = 0;
        for (const auto& e : recorder->events()) n += e.name == kCloudAuthError;
        return n;
      }();
      const auto page = callback(started.port, "code=" + cloud.mint_code() + "&nonce=" + started.nonce);
      EXPECT_EQ(heading(page.body), "Device linking failed");
      EXPECT_NE(page.body.find("Return to Korvanel for details."), std::string::npos);
      const auto error = recorder->wait_for(kCloudAuthError, errors_before);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->payload.get<std::string>().starts_with(c.error)) << error->payload;

      // The key, the configuration, the cached token and the cleared nonce show that nothing was
      // stored.
      EXPECT_EQ(load_instance_private_key(), earlier);
      EXPECT_EQ(config::load_config(), config_before);
      EXPECT_EQ(cached_device_access_token(*state)->first, "cached");
      EXPECT_FALSE(state->cloud_sign_in_nonce.get());
    }
  }
}

// A new sign-in on an enrolled workstation keeps instance-1 but replaces the key. Sign-out then
// clears the email, the token, the key and the heartbeat while the instance id stays in the
// status.
TEST_F(SignInTest, SigningInAgainRePairsTheInstanceAndSignOutKeepsItsId) {
  enrol();  // instance-1 on an earlier key
  mark_linked("instance-1");
  const auto old_key = load_instance_private_key();
  // The double answers the exchange without expiresIn.
  cloud.set_token_lifetime(std::nullopt);
  const auto started = sign_in();
  const auto page = callback(started.port, "code=" + cloud.mint_code({{"instanceId", "instance-1"}}) +
                                               "&nonce=" + started.nonce);
  EXPECT_EQ(heading(page.body), "Device linked!");
  const auto done = recorder->wait_for(kCloudAuthComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["instanceId"], "instance-1");
  // The re-pair stored a new key, not the earlier one.
  EXPECT_NE(load_instance_private_key(), old_key);
  // An answer without expiresIn is good for five minutes.
  EXPECT_EQ(cached_device_access_token(*state)->second, clock.now() + 300'000);

  // After sign-out the heartbeat is neither started nor holding a task.
  EXPECT_TRUE(cloud_sign_out(*state));
  EXPECT_EQ(get_cloud_status(), (json::Json{{"email", nullptr}, {"enabled", false}, {"hasToken", false},
                                            {"instanceId", "instance-1"}}));
  EXPECT_FALSE(load_instance_private_key());
  EXPECT_FALSE(cached_device_access_token(*state));
  EXPECT_FALSE(state->heartbeat_started.load());
  EXPECT_FALSE(state->heartbeat_task.get());
}

}  // namespace
}  // namespace korvanel::cloud
