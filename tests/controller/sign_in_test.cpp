// Controller sign-in and step-up against the double, the test playing the
// browser: the dashboard page the UI opens, the loopback callback it sends
// the browser back to, the exchange, and what is stored (or put back).
#include "controller/sign_in.hpp"

#include "cloud/keyring.hpp"
#include "cloud/loopback_callback.hpp"
#include "controller/controller_fixture.hpp"
#include "shell/deep_link.hpp"
#include "support/http_client.hpp"

namespace korvanel::controller {
namespace {

using cloud::heading;
using cloud::port_of;

// Adds through_dashboard, which follows the browser's two hops: the web page, then its redirect to
// the loopback listener.
class SignInTest : public ControllerFixture {
 protected:
  // The dashboard's controller page with `query`, and the callback it
  // redirects to, followed.
  korvanel::testing::HttpAnswer through_dashboard(std::uint16_t port, const std::string& query) {
    // The web double's controller page must answer with a 302 whose Location points at the
    // callback on the given loopback port.
    const auto page = korvanel::testing::http_request(port_of(cloud.web_url()), {.target = "/auth/controller?" + query});
    EXPECT_EQ(page.status, 302) << page.body;
    // The scheme, host and port prefix is cut off, so the path and query can be sent straight to
    // the local listener.
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(page.location.starts_with(prefix + "/auth/callback?")) << page.location;
    return korvanel::testing::http_request(port, {.target = page.location.substr(prefix.size())});
  }
};

// Starting sign-in returns a 32-character nonce, the loopback port, and the platform and display
// name echoed back. It also stores a pending record until the exchange ends.
TEST_F(SignInTest, TheBrowserRoundTripMakesThisDesktopAController) {
  auto started = controller_sign_in(runtime, state, "linux", "Build Desk");
  ASSERT_TRUE(started) << started.error();
  const std::string nonce = (*started)["nonce"];
  const std::uint16_t port = (*started)["port"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ((*started)["platform"], "linux");
  EXPECT_EQ((*started)["displayName"], "Build Desk");
  ASSERT_TRUE(state->controller_sign_in_pending.get());
  EXPECT_EQ(state->controller_sign_in_pending.get()->display_name, "Build Desk");

  // The display name goes into the query with + for its space, as a browser would send it.
  const auto back = through_dashboard(
      port, "callback_port=" + std::to_string(port) + "&nonce=" + nonce + "&platform=linux&display_name=Build+Desk");
  // The page comes once the exchange has worked.
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(heading(back.body), "Controller linked!");
  EXPECT_NE(back.body.find("Redirecting..."), std::string::npos);
  EXPECT_NE(back.body.find(cloud.web_url() + "/dashboard/account"), std::string::npos);

  // Waits for the completion event. Its payload carries the same fields as the session JSON from
  // the exchange, and the pending record is then gone.
  const auto done = recorder->wait_for(kControllerAuthComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["authMode"], "dpop");
  EXPECT_EQ(done->payload["controllerPlatform"], "linux");
  EXPECT_EQ(done->payload["controllerDisplayName"], "Build Desk");
  EXPECT_FALSE(state->controller_sign_in_pending.get());

  // Status after the profile fetch holds org, role and email from the double. A cached access
  // token expiry is present; a step-up expiry is not.
  const auto status = get_controller_status(*state);
  EXPECT_EQ(status["hasToken"], true);
  EXPECT_EQ(status["orgName"], "Acme Robotics");
  EXPECT_EQ(status["orgRole"], "owner");
  EXPECT_EQ(status["email"], "controller@example.test");
  EXPECT_EQ(status["controllerDeviceId"], done->payload["controllerDeviceId"]);
  EXPECT_TRUE(status.contains("cachedTokenExpiresAtMs"));
  EXPECT_FALSE(status.contains("cachedStepUpExpiresAtMs"));
}

TEST_F(SignInTest, ARefusedExchangePutsTheEarlierKeyBack) {
  // Made once outside the loop, so both cases compare against the same string.
  const std::string earlier = cloud::encode_private_key_base64(cloud::generate_device_key_pair()->key);
  struct Case {
    bool had_key;
  };
  for (const auto& c : {Case{true}, Case{false}}) {
    if (c.had_key) {
      ASSERT_TRUE(cloud::store_controller_private_key(earlier));
    } else {
      cloud::delete_controller_private_key();
    }
    // Each case injects a 409 on the exchange. With an earlier key, that key must be stored again;
    // without one, no key may be left afterwards.
    cloud.add_fault({.method = "POST", .path = "/api/controllers/exchange", .status = 409, .body = "already used"});
    const std::string code = cloud.mint_code({{"kind", "controller"}});
    const auto done = exchange_controller_code(*state, code, "linux", "Desk", std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Controller code exchange failed (409 Conflict): already used");
    EXPECT_EQ(cloud::load_controller_private_key(), c.had_key ? std::optional(earlier) : std::nullopt);
  }
  // The error event's payload is the same text as the error returned by the exchange.
  const auto error = recorder->wait_for(kControllerAuthError, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, "Controller code exchange failed (409 Conflict): already used");
  // With no wait, checks that no completion was recorded. Config never becomes enabled.
  EXPECT_FALSE(recorder->wait_for(kControllerAuthComplete, 0, std::chrono::milliseconds(0)));
  EXPECT_FALSE(config::load_config().cloud_controller_enabled);
}

// A 200 answer missing required fields fails in parsing, and a dropped connection fails with a
// different prefix. Both leave the earlier key in place.
TEST_F(SignInTest, AnUnreadableExchangeAnswerAndADroppedConnectionAlsoRestore) {
  const std::string earlier = cloud::encode_private_key_base64(cloud::generate_device_key_pair()->key);
  ASSERT_TRUE(cloud::store_controller_private_key(earlier));
  cloud.add_fault({.method = "POST", .path = "/api/controllers/exchange", .status = 200, .body = R"({"accessToken":"t"})"});
  auto done = exchange_controller_code(*state, cloud.mint_code({{"kind", "controller"}}), "linux", "Desk", std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Invalid controller exchange response: ")) << done.error();
  EXPECT_EQ(cloud::load_controller_private_key(), earlier);
  cloud.add_fault({.method = "POST", .path = "/api/controllers/exchange", .drop = true});
  done = exchange_controller_code(*state, cloud.mint_code({{"kind", "controller"}}), "linux", "Desk", std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Controller code exchange failed: ")) << done.error();
  EXPECT_EQ(cloud::load_controller_private_key(), earlier);
}

// Before sign-in, step-up is refused with kNotEnrolled, and neither a task nor a nonce is left
// behind.
TEST_F(SignInTest, StepUpNeedsAnEnrolledControllerAndThenAnswersThroughTheBrowser) {
  const auto refused = controller_step_up(runtime, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNotEnrolled);
  EXPECT_FALSE(state->step_up_task.get());
  EXPECT_FALSE(state->step_up_nonce.get());

  const std::string id = sign_in();
  auto started = controller_step_up(runtime, state);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["mode"], "step_up");
  EXPECT_EQ((*started)["controllerDeviceId"], id);
  const std::string nonce = (*started)["nonce"];
  const std::uint16_t port = (*started)["port"];

  // No code: the browser is told, and the flow keeps waiting.
  const auto missing = korvanel::testing::http_request(port, {.target = "/auth/callback?nonce=" + nonce});
  // A callback without a code gets the missing-code page instead of ending the flow.
  EXPECT_EQ(heading(missing.body), "Missing controller code");
  // Changes the first character, whatever it was, so this nonce is sure to differ from the
  // expected one.
  std::string other = nonce;
  other[0] = other[0] == '0' ? '1' : '0';
  const auto wrong = korvanel::testing::http_request(port, {.target = "/auth/callback?code=x&nonce=" + other});
  EXPECT_EQ(heading(wrong.body), "Invalid auth request");
  // The nonce is still held, so neither bad callback ended the step-up.
  EXPECT_EQ(state->step_up_nonce.get(), nonce);

  // The dashboard query carries mode step_up and the enrolled device id.
  const auto back = through_dashboard(
      port, "callback_port=" + std::to_string(port) + "&nonce=" + nonce + "&mode=step_up&controller_device_id=" + id);
  EXPECT_EQ(heading(back.body), "Controller linked!");
  const auto done = recorder->wait_for(kStepUpComplete);
  ASSERT_TRUE(done);
  // The payload matches what storing a step-up token without a lifetime returns, and the status
  // expiry is now + 120000.
  EXPECT_EQ(done->payload, (json::Json{{"expiresIn", 120}, {"stepUp", true}}));
  EXPECT_TRUE(require_controller_step_up_token(*state));
  EXPECT_FALSE(state->step_up_nonce.get());
  EXPECT_EQ(get_controller_status(*state)["cachedStepUpExpiresAtMs"], clock.now() + 120'000);
}

// A 401 on the step-up exchange is sent as an error event with the same text. The controller stays
// signed in with its key, and no step-up token is cached.
TEST_F(SignInTest, ARefusedStepUpLeavesTheControllerSignedIn) {
  sign_in();
  cloud.add_fault({.method = "POST", .path = "/api/controllers/step-up/exchange", .status = 401, .body = "expired"});
  const std::string code = cloud.mint_code({{"kind", "step_up"}});
  const auto done = exchange_controller_step_up_code(*state, code, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Controller step-up exchange failed (401 Unauthorized): expired");
  const auto error = recorder->wait_for(kStepUpError);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, done.error());
  EXPECT_TRUE(controller_signed_in(config::load_config()));
  EXPECT_TRUE(cloud::load_controller_private_key());
  EXPECT_FALSE(cached_controller_step_up_token(*state));
}

// Deep links are routed through the exchange hooks below, which call the deep-link functions with
// the runtime and state.
TEST_F(SignInTest, DeepLinksReachOnlyTheFlowThatWaits) {
  auto started = controller_sign_in(runtime, state, "linux", "Desk");
  ASSERT_TRUE(started) << started.error();
  const std::string nonce = (*started)["nonce"];
  shell::SignInExchanges exchanges;
  exchanges.controller = [this](std::string code, std::string platform, std::string display_name) {
    deep_link_controller_code_exchange(runtime, state, std::move(code), std::move(platform), std::move(display_name));
  };
  exchanges.controller_step_up = [this](std::string code) {
    deep_link_controller_step_up_exchange(runtime, state, std::move(code));
  };
  const std::string code = cloud.mint_code({{"kind", "controller"}});
  // A step-up link while only a sign-in waits changes nothing.
  shell::handle_auth_callback_url(
      *state, {"korvanel://auth/callback?code=" + code + "&nonce=" + nonce + "&controller=1&step_up=1"}, nullptr,
      exchanges);
  // The sign-in is still pending, and no step-up exchange reached the double.
  EXPECT_TRUE(state->controller_sign_in_pending.get());
  EXPECT_EQ(seen("POST", "/api/controllers/step-up/exchange"), 0u);

  // The same code and nonce without step_up=1 complete the sign-in. The task slot is cleared
  // afterwards, and the profile's org name is stored.
  shell::handle_auth_callback_url(*state, {"korvanel://auth/callback?code=" + code + "&nonce=" + nonce + "&controller=1"},
                                  nullptr, exchanges);
  const auto done = recorder->wait_for(kControllerAuthComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["controllerDisplayName"], "Desk");
  EXPECT_FALSE(state->controller_sign_in_task.get());
  EXPECT_EQ(config::load_config().cloud_controller_org_name, "Acme Robotics");
}

TEST_F(SignInTest, ANewSignInAbandonsTheEarlierOne) {
  auto first = controller_sign_in(runtime, state, "linux", "One");
  ASSERT_TRUE(first) << first.error();
  // Captured before the second start, since that start replaces the task slot.
  const auto first_task = state->controller_sign_in_task.get();
  auto second = controller_sign_in(runtime, state, "linux", "Two");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first_task);
  // The earlier task is aborted, the new nonce differs, and the pending record now holds the
  // second display name.
  EXPECT_TRUE(first_task->aborted());
  EXPECT_NE((*first)["nonce"], (*second)["nonce"]);
  EXPECT_EQ(state->controller_sign_in_pending.get()->display_name, "Two");
}

}  // namespace
}  // namespace korvanel::controller
