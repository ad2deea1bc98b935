// The cloud double's own judgement: every way a proof can be wrong is
// refused with its reason, routes answer only on their listener, and the
// program cloud-double serves a real token refresh as a person would use it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "cloud/device_token.hpp"
#include "cloud/double_fixture.hpp"
#include "cloud/dpop.hpp"
#include "doubles/cloud/proof_check.hpp"
#include "support/http_client.hpp"

namespace korvanel::cloud {
namespace {

// Encodes hand-built JWS headers and payloads in the proof's own alphabet: base64url with no
// padding.
std::string b64u(std::string_view text) { return base64url_no_pad(text); }

TEST(ProofCheck, EveryDeviationIsRefusedWithItsReason) {
  const auto bundle = generate_device_key_pair().value();
  // The cases' `now` of 1'700'000'000 s is this clock's instant in seconds. The accepted cases
  // below expect the built proofs' iat to equal it.
  FakeClock clock(1'700'000'000'000);
  const std::string htu = "http://127.0.0.1:1/api/device/token";
  // `good` carries no access-token hash; `bound` carries one for the token "tok".
  const auto good = build_dpop_proof(bundle.key, bundle.jwk, "POST", htu, std::nullopt).value();
  const auto bound = build_dpop_proof(bundle.key, bundle.jwk, "POST", htu, "tok").value();
  // parts1 is the header segment. rest is ".payload.signature" with its leading dot, so a new
  // header plus rest makes a three-part token with the original claims and signature.
  const std::string parts1 = good.substr(0, good.find('.'));
  const std::string rest = good.substr(good.find('.'));
  // The jwk members are written in sorted order with no blanks. jwk_d is the same key plus a "d"
  // member.
  const std::string jwk = R"({"crv":"P-256","kty":"EC","x":")" + bundle.jwk.x + R"(","y":")" + bundle.jwk.y + R"("})";
  const std::string jwk_d = R"({"crv":"P-256","d":"AAAA","kty":"EC","x":")" + bundle.jwk.x + R"(","y":")" +
                            bundle.jwk.y + R"("})";
  const std::uint64_t now = 1'700'000'000;
  const struct {
    const char* name;
    std::string proof;
    std::string method;
    std::string htu;
    std::optional<std::string> bearer;
    std::uint64_t now;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"our proof", good, "POST", htu, std::nullopt, now, ""},
      {"60 s later", good, "POST", htu, std::nullopt, now + 60, ""},
      {"61 s later", good, "POST", htu, std::nullopt, now + 61, "iat is out of range"},
      {"61 s earlier", good, "POST", htu, std::nullopt, now - 61, "iat is out of range"},
      {"other method", good, "GET", htu, std::nullopt, now, "htm does not match"},
      {"htu with a query", good, "POST", htu + "?a=1", std::nullopt, now, "htu does not match"},
      {"https form", good, "POST", "https://127.0.0.1:1/api/device/token", std::nullopt, now, "htu does not match"},
      {"bearer without ath", good, "POST", htu, "tok", now, "the claims have the wrong members"},
      {"ath without bearer", bound, "POST", htu, std::nullopt, now, "the claims have the wrong members"},
      {"ath of another token", bound, "POST", htu, "other", now, "ath does not match"},
      {"bound proof", bound, "POST", htu, "tok", now, ""},
      {"alg none", b64u(R"({"alg":"none","jwk":)" + jwk + R"(,"typ":"korvanel-pop+jwt"})") + rest, "POST", htu,
       std::nullopt, now, "alg is not ES256"},
      {"alg HS256", b64u(R"({"alg":"HS256","jwk":)" + jwk + R"(,"typ":"korvanel-pop+jwt"})") + rest, "POST", htu,
       std::nullopt, now, "alg is not ES256"},
      {"jwk with d", b64u(R"({"alg":"ES256","jwk":)" + jwk_d + R"(,"typ":"korvanel-pop+jwt"})") + rest, "POST",
       htu, std::nullopt, now, "the jwk holds a private key"},
      {"blank in header", b64u(R"({"alg":"ES256", "jwk":)" + jwk + R"(,"typ":"korvanel-pop+jwt"})") + rest, "POST",
       htu, std::nullopt, now, "the header is not in its exact form"},
      {"unsorted header", b64u(R"({"jwk":)" + jwk + R"(,"alg":"ES256","typ":"korvanel-pop+jwt"})") + rest, "POST",
       htu, std::nullopt, now, "the header is not in its exact form"},
      {"other typ", b64u(R"({"alg":"ES256","jwk":)" + jwk + R"(,"typ":"dpop+jwt"})") + rest, "POST", htu,
       std::nullopt, now, "typ is wrong"},
      {"signature of other bytes", parts1 + "." + b64u("{}") + good.substr(good.rfind('.')), "POST", htu,
       std::nullopt, now, "the signature does not verify"},
      {"DER signature", good.substr(0, good.rfind('.') + 1) + b64u(std::string(70, '\x30')), "POST", htu,
       std::nullopt, now, "the signature is not 64 bytes of r and s"},
      {"padded base64", good + "=", "POST", htu, std::nullopt, now, "a part is not base64url without padding"},
      {"two parts", good.substr(0, good.rfind('.')), "POST", htu, std::nullopt, now, "not a compact JWS"},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest's output, since every case shares one loop.
    SCOPED_TRACE(c.name);
    const auto checked = doubles::check_proof(c.proof, c.method, c.htu, c.bearer, c.now);
    if (c.reason.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      // Every accepted proof yields the thumbprint of the one key that signed it.
      EXPECT_EQ(checked->thumbprint, bundle.thumbprint);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.reason);
    }
  }
}

