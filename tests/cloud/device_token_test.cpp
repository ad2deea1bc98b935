// The device access token against the cloud double: refresh, reuse, the
// unlinked rule, every kind of bad answer, and the authenticated headers.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "cloud/device_token.hpp"
#include "cloud/dpop.hpp"
#include "cloud/double_fixture.hpp"
#include "cloud/relay_metrics.hpp"
#include "doubles/cloud/proof_check.hpp"

namespace korvanel::cloud {
namespace {

std::uint64_t reauth_failures(app::AppState& state) {
  return relay_operational_metrics_snapshot(state).workstation_reauth_failures.total;
}

using DeviceTokenTest = DoubleFixture;

// One enrolled key gives exactly one token request. It is a POST to the token route carrying an
// accepted proof and no bearer. The second get_device_access_token is answered from the cache,
// which is why the log holds one entry after two calls.
TEST_F(DeviceTokenTest, RefreshesWithAnAcceptedProofAndReusesTheToken) {
  enrol();
  const auto token = get_device_access_token(*state);
  ASSERT_TRUE(token) << token.error();
  const auto cached = cached_device_access_token(*state);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->first, *token);
  // With no expiresIn in the answer, the cached expiry falls back to the held clock plus 300000
  // ms.
  EXPECT_EQ(cached->second, clock.now() + 300'000);
  EXPECT_EQ(get_device_access_token(*state), *token);

  const auto log = cloud.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/device/token");
  EXPECT_EQ(log[0].proof, "accepted");
  // The token request is authenticated by the proof alone, since no token exists yet to send as a
  // bearer.
  EXPECT_FALSE(log[0].bearer);
  EXPECT_EQ(log[0].status, 200);
  // The double keeps a record of every token it issued, so finding this one proves the string came
  // from the double and not from the cache.
  ASSERT_TRUE(cloud.token(*token));
  EXPECT_EQ(reauth_failures(*state), 0u);
}

// The 30000 ms margin is inclusive. With 30001 ms left "old" is reused and nothing is sent. With
// 30000 ms or 0 ms left a new token is fetched, so an already-expired entry also refreshes.
TEST_F(DeviceTokenTest, ATokenIsNotReusedInItsLast30Seconds) {
  enrol();
  const struct {
    std::uint64_t left_ms;
    bool refresh;
  } cases[] = {{30'001, false}, {30'000, true}, {0, true}};
  for (const auto& c : cases) {
    // Clearing the log per case lets the request count show whether this case alone reached the
    // token route.
    cloud.clear_requests();
    // The expiry is set relative to the held clock, so the time remaining equals left_ms exactly.
    cache_device_access_token(*state, "old", clock.now() + c.left_ms);
    const auto token = get_device_access_token(*state);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(cloud.requests().size(), c.refresh ? 1u : 0u) << c.left_ms;
    EXPECT_EQ(*token == "old", !c.refresh) << c.left_ms;
  }
}

// expiresIn is read as seconds and stored in milliseconds: 60 becomes 60000. An absent value falls
// back to 300000.
TEST_F(DeviceTokenTest, ExpiryFollowsExpiresIn) {
  enrol();
  const std::pair<std::optional<std::int64_t>, std::uint64_t> cases[] = {{std::nullopt, 300'000}, {60, 60'000}};
  for (const auto& [expires_in, lifetime] : cases) {
    // Without clearing the cache, the second case would reuse the first token and never see the
    // new lifetime.
    clear_device_access_token_cache(*state);
    cloud.set_token_lifetime(expires_in);
    ASSERT_TRUE(get_device_access_token(*state));
    EXPECT_EQ(cached_device_access_token(*state)->second, clock.now() + lifetime);
  }
}

// The error field is only recognised in its compact form. "key_not_active" with a blank after the
// colon gets the generic 401 text, and a 403 is never treated as unlinked. Malformed, mistyped,
// fractional or repeated fields are rejected. A 5 MiB body is refused by size, and a dropped
// connection is also an error.
TEST_F(DeviceTokenTest, UnlinkedKeysAndBadAnswersFailOnceEachAndLeaveTheCache) {
  enrol();
  const struct {
    const char* name;
    doubles::Fault fault;
    std::string expected;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"key_not_active", {.status = 401, .body = R"({"x":1,"error":"key_not_active","y":2})"}, "DEVICE_UNLINKED"},
      {"unknown_key", {.status = 401, .body = R"({"error":"unknown_key"})"}, "DEVICE_UNLINKED"},
      {"401 with a blank", {.status = 401, .body = R"({"error": "key_not_active"})"},
       R"(Access token refresh failed (401 Unauthorized): {"error": "key_not_active"})"},
      {"403", {.status = 403, .body = R"({"error":"unknown_key"})"},
       R"(Access token refresh failed (403 Forbidden): {"error":"unknown_key"})"},
      {"500", {.status = 500, .body = "oops"}, "Access token refresh failed (500 Internal Server Error): oops"},
      {"empty 200", {.status = 200, .body = ""}, "Invalid device token response: …"},
      {"missing", {.status = 200, .body = R"({"expiresIn":5})"}, "Invalid device token response: …accessToken"},
      {"mistyped", {.status = 200, .body = R"({"accessToken":5})"}, "Invalid device token response: …accessToken"},
      {"fractional", {.status = 200, .body = R"({"accessToken":"a","expiresIn":1.5})"},
       "Invalid device token response: …expiresIn"},
      {"repeated", {.status = 200, .body = R"({"accessToken":"a","accessToken":"b"})"},
       "Invalid device token response: …accessToken"},
      {"oversize", {.status = 200, .body = std::string(5u << 20, ' ')},
       "Access token refresh failed: the answer is larger than 4 MiB"},
      {"dropped", {.drop = true}, "Access token refresh failed: …"},
  };
  // This entry expires 10 ms after now, inside the 30-second margin, so every case goes to the
  // network. Its survival shows that a failed refresh neither overwrites nor clears the cache.
  cache_device_access_token(*state, "stale", clock.now() + 10);
  std::uint64_t failures = 0;
  // Each case is copied rather than referenced, because its fault gets the method and path filled
  // in before it is registered.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.method = "POST";
    c.fault.path = "/api/device/token";
    cloud.add_fault(c.fault);
    const auto token = get_device_access_token(*state);
    ASSERT_FALSE(token);
    // An expected text containing the ellipsis is split at it. The part before must be a prefix of
    // the error, and the part after must appear somewhere in it. For example, "…accessToken"
    // requires the error to name that field.
    if (const auto cut = c.expected.find("…"); cut != std::string::npos) {
      EXPECT_TRUE(token.error().starts_with(c.expected.substr(0, cut))) << token.error();
      // The skip uses the byte length of "…", which is three bytes in UTF-8. Skipping a single
      // byte would leave stray bytes in the needle.
      EXPECT_NE(token.error().find(c.expected.substr(cut + std::string("…").size())), std::string::npos)
          << token.error();
    } else {
      EXPECT_EQ(token.error(), c.expected);
    }
    // The error is built from the status and body only, so no proof header text may appear in it.
    EXPECT_EQ(token.error().find("DPoP"), std::string::npos) << "a request header reached the error text";
    // Each case must raise the reauth failure counter by exactly one: failures tracks the running
    // total.
    EXPECT_EQ(reauth_failures(*state), ++failures);
    EXPECT_EQ(cached_device_access_token(*state)->first, "stale");
  }
}

