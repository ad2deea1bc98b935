// The host's rules on their own: login limits on an injected clock, the
// session and origin checks, the cookie, the password hash, the form body,
// the listener table of /proc, the pages and the status record.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "remote/host_state.hpp"
#include "remote/http_answer.hpp"
#include "remote/pages.hpp"
#include "remote/password.hpp"
#include "remote/port_cleanup.hpp"
#include "remote/remote_fixture.hpp"
#include "remote/remote_host.hpp"
#include "remote/server.hpp"
#include "support/test_env.hpp"

namespace korvanel::remote {
namespace {

using korvanel::testing::FakeMonotonicClock;
using korvanel::testing::ScopedEnv;
using std::chrono::seconds;

constexpr const char* kRight = "right";
constexpr const char* kWrong = "wrong";

class LoginRulesTest : public ::testing::Test {
 protected:
  LoginRulesTest() {
    auto hash = hash_remote_password(kRight, 4);
    EXPECT_TRUE(hash.has_value());
    RemoteHostState::Settings settings;
    settings.password_hash = *hash;
    settings.port = 3212;
    host_ = std::make_shared<RemoteHostState>(std::weak_ptr<app::AppState>(), settings, clock_.source());
  }
  LoginOutcome login(const char* password, const char* address = "127.0.0.1") {
    return attempt_login(*host_, address, password).outcome;
  }
  FakeMonotonicClock clock_;
  std::shared_ptr<RemoteHostState> host_;
};

TEST_F(LoginRulesTest, FailuresBlockAnAddressUntilSixtySecondsAfterTheFirst) {
  struct Step {
    int at_seconds;  // since the test's start
    const char* password;
    LoginOutcome expected;
  };
  const Step steps[] = {
      {0, kWrong, LoginOutcome::WrongPassword},   {10, kWrong, LoginOutcome::WrongPassword},
      {20, kWrong, LoginOutcome::WrongPassword},  {30, kWrong, LoginOutcome::WrongPassword},
      {40, kWrong, LoginOutcome::WrongPassword},  // the fifth failure blocks
      {41, kRight, LoginOutcome::Blocked},         // not even the right password is checked
      {59, kWrong, LoginOutcome::Blocked},         // and a blocked try is not counted
      {60, kRight, LoginOutcome::LoggedIn},        // clears the record
      {61, kWrong, LoginOutcome::WrongPassword},  {62, kWrong, LoginOutcome::WrongPassword},
      {63, kWrong, LoginOutcome::WrongPassword},  {64, kWrong, LoginOutcome::WrongPassword},
      {65, kRight, LoginOutcome::LoggedIn},        // four failures since the clear do not block
  };
  int now = 0;
  for (const auto& step : steps) {
    clock_.advance(seconds(step.at_seconds - now));
    now = step.at_seconds;
    EXPECT_EQ(login(step.password), step.expected) << "at " << step.at_seconds << " s";
  }
}

TEST_F(LoginRulesTest, AFailureAfterTheWindowStartsANewOneAndOldRecordsArePruned) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(kWrong), LoginOutcome::WrongPassword);
  clock_.advance(seconds(61));
  // Count 1 in a new window: four more failures still leave it open.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(kWrong), LoginOutcome::WrongPassword);
  EXPECT_EQ(login(kRight), LoginOutcome::LoggedIn);

  // Another address keeps its own record, and it is pruned 120 s after its
  // first failure by the next login that is not blocked.
  EXPECT_EQ(login(kWrong, "::1"), LoginOutcome::WrongPassword);
  EXPECT_EQ(host_->login_attempts().with([](auto& m) { return m.size(); }), 1u);
  clock_.advance(seconds(119));
  EXPECT_EQ(login(kWrong), LoginOutcome::WrongPassword);
  EXPECT_EQ(host_->login_attempts().with([](auto& m) { return m.count("::1"); }), 1u);
  clock_.advance(seconds(1));
  EXPECT_EQ(login(kWrong), LoginOutcome::WrongPassword);
  EXPECT_EQ(host_->login_attempts().with([](auto& m) { return m.count("::1"); }), 0u);
}