using CloudDoubleTest = DoubleFixture;

TEST_F(CloudDoubleTest, RoutesAnswerOnTheirListenerAndAForeignTokenIsRefused) {
  const auto first = enrol();
  // Fetching a token caches it; .first below is the token itself.
  ASSERT_TRUE(get_device_access_token(*state));
  const auto token = cached_device_access_token(*state)->first;

  // The token route on the web listener does not exist.
  const auto endpoints = cloud_endpoints();
  const auto web_url = cloud.web_url() + "/api/device/token";
  const auto proof = build_dpop_proof(first.key, first.jwk, "POST", web_url, std::nullopt).value();
  const auto web = cloud_http_send(endpoints, {.method = "POST", .url = web_url, .headers = {{"DPoP", proof}}});
  ASSERT_TRUE(web);
  EXPECT_EQ(web->status, 404);
  // The proof is still checked and logged on the web listener, even though the route answers 404.
  EXPECT_EQ(cloud.requests().back().listener, "web");
  EXPECT_EQ(cloud.requests().back().proof, "accepted");

  // Another key presenting the first key's token.
  cloud.add_route(doubles::Listener::Relay, "GET", "/api/echo",
                  [](doubles::CloudDouble&, const doubles::DoubleRequest&, const doubles::ProofVerdict& v) {
                    // The echo route answers 200 or 401 according to the verdict and returns its
                    // reason.
                    return doubles::DoubleReply::json(v.accepted ? 200 : 401, {{"proof", v.reason}});
                  });
  const auto other = generate_device_key_pair().value();
  const auto url = cloud.relay_url() + "/api/echo";
  // The proof is signed by a second key but bound to the first key's token.
  const auto stolen = build_dpop_proof(other.key, other.jwk, "GET", url, token).value();
  const auto answer = cloud_http_send(
      endpoints, {.method = "GET", .url = url + "?q=1", .headers = {{"Authorization", "Bearer " + token}, {"DPoP", stolen}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(cloud.requests().back().proof, "the token is bound to another key");
  EXPECT_EQ(cloud.requests().back().target, "/api/echo?q=1");
}

TEST_F(CloudDoubleTest, FaultsDelayAndCountDown) {
  enrol();
  // count = 2 makes exactly two token requests fail with this status and body.
  cloud.add_fault({.method = "POST", .path = "/api/device/token", .status = 503, .body = "busy", .count = 2});
  for (int i = 0; i < 2; ++i) {
    const auto token = get_device_access_token(*state);
    ASSERT_FALSE(token);
    // The client's error carries the status line and the fault's body.
    EXPECT_EQ(token.error(), "Access token refresh failed (503 Service Unavailable): busy");
  }
  // A fault with only a delay: the normal reply comes 50 ms late.
  cloud.add_fault({.method = "POST", .path = "/api/device/token", .delay_ms = 50});
  ASSERT_TRUE(get_device_access_token(*state));
  const auto log = cloud.requests();
  // Faulted requests are logged too: two 503s, then the 200.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[2].status, 200);
}

TEST_F(CloudDoubleTest, TheClientFollowsNoRedirectAndSpeaksTlsToHttpsUrls) {
  cloud.add_route(doubles::Listener::Relay, "GET", "/api/moved",
                  [](doubles::CloudDouble& c, const doubles::DoubleRequest&, const doubles::ProofVerdict&) {
                    // A 302 pointing at another relay path, to see whether the client follows it.
                    doubles::DoubleReply reply{302, "", "", {{"Location", c.relay_url() + "/api/elsewhere"}}};
                    return reply;
                  });
  const auto endpoints = cloud_endpoints();
  const auto moved = cloud_http_send(endpoints, {.method = "GET", .url = cloud.relay_url() + "/api/moved"});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302);
  // One logged request shows the Location was not followed.
  ASSERT_EQ(cloud.requests().size(), 1u);

  // An https URL on a plain listener fails the handshake; it is never
  // answered in the clear.
  const auto https = "https://" + cloud.relay_url().substr(std::string("http://").size()) + "/api/moved";
  const auto refused = cloud_http_send(endpoints, {.method = "GET", .url = https});
  EXPECT_FALSE(refused);
  // The count is still 1: the double logged nothing for the failed handshake.
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(CloudDoubleTest, OneTimeCodesWorkOnce) {
  // The code carries this JSON; the first consume returns it and the second finds nothing.
  const auto code = cloud.mint_code({{"instanceId", "i-9"}});
  EXPECT_EQ(cloud.consume_code(code), (json::Json{{"instanceId", "i-9"}}));
  EXPECT_EQ(cloud.consume_code(code), std::nullopt);
}

// The program as a person uses it: start it, point a test build at what it
// prints, register the stored key through the control listener and fetch a
// token.
TEST(CloudDoubleProgram, ServesATokenRefreshToATestBuild) {
  // Only builds that take the cloud URLs from the environment can be pointed at the double.
  if (!test_endpoints_build()) KORVANEL_SKIP_OR_FAIL("this build cannot point the cloud endpoints at a double");
  const auto program = testing::build_dir() / "tests" / "doubles" / "cloud" / "cloud-double";
  if (!std::filesystem::exists(program)) KORVANEL_SKIP_OR_FAIL("cloud-double is not built: " + program.string());
  // IsolatedHome keeps the stored key out of the real home directory, and ScopedEnv undoes the
  // variables set below.
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  auto child = start_process({.argv = {program.string()}, .stderr_mode = OutputMode::Discard});
  ASSERT_TRUE(child) << child.error();
  const int out = (*child)->take_stdout();
  std::string printed;
  // Reads until three lines have arrived, each read waiting up to 10 s. End of file before that
  // fails the test with what was printed.
  while (std::count(printed.begin(), printed.end(), '\n') < 3) {
    pollfd p{out, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0) << "cloud-double printed no URLs: " << printed;
    char buffer[512];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << printed;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out);
  std::map<std::string, std::string> settings;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    // Lines without '=' are skipped, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_TRUE(settings.contains(kTestRelayUrlEnv)) << printed;
  env.set(kTestRelayUrlEnv, settings[kTestRelayUrlEnv]);
  env.set(kTestWebUrlEnv, settings[kTestWebUrlEnv]);
  const auto control_port =
      static_cast<std::uint16_t>(std::stoi(settings["CLOUD_DOUBLE_CONTROL_URL"].substr(std::string("http://127.0.0.1:").size())));

  const auto bundle = generate_device_key_pair().value();
  // The token fetch below signs its proof with this stored key, which is why its thumbprint is
  // registered next.
  ASSERT_TRUE(store_instance_private_key(encode_private_key_base64(bundle.key)));
  const auto registered = testing::http_request(
      control_port, {.method = "POST", .target = "/control/devices",
                     .body = R"({"thumbprint":")" + bundle.thumbprint + R"(","instanceId":"i-1"})"});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // A 60 s lifetime gives the expiry bounds below a known size.
  ASSERT_EQ(testing::http_request(control_port, {.method = "PUT", .target = "/control/token-lifetime",
                                                 .body = R"({"expiresIn":60})"})
                .status,
            200);

  auto state = app::new_app_state();
  const auto before = now_ms();
  const auto token = get_device_access_token(*state);
  ASSERT_TRUE(token) << token.error();
  const auto after = now_ms();
  const auto expiry = cached_device_access_token(*state)->second;
  // The expiry must be 60 000 ms after a moment between before and after. With before = 1000 and
  // after = 1200, it must lie in 61 000..61 200.
  EXPECT_GE(expiry, before + 60'000);
  EXPECT_LE(expiry, after + 60'000);
  const auto log = testing::http_request(control_port, {.method = "GET", .target = "/control/requests"});
  ASSERT_EQ(log.status, 200);
  const auto entries = log.json();
  // The log shows only the token refresh; the control requests made before it are not in it.
  ASSERT_EQ(entries.size(), 1u) << log.body;
  EXPECT_EQ(entries[0]["proof"], "accepted");
  EXPECT_EQ(entries[0]["status"], 200);

  ::kill((*child)->pid(), SIGTERM);
  const auto ended = (*child)->wait();
  // The program is expected to end with exit code 0 on SIGTERM.
  EXPECT_EQ(ended.exit_code, 0);
}

}  // namespace
}  // namespace korvanel::cloud
