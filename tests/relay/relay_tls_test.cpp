// The host relay over wss: the double's relay listener behind a TLS front
// with certificates made here. The connection is made only when the
// certificate chains to the authority the test build was told to trust and
// names the host the URL names; the server learns that name by SNI.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "base/runtime_asio.hpp"
#include "cloud/session_fixture.hpp"
#include "doubles/cloud/relay_routes.hpp"
#include "doubles/cloud/tls_front.hpp"
#include "relay/host.hpp"
#include "relay/relay_client.hpp"
#include "support/test_env.hpp"

namespace korvanel::relay {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::wait_until;

constexpr const char* kTlsInstance = "instance-1";

class RelayTlsTest : public cloud::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto bundle = enrol();
    bearer_ = cloud.issue_token(bundle.thumbprint, kTlsInstance);
    auto trusted = doubles::make_test_authority(tree_.path(), "trusted");
    ASSERT_TRUE(trusted) << trusted.error();
    auto stranger = doubles::make_test_authority(tree_.path(), "stranger");
    ASSERT_TRUE(stranger) << stranger.error();
    trusted_ = *trusted;
    stranger_ = *stranger;
    env.set(cloud::kTestCaFileEnv, trusted_.certificate.string());
  }

  void TearDown() override {
    set_relay_timing({});
    SessionFixture::TearDown();
  }

  void serve(const doubles::TestAuthority& authority, const std::string& host) {
    auto certificate = doubles::issue_test_certificate(authority, tree_.path(), host);
    ASSERT_TRUE(certificate) << certificate.error();
    ASSERT_TRUE(cloud.start_tls_relay(*certificate));
  }

  // One host session to the front; the answer is why it ended.
  std::future<std::string> open_session(RelayServices services) {
    const std::string url = "wss://localhost:" + std::to_string(cloud.tls_relay()->port()) + "/ws/host/" + kTlsInstance;
    // On a strand, as the relay loop runs it: the connection's parts share it.
    return asio::co_spawn(asio::make_strand(runtime.io()),
                          relay_host_session(runtime, state, std::move(services), url, bearer_, kTlsInstance),
                          asio::use_future);
  }

  std::string bearer_;
  doubles::TestAuthority trusted_;
  doubles::TestAuthority stranger_;
};

TEST_F(RelayTlsTest, ATrustedCertificateForTheHostCarriesTheSessionOverWss) {
  serve(trusted_, "localhost");
  auto ended = open_session(RelayServices{
      .dispatch = [](const std::string& cmd, const json::Json&) -> Result<json::Json> { return json::Json{{"ran", cmd}}; },
      .preview_capture = {}});
  ASSERT_TRUE(wait_until([&] { return cloud.relay().host_online(kTlsInstance); }));
  EXPECT_EQ(cloud.tls_relay()->server_names(), std::vector<std::string>{"localhost"});
  // The proof was judged against the origin the host addressed.
  const auto log = cloud.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().status, 101);
  EXPECT_EQ(log.back().proof, "accepted");

  // Frames pass both ways through TLS.
  testing::RelayTestClient client(cloud.relay_url(), kTlsInstance);
  client.send({{"ch", "proxy"}, {"type", "invoke"}, {"seq", 4}, {"payload", {{"cmd", "over_tls"}, {"args", json::Json::object()}}}});
  const auto reply = client.wait_reply(4);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["payload"], (json::Json{{"ran", "over_tls"}}));

  cloud.relay().drop_host(kTlsInstance);
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ended.get().starts_with("Relay TLS"));
}

TEST_F(RelayTlsTest, ACertificateForAnotherNameOrFromAnUntrustedAuthorityIsRefused) {
  struct Case {
    const char* what;
    const doubles::TestAuthority* authority;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"trusted authority, another name", &trusted_, "relay.other.test"},
      {"right name, authority not trusted", &stranger_, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(*c.authority, c.host);
    auto ended = open_session(RelayServices{});
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    const std::string reason = ended.get();
    EXPECT_TRUE(reason.starts_with("Relay TLS handshake failed: ")) << reason;
    EXPECT_NE(reason.find("certificate verify failed"), std::string::npos) << reason;
    EXPECT_EQ(cloud.relay().host_attempts(kTlsInstance), 0u) << "nothing reached the relay socket";
    EXPECT_EQ(cloud.tls_relay()->server_names().size(), 0u);
  }
  EXPECT_FALSE(cloud.relay().host_online(kTlsInstance));
}

// Without the test setting the system's authorities alone decide, and they
// do not know the test's.
TEST_F(RelayTlsTest, WithoutTheTestAuthoritySettingOnlyTheSystemStoreIsTrusted) {
  serve(trusted_, "localhost");
  env.unset(cloud::kTestCaFileEnv);
  auto ended = open_session(RelayServices{});
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  const std::string reason = ended.get();
  EXPECT_TRUE(reason.starts_with("Relay TLS handshake failed: ")) << reason;
  EXPECT_EQ(cloud.relay().host_attempts(kTlsInstance), 0u);
}

}  // namespace
}  // namespace korvanel::relay