TEST_F(LoginRulesTest, SessionsLastTheirLifetimeAndCookiesAreTriedInOrder) {
  const auto first = attempt_login(*host_, "127.0.0.1", kRight);
  ASSERT_EQ(first.outcome, LoginOutcome::LoggedIn);
  const std::string token = first.cookie.substr(17, 32);
  EXPECT_EQ(first.cookie, "korvanel_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  clock_.advance(seconds(3000));
  const auto second = attempt_login(*host_, "127.0.0.1", kRight);
  const std::string fresh = second.cookie.substr(17, 32);
  ASSERT_NE(fresh, token);
  clock_.advance(seconds(600));  // the first session has now lived 3600 s

  struct Case {
    const char* label;
    std::optional<std::string> header;
    bool valid;
  };
  const Case cases[] = {
      {"no cookie header", std::nullopt, false},
      {"unrelated cookie", "theme=dark", false},
      {"expired token", "korvanel_session=" + token, false},
      {"unrelated, expired, then valid", "theme=dark; korvanel_session=" + token + ";  korvanel_session=" + fresh,
       true},
      {"valid with white space around", "  korvanel_session=" + fresh + "  ", true},
      {"name only as a suffix", "xkorvanel_session=" + fresh, false},
      {"unknown token", "korvanel_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"not visible ASCII", "korvanel_session=" + fresh + "; x=\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(session_cookie_valid(*host_, header), c.valid) << c.label;
  }
}

TEST(RemoteCookieTest, SecureOnlyThroughTheTunnelAndLifetimeClamped) {
  RemoteHostState::Settings settings;
  settings.session_lifetime_secs = 60;
  RemoteHostState loopback({}, settings);
  EXPECT_EQ(session_cookie(loopback, "t"), "korvanel_session=t; Path=/; HttpOnly; SameSite=Strict; Max-Age=60");
  settings.secure_cookie = true;
  settings.session_lifetime_secs = std::numeric_limits<std::uint64_t>::max();
  RemoteHostState tunnel({}, settings);
  EXPECT_EQ(session_cookie(tunnel, "t"), "korvanel_session=t; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                             std::to_string(kMaxSessionLifetimeSecs) + "; Secure");
}

TEST(RemoteOriginTest, OriginsOfTheHostAndTheAllowedListPass) {
  RemoteHostState::Settings settings;
  settings.port = 3212;
  settings.allowed_origins = {"https://bright-fox.example.com"};
  RemoteHostState host({}, settings);
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:3212", true},
      {"http://localhost:3212", true},
      {"http://localhost:3213", false},  // another local server's page
      {"http://localhost:32120", false},
      {"https://localhost:9999", true},
      {"https://127.0.0.1:1", true},
      {"https://bright-fox.example.com", true},
      {"https://BRIGHT-FOX.example.com", true},  // a host name has no case
      {"https://other.example.com", false},
      {"null", false},
      {"http://evil\x01", false},  // unreadable: refused, not taken for none
      {"https://localhost:@evil.com", false},
      {"https://localhost:443@evil.com", false},
      {"https://127.0.0.1:1.evil.com", false},
      {"https://localhost.evil.com", false},
      {"https://localhost:65536", false},
      {"https://localhost:0", false},
      {"https://localhost:1/", false},
      {"ftp://localhost:3212", false},
      {"HTTP://LOCALHOST:3212", true},
      {"https://bright-fox.example.com:443", true},
      {"http://bright-fox.example.com", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(proxy_origin_allowed(host, origin), c.allowed) << c.origin.value_or("(none)");
  }
}

TEST(RemoteOriginTest, OriginsAndHostHeadersAreTakenApartWhole) {
  struct Case {
    std::string text;
    std::optional<WebOrigin> origin;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3212", WebOrigin{"http", "127.0.0.1", 3212}},
      {"HTTPS://Example.COM", WebOrigin{"https", "example.com", 443}},
      {"http://[::1]:80", WebOrigin{"http", "[::1]", 80}},
      {"https://a-b.example.com:8443", WebOrigin{"https", "a-b.example.com", 8443}},
      {"https://user@example.com", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"https://example.com?x", std::nullopt},
      {"https://example.com:", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://[]:443", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin(c.text), c.origin) << c.text;
  EXPECT_EQ(parse_host_header("LocalHost:3212"), (WebOrigin{"", "localhost", 3212}));
  EXPECT_EQ(parse_host_header("example.com"), (WebOrigin{"", "example.com", std::nullopt}));
  EXPECT_FALSE(parse_host_header("localhost:3212@evil.com").has_value());
  EXPECT_FALSE(parse_host_header("http://localhost:3212").has_value());
}

// The bound on failures across all clients: no delay below it, turns a
// growing delay apart above it, a refusal when the turn is too far away,
// and nothing left of it once the failures are a minute old.
TEST_F(LoginRulesTest, FailuresAcrossAllClientsSpaceAttemptsOut) {
  using std::chrono::milliseconds;
  for (std::uint32_t i = 0; i + 1 < kGlobalFailuresBeforeDelay; ++i) host_->record_global_failure();
  EXPECT_EQ(host_->reserve_login_turn(), milliseconds(0));
  EXPECT_EQ(host_->reserve_login_turn(), milliseconds(0));
  host_->record_global_failure();  // the bound is reached
  struct Step {
    int extra_failures;
    std::optional<milliseconds> wait;
  };
  const std::vector<Step> steps = {
      {0, milliseconds(0)},                       // the first turn is now; the next one step later
      {0, kLoginDelayStep},                       // ...
      {1, kLoginDelayStep * 2},                   // one more failure: turns two steps apart
      {0, kLoginDelayStep * 2 + kLoginDelayStep * 2},
  };
  for (const auto& step : steps) {
    for (int i = 0; i < step.extra_failures; ++i) host_->record_global_failure();
    EXPECT_EQ(host_->reserve_login_turn(), step.wait);
  }
  // The delay stops growing at its ceiling.
  for (int i = 0; i < 1000; ++i) host_->record_global_failure();
  std::optional<milliseconds> last;
  int turns = 0;
  while (auto wait = host_->reserve_login_turn()) {
    if (last) {
      EXPECT_LE(*wait - *last, kMaxLoginDelay);
    }
    last = wait;
    ++turns;
  }
  EXPECT_GT(turns, 0);
  EXPECT_LE(*last, kMaxLoginWait);
  EXPECT_FALSE(host_->reserve_login_turn().has_value());
  clock_.advance(seconds(60));
  EXPECT_EQ(host_->reserve_login_turn(), milliseconds(0));
}

// The attempt key: one for the loopback, one per visitor through the tunnel.
TEST(RemoteLoginKeyTest, LoopbackIsOneClientExceptThroughTheTunnel) {
  RemoteHostState::Settings settings;
  settings.port = 3212;
  settings.tunnel_url = [] { return std::optional<std::string>("https://quiet-river.trycloudflare.com"); };
  RemoteHostState host({}, settings);
  RemoteHostState::Settings no_tunnel_settings;
  no_tunnel_settings.port = 3212;
  RemoteHostState no_tunnel({}, no_tunnel_settings);
  struct Case {
    const RemoteHostState* host;
    std::string peer;
    std::optional<std::string> host_header;
    std::optional<std::string> forwarded;
    std::string key;
  };
  const std::vector<Case> cases = {
      {&host, "127.0.0.1", "127.0.0.1:3212", std::nullopt, "loopback"},
      {&host, "127.0.0.2", "127.0.0.1:3212", std::nullopt, "loopback"},
      {&host, "127.255.0.9", "localhost:3212", std::nullopt, "loopback"},
      {&host, "::1", "localhost:3212", std::nullopt, "loopback"},
      {&host, "127.0.0.1", "127.0.0.1:3212", "203.0.113.7", "loopback"},  // not through the tunnel
      {&host, "127.0.0.1", "quiet-river.trycloudflare.com", "203.0.113.7", "tunnel:203.0.113.7"},
      {&host, "127.0.0.1", "Quiet-River.trycloudflare.com:443", " 203.0.113.8 ", "tunnel:203.0.113.8"},
      {&host, "127.0.0.1", "quiet-river.trycloudflare.com", std::nullopt, "tunnel"},
      {&host, "127.0.0.1", "quiet-river.trycloudflare.com", "\x01", "tunnel"},
      {&no_tunnel, "127.0.0.1", "quiet-river.trycloudflare.com", "203.0.113.7", "loopback"},
      {&host, "192.0.2.1", "127.0.0.1:3212", std::nullopt, "192.0.2.1"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> host_header;
    if (c.host_header) host_header = *c.host_header;
    std::optional<std::string_view> forwarded;
    if (c.forwarded) forwarded = *c.forwarded;
    EXPECT_EQ(login_client_key(*c.host, c.peer, host_header, forwarded), c.key)
        << c.peer << " " << c.host_header.value_or("-") << " " << c.forwarded.value_or("-");
  }
}

TEST(RemotePasswordTest, BcryptHashesVerifyOnlyTheirPassword) {
  auto hash = hash_remote_password(" ");
  ASSERT_TRUE(hash.has_value()) << hash.error();
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(verify_remote_password(" ", *hash));
  EXPECT_FALSE(verify_remote_password("", *hash));
  EXPECT_FALSE(verify_remote_password("  ", *hash));
  EXPECT_NE(*hash, *hash_remote_password(" "));  // a fresh salt each time
  for (const char* stored : {"", "plain text", "$1$abc$def", "$2b$10$short", "*0"}) {
    EXPECT_FALSE(verify_remote_password("plain text", stored)) << stored;
  }
  EXPECT_FALSE(hash_remote_password(std::string("a\0b", 3)).has_value());
}

TEST(RemoteLoginFormTest, FormBodies) {
  struct Case {
    const char* body;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"password=abc", "abc"},
      {"password=a+b%20c%26d%3D", "a b c&d="},
      {"x=1&password=%E2%82%AC&y=", "\xe2\x82\xac"},
      {"password=", ""},
      {"password", ""},
      {"password=100%", "100%"},
      {"", std::nullopt},
      {"pass=abc", std::nullopt},
      {"password=a&password=b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = login_form_password(c.body);
    if (c.password) {
      ASSERT_TRUE(parsed.has_value()) << c.body;
      EXPECT_EQ(*parsed, *c.password) << c.body;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.body;
    }
  }
  EXPECT_EQ(login_form_password("").error(), "Failed to deserialize form body: missing field `password`");
}

TEST(RemotePortsTest, ListenersAreReadFromProcNetTables) {
  // 3210 = 0x0C8A, 32100 = 0x7D64, 3211 = 0x0C8B.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0C8A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0\n"
      "   1: 0100007F:7D64 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2222 1 0\n"
      "   2: 0100007F:0C8B 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3333 1 0\n"
      "   3: garbage\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0C8A 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 4444 1 0\n";
  const auto v4 = parse_proc_net_listeners(tcp);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].port, 3210);
  EXPECT_EQ(v4[0].inode, 1111u);
  EXPECT_EQ(v4[1].port, 32100);
  const auto v6 = parse_proc_net_listeners(tcp6);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].port, 3210);
  EXPECT_EQ(v6[0].inode, 4444u);
}

TEST(RemotePagesTest, LoginPageMarkerAndSecurityHeaders) {
  const HttpAnswer plain = login_page_answer("");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.body.find("<!--ERROR-->"), std::string::npos);
  for (const char* part : {"<html lang=\"en\">", "<title>Korvanel - Login</title>", "method=\"POST\" action=\"/login\"",
                           "name=\"password\" placeholder=\"Password\" autofocus required",
                           "Enter password to access remote session", ">Login</button>"}) {
    EXPECT_NE(plain.body.find(part), std::string::npos) << part;
  }
  const HttpAnswer blocked = login_result_answer({LoginOutcome::Blocked, {}});
  EXPECT_NE(blocked.body.find("Login</button><div class=\"err\">Too many attempts. Wait 60 seconds.</div>"),
            std::string::npos);
  const HttpAnswer in = login_result_answer({LoginOutcome::LoggedIn, "korvanel_session=x"});
  EXPECT_EQ(in.status, 303u);
  EXPECT_EQ(in.header("location"), "/");
  EXPECT_EQ(in.header("set-cookie"), "korvanel_session=x");
  for (const HttpAnswer* answer : {&plain, &blocked, &in}) {
    EXPECT_EQ(answer->header("x-frame-options"), "DENY");
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer->header("referrer-policy"), "no-referrer");
    EXPECT_TRUE(answer->header("content-security-policy")->starts_with("default-src 'self'; script-src 'self';"));
  }
  HttpAnswer replaced = text_answer(200, "text/plain", "x");
  replaced.set_header("X-Frame-Options", "SAMEORIGIN");
  add_security_headers(replaced);
  EXPECT_EQ(replaced.header("x-frame-options"), "DENY");
  EXPECT_EQ(replaced.headers.size(), 5u);
}

