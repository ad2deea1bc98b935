// Where the cloud is, and the one builder of its URLs.
#include <gtest/gtest.h>

#include "cloud/cloud_http.hpp"
#include "cloud/endpoints.hpp"
#include "support/test_env.hpp"

namespace korvanel::cloud {
namespace {

// Each {} takes one id, percent-encoded so that "/", "?" and "#" cannot add segments, a query or a
// fragment. The ids ".", ".." and empty are refused, as is any mismatch between placeholders and
// ids. An already-encoded id is encoded again ("%" becomes "%25"), and non-ASCII is encoded byte
// by byte from its UTF-8.
TEST(CloudUrl, IdsBecomeOneEncodedSegmentEach) {
  const struct {
    std::string_view path;
    std::vector<std::string_view> ids;
    std::string expected;  // empty: refused
  } cases[] = {
      {"/api/device/token", {}, "https://r.example/api/device/token"},
      {"/api/instances/{}/heartbeat", {"i-1"}, "https://r.example/api/instances/i-1/heartbeat"},
      {"/api/instances/{}/tasks/{}", {"a/b", "x?y#z"}, "https://r.example/api/instances/a%2Fb/tasks/x%3Fy%23z"},
      {"/api/instances/{}/tasks/{}", {"..", "t"}, ""},
      {"/api/instances/{}", {"."}, ""},
      {"/api/instances/{}", {""}, ""},
      {"/api/instances/{}", {"%2e%2e"}, "https://r.example/api/instances/%252e%252e"},
      {"/api/instances/{}", {"é"}, "https://r.example/api/instances/%C3%A9"},
      {"/api/instances/{}", {}, ""},
      {"/api/me", {"extra"}, ""},
  };
  for (const auto& c : cases) {
    // Result has no empty state, so it starts as a failure and each branch replaces it.
    Result<std::string> url = fail("unset");
    // cloud_url takes its ids as a braced list, so the table's vector is unpacked by size. No case
    // has more than two ids.
    switch (c.ids.size()) {
      case 0: url = cloud_url("https://r.example", c.path); break;
      case 1: url = cloud_url("https://r.example", c.path, {c.ids[0]}); break;
      default: url = cloud_url("https://r.example", c.path, {c.ids[0], c.ids[1]}); break;
    }
    if (c.expected.empty()) {
      EXPECT_FALSE(url) << c.path << " " << *url;
    } else {
      ASSERT_TRUE(url) << c.path << ": " << url.error();
      EXPECT_EQ(*url, c.expected);
    }
  }
}

// With the test variables unset, the release origins are used, plain http and ws are refused, and
// only the secure schemes pass.
TEST(CloudEndpoints, FixedHttpsOriginsUnlessATestBuildIsPointedElsewhere) {
  testing::ScopedEnv env;
  env.unset(kTestRelayUrlEnv);
  env.unset(kTestWebUrlEnv);
  env.unset(kTestCaFileEnv);
  auto endpoints = cloud_endpoints();
  EXPECT_EQ(endpoints.relay_base, kReleaseRelayBase);
  EXPECT_EQ(endpoints.web_base, kReleaseWebBase);
  EXPECT_FALSE(endpoints.allow_plain);
  EXPECT_FALSE(endpoints.extra_ca_file);
  // The socket base is the relay base with https turned into wss. In test mode, http turns into
  // ws.
  EXPECT_EQ(relay_socket_base(endpoints), "wss://relay.korvanel.dev");
  EXPECT_FALSE(cloud_scheme_allowed(endpoints, "http://relay.korvanel.dev/api"));
  EXPECT_FALSE(cloud_scheme_allowed(endpoints, "ws://relay.korvanel.dev/ws"));
  EXPECT_TRUE(cloud_scheme_allowed(endpoints, "wss://relay.korvanel.dev/ws"));

  // The trailing slash given here is dropped from relay_base.
  env.set(kTestRelayUrlEnv, "http://127.0.0.1:4100/");
  env.set(kTestWebUrlEnv, "http://127.0.0.1:4101");
  env.set(kTestCaFileEnv, "/tmp/ca.pem");
  endpoints = cloud_endpoints();
  // test_endpoints_build decides whether the environment is consulted at all.
  if (!test_endpoints_build()) {
    // A release build never listens to the environment.
    EXPECT_EQ(endpoints.relay_base, kReleaseRelayBase);
    EXPECT_FALSE(endpoints.allow_plain);
    EXPECT_FALSE(endpoints.extra_ca_file);
    return;
  }
  EXPECT_EQ(endpoints.relay_base, "http://127.0.0.1:4100");
  EXPECT_EQ(endpoints.web_base, "http://127.0.0.1:4101");
  EXPECT_TRUE(endpoints.allow_plain);
  EXPECT_EQ(endpoints.extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(relay_socket_base(endpoints), "ws://127.0.0.1:4100");

  // Something that is not a bare origin is ignored, not half-used.
  env.set(kTestRelayUrlEnv, "http://127.0.0.1:4100/api?x=1");
  env.unset(kTestWebUrlEnv);
  EXPECT_EQ(cloud_endpoints().relay_base, kReleaseRelayBase);
  env.set(kTestRelayUrlEnv, "file:///etc/passwd");
  EXPECT_EQ(cloud_endpoints().relay_base, kReleaseRelayBase);
}

// Unknown codes still get their number plus a placeholder phrase. Header values containing CR, LF
// or NUL are refused.
TEST(CloudHttp, ReasonPhrasesAndHeaderValues) {
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  EXPECT_TRUE(check_header_value("Bearer abc.def"));
  for (const std::string_view bad : {std::string_view("a\r\nX-Evil: 1"), std::string_view("a\nb"),
                                     std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(check_header_value(bad));
  }
}

TEST(CloudHttp, PlainHttpIsRefusedWithoutTheTestSetting) {
  const CloudEndpoints release{std::string(kReleaseRelayBase), std::string(kReleaseWebBase), false, std::nullopt};
  // allow_plain is false, so the error is the scheme refusal rather than any connection error on
  // port 9.
  const auto answer = cloud_http_send(release, CloudRequest{.method = "GET", .url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "only https is allowed");
}

}  // namespace
}  // namespace korvanel::cloud
