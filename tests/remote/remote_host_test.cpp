// A real remote host on loopback, driven by a real HTTP and WebSocket
// client: start and its refusals, port selection, every route's status and
// headers, the login over HTTP, the guards of both sockets, stopping.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "net/local_listener.hpp"
#include "remote/commands.hpp"
#include "remote/loopback_client.hpp"
#include "remote/remote_fixture.hpp"

namespace korvanel::remote {
namespace {

using korvanel::testing::kForm;

using korvanel::testing::HttpReply;
using korvanel::testing::http_request;
using korvanel::testing::WsClient;
using std::chrono::seconds;


bool has_security_headers(const HttpReply& reply) {
  return reply.header("x-frame-options") == "DENY" && reply.header("x-content-type-options") == "nosniff" &&
         reply.header("referrer-policy") == "no-referrer" && reply.has("content-security-policy");
}

bool port_accepts(std::uint16_t port) { return http_request(port, "GET", "/login").status != 0; }

class RemoteHostTest : public korvanel::testing::RemoteHostFixture {};

TEST_F(RemoteHostTest, StartRefusesWithoutPasswordOrInLanModeAndBindsNothing) {
  ASSERT_NE(first_port_, 0);
  auto no_password = start_remote_host(state_, *runtime_, options());
  ASSERT_FALSE(no_password.has_value());
  EXPECT_EQ(no_password.error(), "Set a remote password before starting remote access");

  set_password(kPassword);
  change_config([](config::Config& c) { c.remote_exposure_mode = config::RemoteExposureMode::Lan; });
  auto lan = start_remote_host(state_, *runtime_, options());
  ASSERT_FALSE(lan.has_value());
  EXPECT_EQ(lan.error(),
            "LAN remote access is disabled because it would expose login and terminal traffic over plain HTTP. Use "
            "loopback access or Cloudflare Tunnel instead.");
  EXPECT_EQ(state_->remote_host.get(), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(port_accepts(static_cast<std::uint16_t>(first_port_ + i)));
}

TEST_F(RemoteHostTest, TakenPortsAreSkippedAndASecondStartAnswersTheRunningHost) {
  set_password(kPassword);
  // Held by this very process, which the port clean-up never kills.
  auto a = net::bind_local_listener("127.0.0.1", first_port_);
  auto b = net::bind_local_listener("127.0.0.1", static_cast<std::uint16_t>(first_port_ + 1));
  ASSERT_TRUE(a && b);
  auto status = start_remote_host(state_, *runtime_, options());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->port, first_port_ + 2);
  // The machine's own name, so that the LAN address is listed beside localhost.
  const std::string name = remote_host_name();
  EXPECT_EQ(status->host_name, name);
  std::vector<std::string> urls{"http://localhost:" + std::to_string(first_port_ + 2) + "/"};
  if (name != "localhost") urls.push_back("http://" + name + ":" + std::to_string(first_port_ + 2) + "/");
  EXPECT_EQ(status->urls, urls);

  change_config([](config::Config& c) { c.remote_password.reset(); });  // not re-read
  auto again = start_remote_host(state_, *runtime_, options());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *status);
}

TEST_F(RemoteHostTest, AllPortsTakenFailsWithTheRange) {
  set_password(kPassword);
  std::vector<net::LocalListener> held;
  for (int i = 0; i < 6; ++i) held.push_back(*net::bind_local_listener("127.0.0.1", first_port_ + i));
  auto status = start_remote_host(state_, *runtime_, options());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Ports " + std::to_string(first_port_) + "-" + std::to_string(first_port_ + 5) +
                                " all in use. Restart your PC to clear zombie sockets.");
}