TEST(RemotePagesTest, IndexPageLoadsTheBridgeScriptFirst) {
  EXPECT_EQ(remote_index_page("<body>\n<script type=\"module\" src=\"main.js\"></script>\n</body>"),
            "<body>\n<script src=\"remote-proxy.js\"></script>\n<script type=\"module\" src=\"main.js\"></script>\n"
            "</body>");
}

TEST(RemoteStatusTest, UrlsAndHostName) {
  EXPECT_EQ(to_json(remote_host_status(nullptr)).dump(),
            R"({"running":false,"port":null,"hostName":null,"urls":[]})");
  RemoteHostHandle handle;
  handle.port = 3212;
  handle.host_name = "localhost";
  EXPECT_EQ(to_json(remote_host_status(&handle)).dump(),
            R"({"running":true,"port":3212,"hostName":"localhost","urls":["http://localhost:3212/"]})");
  handle.host_name = "workbench";
  EXPECT_EQ(remote_host_status(&handle).urls,
            (std::vector<std::string>{"http://localhost:3212/", "http://workbench:3212/"}));

}

// The name comes from the kernel, whatever the environment says: shells set
// HOSTNAME without exporting it, so the LAN address would go unlisted.
TEST(RemoteStatusTest, HostNameIsTheKernelsWhateverTheEnvironment) {
  std::string kernel_name = read_file("/proc/sys/kernel/hostname").value_or("");
  while (!kernel_name.empty() && kernel_name.back() == '\n') kernel_name.pop_back();
  if (kernel_name.empty()) KORVANEL_SKIP_OR_FAIL("/proc/sys/kernel/hostname cannot be read");
  ScopedEnv env;
  env.set("COMPUTERNAME", "DESK");
  env.set("HOSTNAME", "box");
  EXPECT_EQ(remote_host_name(), kernel_name);
  env.unset("COMPUTERNAME");
  env.unset("HOSTNAME");
  EXPECT_EQ(remote_host_name(), kernel_name);
}

}  // namespace
}  // namespace korvanel::remote