// With active false the key is registered as inactive. With active true it is not registered at
// all. Both refusals map to kDeviceUnlinked.
TEST_F(DeviceTokenTest, TheDoubleItselfTellsUnknownAndInactiveKeys) {
  for (const bool active : {false, true}) {
    // Clearing the cache stops a token left over from the first pass from satisfying the second.
    clear_device_access_token_cache(*state);
    enrol(/*known=*/!active, active);
    // Not registered (or registered inactive): the cloud no longer knows it.
    const auto token = get_device_access_token(*state);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), kDeviceUnlinked);
  }
}

// A missing or broken keyring entry fails before any request is made, and an empty entry counts as
// missing. The token fetch and the authenticated request report the same key error. Key errors are
// not counted as reauth failures.
TEST_F(DeviceTokenTest, NoUsableKeyMeansNoRequest) {
  const struct {
    const char* name;
    std::optional<std::string> entry;
    std::string error_prefix;
  } cases[] = {
      {"no entry", std::nullopt, "Instance private key not found in keyring"},
      {"empty entry", "", "Instance private key not found in keyring"},
      {"31 bytes", base64_encode(std::string(31, '\x01')), "Invalid P-256 private key: "},
      {"not base64", "not a key!", "Base64 decode error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, so "no entry" really has none.
    delete_instance_private_key();
    if (c.entry) ASSERT_TRUE(store_instance_private_key(*c.entry));
    const auto token = get_device_access_token(*state);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().starts_with(c.error_prefix)) << token.error();
    // The authenticated request goes through the same token fetch and passes its error through
    // unchanged.
    const auto headers = send_device_authenticated_request(*state, "GET", cloud.relay_url() + "/api/x");
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error(), token.error());
    // The bad entry stays as it was.
    EXPECT_EQ(load_instance_private_key(), c.entry);
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(reauth_failures(*state), 0u);
}