TEST_F(RemoteHostTest, RoutesAnswerWithTheirStatusAndHeaders) {
  set_password(kPassword);
  const std::uint16_t port = start();
  auto cookie = korvanel::testing::login(port, kPassword);
  ASSERT_TRUE(cookie.has_value());

  struct Case {
    const char* method;
    const char* target;
    bool with_session;
    unsigned status;
    bool security_headers;
    std::string content_type;  // checked when not empty
  };
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"GET", "/login", false, 200, true, html},
      {"GET", "/login", true, 200, true, html},  // no redirect while logged in
      {"GET", "/", false, 302, false, ""},
      {"GET", "/", true, 200, true, html},
      {"GET", "/?x=1", true, 200, true, html},
      {"GET", "/remote", false, 302, false, ""},
      {"GET", "/remote", true, 200, true, html},
      {"GET", "/styles.css", false, 200, true, css},
      {"GET", "/main.js", false, 200, true, js},
      {"GET", "/remote.js", false, 200, true, js},
      {"GET", "/remote-proxy.js", false, 200, true, js},
      {"GET", "/app/init.js", false, 200, true, js},
      {"GET", "/app/missing.js", false, 404, true, ""},
      {"GET", "/lib/xterm.css", false, 200, true, css},
      {"GET", "/lib/xterm.mjs", false, 200, true, js},
      {"GET", "/lib/addon-web-links.mjs", false, 200, true, js},
      {"GET", "/lib/other.js", false, 404, true, ""},
      {"GET", "/lib/x/xterm.css", false, 404, true, ""},
      {"GET", "/assets/xterm.css", false, 200, true, css},
      {"GET", "/assets/addon-fit.mjs", false, 200, true, js},
      {"GET", "/assets/addon-search.mjs", false, 404, true, ""},
      {"GET", "/api/terminals", false, 401, false, ""},
      {"GET", "/ws/proxy", true, 400, false, ""},  // not an upgrade
      {"GET", "/ws/terminal/term-1", true, 400, false, ""},
      {"GET", "/nothing-here", true, 404, false, ""},
      {"POST", "/styles.css", false, 405, false, ""},
      {"DELETE", "/login", false, 405, false, ""},
  };
  for (const auto& c : cases) {
    korvanel::testing::HeaderList headers;
    if (c.with_session) headers.emplace_back("cookie", *cookie);
    const HttpReply reply = http_request(port, c.method, c.target, headers);
    const std::string label = std::string(c.method) + " " + c.target + (c.with_session ? " (session)" : "");
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(has_security_headers(reply), c.security_headers) << label;
    if (!c.content_type.empty()) EXPECT_EQ(reply.header("content-type"), c.content_type) << label;
    if (c.status == 302) EXPECT_EQ(reply.header("location"), "/login") << label;
    if (c.status == 302 || c.status == 401) EXPECT_EQ(reply.body, "") << label;
  }

  const HttpReply index = http_request(port, "GET", "/", {{"cookie", *cookie}});
  EXPECT_NE(index.body.find("<script src=\"remote-proxy.js\"></script>\n<script type=\"module\" src=\"main.js\">"),
            std::string::npos);
}