TEST_F(DeviceTokenTest, AuthenticatedHeadersCarryABoundProofTheDoubleAccepts) {
  // A route of the kind later work adds, answering what the double judged.
  cloud.add_route(doubles::Listener::Relay, "POST", "/api/instances/i-1/heartbeat",
                  [](doubles::CloudDouble&, const doubles::DoubleRequest&, const doubles::ProofVerdict& proof) {
                    // The reply echoes the double's verdict reason, so an unexpected status can be
                    // explained from the body.
                    return doubles::DoubleReply::json(proof.accepted ? 200 : 401, {{"proof", proof.reason}});
                  });
  enrol();
  const auto url = cloud_url(cloud.relay_url(), "/api/instances/{}/heartbeat", {"i-1"}).value();
  const auto headers = send_device_authenticated_request(*state, "POST", url);
  ASSERT_TRUE(headers) << headers.error();
  // There are exactly three headers, in a fixed order: Authorization, DPoP, Content-Type.
  ASSERT_EQ(headers->size(), 3u);
  EXPECT_EQ((*headers)[0].name, "Authorization");
  const auto token = cached_device_access_token(*state)->first;
  EXPECT_EQ((*headers)[0].value, "Bearer " + token);
  EXPECT_EQ((*headers)[1].name, "DPoP");
  EXPECT_EQ((*headers)[2].name, "Content-Type");
  EXPECT_EQ((*headers)[2].value, "application/json");
  // The proof is checked against the method, the full URL, the token it must be bound to, and the
  // time in seconds. clock.now() is in milliseconds, hence the division by 1000.
  EXPECT_TRUE(doubles::check_proof((*headers)[1].value, "POST", url, token, clock.now() / 1000));

  const auto endpoints = cloud_endpoints();
  // The same request object, with the same proof and jti, is sent twice.
  CloudRequest request{.method = "POST", .url = url, .headers = *headers, .body = "{}"};
  const auto answer = cloud_http_send(endpoints, request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  // The same proof again is a replay.
  const auto replay = cloud_http_send(endpoints, request);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  // The double records a verdict for each request, and the last entry belongs to the replay.
  EXPECT_EQ(cloud.requests().back().proof, "jti already used");
}

// The token answer parses as a plain string even though it holds CR LF. The refusal comes later,
// from the header-value check, with its own prefix.
TEST_F(DeviceTokenTest, ATokenTheHttpLayerCannotCarryIsRefused) {
  enrol();
  cloud.add_fault({.method = "POST", .path = "/api/device/token", .status = 200,
                   .body = R"({"accessToken":"a\r\nX-Injected: 1"})"});
  const auto headers = send_device_authenticated_request(*state, "GET", cloud.relay_url() + "/api/x");
  ASSERT_FALSE(headers);
  EXPECT_TRUE(headers.error().starts_with("Invalid authorization header: ")) << headers.error();
}

}  // namespace
}  // namespace korvanel::cloud