TEST_F(RemoteHostTest, TheEmbeddedInterfaceIsServed) {
  set_password(kPassword);
  auto o = options();
  o.assets = interface_assets();
  auto status = start_remote_host(state_, *runtime_, o);
  ASSERT_TRUE(status.has_value()) << status.error();
  const std::uint16_t port = *status->port;
  const auto cookie = *korvanel::testing::login(port, kPassword);

  const auto source = [](const char* name) {
    std::ifstream in(korvanel::testing::source_dir() / "ui" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(http_request(port, "GET", "/remote.js").body, source("remote.js"));
  EXPECT_EQ(http_request(port, "GET", "/remote", {{"cookie", cookie}}).body, source("remote.html"));
  const HttpReply index = http_request(port, "GET", "/", {{"cookie", cookie}});
  EXPECT_EQ(korvanel::testing::without_preload_links(index.body).size(),
            source("index.html").size() + std::string("<script src=\"remote-proxy.js\"></script>\n").size());
  EXPECT_NE(index.body.find("<script src=\"remote-proxy.js\"></script>\n<script type=\"module\" src=\"main.js\">"),
            std::string::npos);
  for (const char* path : {"/lib/xterm.mjs", "/assets/xterm.css", "/assets/addon-fit.mjs", "/app/init.js"}) {
    EXPECT_EQ(http_request(port, "GET", path).status, 200u) << path;
  }
}

TEST_F(RemoteHostTest, LoginOverHttpWithItsLimitAndCookie) {
  set_password(kPassword);
  const std::uint16_t port = start();
  const auto post = [&](const std::string& body, const std::string& type = kForm) {
    return http_request(port, "POST", "/login", {{"content-type", type}}, body);
  };

  const HttpReply wrong = post("password=nope");
  EXPECT_EQ(wrong.status, 200u);
  EXPECT_TRUE(has_security_headers(wrong));
  EXPECT_NE(wrong.body.find("<div class=\"err\">Wrong password</div>"), std::string::npos);

  EXPECT_EQ(post("password=x", "text/plain").status, 415u);
  EXPECT_EQ(post("secret=x").status, 422u);

  const HttpReply right = post("password=correct+horse");
  EXPECT_EQ(right.status, 303u);
  EXPECT_EQ(right.header("location"), "/");
  EXPECT_TRUE(has_security_headers(right));
  const std::string cookie = right.header("set-cookie");
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600")) << cookie;

  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("password=nope").status, 200u);
  const HttpReply blocked = post("password=correct+horse");
  EXPECT_EQ(blocked.status, 200u);
  EXPECT_NE(blocked.body.find("Too many attempts. Wait 60 seconds."), std::string::npos);
  clock_.advance(seconds(60));
  EXPECT_EQ(post("password=correct+horse").status, 303u);

  // The session ends with its lifetime: pages redirect, the API refuses.
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(http_request(port, "GET", "/remote", {{"cookie", session}}).status, 200u);
  clock_.advance(seconds(3600 - 60));
  EXPECT_EQ(http_request(port, "GET", "/remote", {{"cookie", session}}).status, 302u);
  EXPECT_EQ(http_request(port, "GET", "/api/terminals", {{"cookie", session}}).status, 401u);
}

TEST_F(RemoteHostTest, TunnelModeCookieIsSecure) {
  set_password(kPassword);
  change_config([](config::Config& c) {
    c.remote_exposure_mode = config::RemoteExposureMode::TunnelOnly;
    c.remote_session_expiry = 120;
  });
  const std::uint16_t port = start();
  const HttpReply right =
      http_request(port, "POST", "/login", {{"content-type", kForm}}, "password=correct%20horse");
  EXPECT_TRUE(right.header("set-cookie").ends_with("; Max-Age=120; Secure")) << right.header("set-cookie");
}

TEST_F(RemoteHostTest, BothSocketsCheckSessionThenOrigin) {
  set_password(kPassword);
  change_config([](config::Config& c) { c.remote_allowed_origins = {"https://quick.example.com"}; });
  const std::uint16_t port = start();
  const auto cookie = *korvanel::testing::login(port, kPassword);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string neighbour = "http://localhost:" + std::to_string(port + 1);

  struct Case {
    const char* target;
    bool with_session;
    std::optional<std::string> origin;
    unsigned status;
  };
  const Case cases[] = {
      {"/ws/terminal/term-1", false, own, 401},
      {"/ws/terminal/term-1", true, neighbour, 403},
      {"/ws/terminal/term-1", true, "https://tunnel.example.com", 403},
      {"/ws/proxy", false, std::nullopt, 401},
      {"/ws/proxy", true, neighbour, 403},
      {"/ws/proxy", true, "https://tunnel.example.com", 403},
      {"/ws/proxy", true, std::nullopt, 101},
      {"/ws/proxy", true, "https://quick.example.com", 101},
      {"/ws/proxy", true, own, 101},
      // The query is read before the guards, as every route reads its request.
      {"/ws/proxy?device_name=a&device_name=b", false, own, 400},
  };
  for (const auto& c : cases) {
    korvanel::testing::HeaderList headers;
    if (c.with_session) headers.emplace_back("cookie", cookie);
    if (c.origin) headers.emplace_back("origin", *c.origin);
    WsClient client;
    EXPECT_EQ(client.connect(port, c.target, headers), c.status) << c.target << " " << c.origin.value_or("(none)");
  }
}

TEST_F(RemoteHostTest, PasswordChangeOrClearEndsEverySession) {
  set_password(kPassword);
  const std::uint16_t port = start();
  const auto cookie = *korvanel::testing::login(port, kPassword);
  ASSERT_EQ(http_request(port, "GET", "/", {{"cookie", cookie}}).status, 200u);

  ASSERT_TRUE(set_remote_password("new one").has_value());
  EXPECT_EQ(http_request(port, "GET", "/", {{"cookie", cookie}}).status, 302u);
  EXPECT_FALSE(korvanel::testing::login(port, kPassword).has_value());
  const auto fresh = korvanel::testing::login(port, "new one");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(http_request(port, "GET", "/", {{"cookie", *fresh}}).status, 200u);

  ASSERT_TRUE(clear_remote_password().has_value());
  EXPECT_EQ(http_request(port, "GET", "/", {{"cookie", *fresh}}).status, 302u);
  EXPECT_FALSE(korvanel::testing::login(port, "new one").has_value());
  EXPECT_FALSE(config::load_config().remote_password.has_value());
}

TEST_F(RemoteHostTest, PasswordCommandsAndStop) {
  EXPECT_EQ(set_remote_password("").error(), "Password cannot be empty");
  ASSERT_TRUE(set_remote_password(" ").has_value());
  const auto stored = config::load_config().remote_password;
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("$2b$10$"));
  EXPECT_EQ(get_remote_auth_info()->dump(), R"({"hasPassword":true,"sessionExpiry":3600})");

  EXPECT_EQ(stop_remote_host(*state_)->dump(), R"({"hostName":null,"port":null,"running":false,"urls":[]})");
  const std::uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ((*get_remote_host_status(*state_))["port"], port);
  EXPECT_EQ(stop_remote_host(*state_)->dump(), R"({"hostName":null,"port":null,"running":false,"urls":[]})");
  // The listener closes right after.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !port_accepts(port);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace korvanel::remote
