// The remote host against an attacker and a careless user, on a real host
// on loopback: deep frames, names and origins of other sites, guesses from
// rotating sources and through the tunnel, sockets that outlive their
// session, passwords longer than bcrypt reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "remote/commands.hpp"
#include "remote/loopback_client.hpp"
#include "remote/password.hpp"
#include "remote/remote_fixture.hpp"
#include "tunnel/tunnel.hpp"

namespace korvanel::remote {
namespace {

using korvanel::testing::HeaderList;
using korvanel::testing::kForm;
using korvanel::testing::HttpReply;
using korvanel::testing::http_request;
using korvanel::testing::WsClient;
using namespace std::chrono_literals;

constexpr const char* kTunnelHost = "quiet-river.trycloudflare.com";

// One request from the loopback address `source` (127.0.0.2 and so on: the
// whole of 127.0.0.0/8 reaches a listener on 127.0.0.1); the status and
// body, or status 0 when no answer came.
HttpReply request_from(const std::string& source, std::uint16_t port, const std::string& text) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return reply;
  }
  std::string answer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.starts_with("HTTP/1.1 ")) reply.status = static_cast<unsigned>(std::stoi(answer.substr(9, 3)));
  const auto body = answer.find("\r\n\r\n");
  if (body != std::string::npos) reply.body = answer.substr(body + 4);
  return reply;
}

std::string login_request(std::uint16_t port, const std::string& password, const HeaderList& headers = {}) {
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string extra;
  for (const auto& [name, value] : headers) {
    if (name == "host") {
      host = value;
    } else {
      extra += name + ": " + value + "\r\n";
    }
  }
  const std::string body = "password=" + password;
  return "POST /login HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + kForm +
         "\r\nConnection: close\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum class Outcome { LoggedIn, Wrong, Blocked, Other };

Outcome outcome_of(const HttpReply& reply) {
  if (reply.status == 303) return Outcome::LoggedIn;
  if (reply.status != 200) return Outcome::Other;
  if (reply.body.find("Too many attempts") != std::string::npos) return Outcome::Blocked;
  if (reply.body.find("Wrong password") != std::string::npos) return Outcome::Wrong;
  return Outcome::Other;
}

class HostileInputTest : public korvanel::testing::RemoteHostFixture {
 protected:
  // The correct password, form-encoded.
  static constexpr const char* kRight = "correct+horse";

  void set_tunnel(const std::string& url) {
    auto tunnel = std::make_shared<TunnelState>();
    tunnel->url = url;
    state_->tunnel.set(std::move(tunnel));
  }
  std::shared_ptr<RemoteHostState> host() { return state_->remote_host.get()->host; }
};

TEST_F(HostileInputTest, HostHeaderMustNameThisHost) {
  set_password(kPassword);
  change_config([](config::Config& c) { c.remote_allowed_origins = {"https://front.example.com:8443"}; });
  const std::uint16_t port = start();
  set_tunnel(std::string("https://") + kTunnelHost);
  const std::string p = std::to_string(port);
  const std::string own_name = remote_host_name();
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LOCALHOST:" + p, true},
      {own_name + ":" + p, true},
      {kTunnelHost, true},
      {std::string(kTunnelHost) + ":443", true},
      {"front.example.com:8443", true},
      {"127.0.0.1:" + std::to_string(port + 1), false},  // another port: not this host
      {"127.0.0.1", false},
      {"evil.example.com:" + p, false},  // a rebound name
      {"evil.example.com", false},
      {"quiet-river.trycloudflare.com.evil.example.com", false},
      {"localhost:" + p + "@evil.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto reply = http_request(port, "GET", "/login", {{"host", c.host}});
    EXPECT_EQ(reply.status, c.allowed ? 200u : 421u) << c.host;
    WsClient client;
    EXPECT_EQ(client.connect(port, "/ws/proxy", {{"host", c.host}}), c.allowed ? 401u : 421u) << c.host;
  }
  // Without the tunnel its name is nobody's.
  state_->tunnel.set(nullptr);
  EXPECT_EQ(http_request(port, "GET", "/login", {{"host", kTunnelHost}}).status, 421u);
}

TEST_F(HostileInputTest, OriginIsParsedWholeOnSocketsAndLogin) {
  set_password(kPassword);
  change_config([](config::Config& c) { c.remote_allowed_origins = {"https://front.example.com"}; });
  const std::uint16_t port = start();
  const auto cookie = *korvanel::testing::login(port, kPassword);
  const std::string p = std::to_string(port);
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"http://127.0.0.1:" + p, true},
      {"http://localhost:" + p, true},
      {"https://localhost:9443", true},
      {"https://front.example.com", true},
      {"https://front.example.com:443", true},
      {"https://localhost:@evil.com", false},
      {"https://127.0.0.1:443@evil.com", false},
      {"https://localhost.evil.com:443", false},
      {"https://127.0.0.1:1/path", false},
      {"http://localhost:" + p + ".evil.com", false},
      {"https://front.example.com.evil.com", false},
      {"http://front.example.com", false},
      {"https://l\xd0\xbe" "calhost:9443", false},  // not ASCII: no longer taken for no origin
      {"null", false},
      {"http://127.0.0.1:" + std::to_string(port + 1), false},
  };
  for (const auto& c : cases) {
    HeaderList ws_headers{{"cookie", cookie}};
    HeaderList login_headers{{"content-type", kForm}};
    if (c.origin) {
      ws_headers.emplace_back("origin", *c.origin);
      login_headers.emplace_back("origin", *c.origin);
    }
    WsClient client;
    EXPECT_EQ(client.connect(port, "/ws/proxy", ws_headers), c.allowed ? 101u : 403u) << c.origin.value_or("none");
    const auto login = http_request(port, "POST", "/login", login_headers, "password=correct+horse");
    EXPECT_EQ(login.status, c.allowed ? 303u : 403u) << c.origin.value_or("none");
  }
  // The running tunnel's visitors log in on its page; its origin opens no
  // socket unless it is allowed.
  const std::string tunnel_origin = std::string("https://") + kTunnelHost;
  const HeaderList through_tunnel{{"host", kTunnelHost}, {"origin", tunnel_origin}, {"content-type", kForm}};
  set_tunnel(tunnel_origin);
  EXPECT_EQ(http_request(port, "POST", "/login", through_tunnel, "password=correct+horse").status, 303u);
  WsClient client;
  EXPECT_EQ(client.connect(port, "/ws/proxy", {{"host", kTunnelHost}, {"cookie", cookie}, {"origin", tunnel_origin}}),
            403u);
  // Another tunnel's origin logs nobody in.
  const HeaderList other_tunnel{{"host", kTunnelHost}, {"origin", "https://other.trycloudflare.com"}, {"content-type", kForm}};
  EXPECT_EQ(http_request(port, "POST", "/login", other_tunnel, "password=correct+horse").status, 403u);
}

// Our login page is served with "no-referrer", so its own form posts with
// Origin "null"; only Sec-Fetch-Site, which no page can set, tells it apart
// from a sandboxed frame or a data: page of another site posting the same.
TEST_F(HostileInputTest, NullOriginLogsInOnlyFromOurOwnForm) {
  set_password(kPassword);
  const std::uint16_t port = start();
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> fetch_site;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"null", "same-origin", 303u},
      {"null", "cross-site", 403u},
      {"null", "same-site", 403u},
      {"null", "none", 403u},
      {"null", std::nullopt, 403u},
      {"null", "", 403u},
      {"null", "same-origin, cross-site", 403u},
      {"NULL", "same-origin", 403u},
      // The fetch-site header vouches for "null" only, never for a foreign origin.
      {"https://evil.example.com", "same-origin", 403u},
      {std::nullopt, "cross-site", 303u},  // no Origin at all: not a browser's cross-site form
  };
  for (const auto& c : cases) {
    HeaderList headers{{"content-type", kForm}};
    if (c.origin) headers.emplace_back("origin", *c.origin);
    if (c.fetch_site) headers.emplace_back("sec-fetch-site", *c.fetch_site);
    const auto login = http_request(port, "POST", "/login", headers, "password=correct+horse");
    EXPECT_EQ(login.status, c.status) << c.origin.value_or("(none)") << " / " << c.fetch_site.value_or("(none)");
  }
}

TEST_F(HostileInputTest, GuessesAreCountedPerClientNotPerLoopbackAddress) {
  set_password(kPassword);
  const std::uint16_t port = start();
  set_tunnel(std::string("https://") + kTunnelHost + "/");
  const HeaderList via_tunnel_a{{"host", kTunnelHost}, {"cf-connecting-ip", "203.0.113.7"}};
  const HeaderList via_tunnel_b{{"host", kTunnelHost}, {"cf-connecting-ip", "198.51.100.23"}};
  const HeaderList forged_a{{"cf-connecting-ip", "203.0.113.7"}};
  const HeaderList forged_b{{"cf-connecting-ip", "198.51.100.23"}};
  struct Step {
    const char* what;
    std::string source;
    HeaderList headers;
    const char* password;
    Outcome expected;
  };
  std::vector<Step> steps;
  // Five wrong guesses, each from another loopback address, block them all:
  // the loopback is one client.
  for (int i = 2; i <= 6; ++i) {
    steps.push_back({"rotating source", "127.0.0." + std::to_string(i), {}, "nope", Outcome::Wrong});
  }
  steps.push_back({"a new source", "127.0.0.77", {}, kRight, Outcome::Blocked});
  // A forwarded address that does not come through the tunnel changes nothing.
  steps.push_back({"forged header", "127.0.0.1", forged_b, kRight, Outcome::Blocked});
  steps.push_back({"forged header", "127.0.0.9", forged_a, kRight, Outcome::Blocked});
  // Visitors through the tunnel are told apart by the edge's header: the
  // loopback's block is not theirs, and one visitor's guesses block only
  // that visitor.
  steps.push_back({"tunnel visitor A", "127.0.0.1", via_tunnel_a, kRight, Outcome::LoggedIn});
  for (int i = 0; i < 5; ++i) steps.push_back({"tunnel visitor A", "127.0.0.1", via_tunnel_a, "nope", Outcome::Wrong});
  steps.push_back({"tunnel visitor A", "127.0.0.1", via_tunnel_a, kRight, Outcome::Blocked});
  steps.push_back({"tunnel visitor B", "127.0.0.1", via_tunnel_b, kRight, Outcome::LoggedIn});
  for (const auto& step : steps) {
    const auto reply = request_from(step.source, port, login_request(port, step.password, step.headers));
    EXPECT_EQ(outcome_of(reply), step.expected) << step.what << " from " << step.source << ": " << reply.status;
  }
  clock_.advance(60s);
  EXPECT_EQ(outcome_of(request_from("127.0.0.5", port, login_request(port, kRight))), Outcome::LoggedIn);
}

// Across all clients, failures beyond the bound make attempts wait their
// turn; a flood makes further attempts wait too long and they are refused,
// and once the minute is over everybody gets in again.
TEST_F(HostileInputTest, FailuresAcrossAllClientsSlowEveryoneDownWithoutALockOut) {
  set_password(kPassword);
  const std::uint16_t port = start();
  set_tunnel(std::string("https://") + kTunnelHost);
  const auto visitor = [](int n) {
    return HeaderList{{"host", kTunnelHost}, {"cf-connecting-ip", "192.0.2." + std::to_string(n)}};
  };
  for (std::uint32_t i = 0; i < kGlobalFailuresBeforeDelay; ++i) {
    const auto reply = request_from("127.0.0.1", port, login_request(port, "nope", visitor(static_cast<int>(i % 4))));
    ASSERT_EQ(outcome_of(reply), Outcome::Wrong) << i;
  }
  // The bound is reached: each attempt now takes the next turn. The first
  // takes the current one, the second the one a delay later.
  EXPECT_EQ(outcome_of(request_from("127.0.0.1", port, login_request(port, "nope", visitor(10)))), Outcome::Wrong);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_of(request_from("127.0.0.1", port, login_request(port, kRight, visitor(11)))), Outcome::LoggedIn);
  EXPECT_GE(std::chrono::steady_clock::now() - before, kLoginDelayStep);
  // A flood takes the turns of the next twenty seconds (this clock stands
  // still): the next attempt is refused at once, the right password too.
  while (host()->reserve_login_turn()) {
  }
  EXPECT_EQ(outcome_of(request_from("127.0.0.1", port, login_request(port, kRight, visitor(12)))), Outcome::Blocked);
  EXPECT_EQ(outcome_of(request_from("127.0.0.1", port, login_request(port, kRight))), Outcome::Blocked);
  clock_.advance(61s);
  EXPECT_EQ(outcome_of(request_from("127.0.0.1", port, login_request(port, kRight, visitor(12)))), Outcome::LoggedIn);
}

TEST_F(HostileInputTest, SocketsCloseWhenTheirSessionExpires) {
  const int probe = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) KORVANEL_SKIP_OR_FAIL("no pseudo terminals on this machine (/dev/ptmx)");
  ::close(probe);
  set_password(kPassword);
  change_config([](config::Config& c) { c.remote_session_expiry = 8; });
  dispatch_ = [](const std::string& cmd, const json::Json&) -> Result<json::Json> { return json::Json(cmd); };
  const std::uint16_t port = start();
  env_.set("SHELL", "/bin/sh");
  auto id = pty::spawn_terminal(state_, home_.home().string(), "", false);
  ASSERT_TRUE(id.has_value()) << id.error();
  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases = {{"bridge socket", "/ws/proxy"}, {"terminal socket", "/ws/terminal/" + *id}};
  std::vector<WsClient> clients(cases.size());
  const auto cookie = *korvanel::testing::login(port, kPassword);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(clients[i].connect(port, cases[i].target, {{"cookie", cookie}}), 101u) << cases[i].name;
  }
  // Still open and working at first.
  ASSERT_TRUE(clients[0].send_text(R"({"id":1,"type":"invoke","cmd":"ping"})"));
  bool answered = false;
  while (!answered) {
    const auto frame = clients[0].read_text(8s);
    ASSERT_TRUE(frame.has_value()) << "no answer before the session's end";
    answered = frame->find(R"("data":"ping")") != std::string::npos;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(clients[i].closed_within(20s)) << cases[i].name;
  pty::kill_all_terminals(*state_);
}

TEST_F(HostileInputTest, DeepFramesAreRefusedAndTheSocketServesOn) {
  set_password(kPassword);
  dispatch_ = [](const std::string& cmd, const json::Json& args) -> Result<json::Json> {
    return json::Json{{"cmd", cmd}, {"args", args}};
  };
  const std::uint16_t port = start();
  const auto cookie = *korvanel::testing::login(port, kPassword);
  WsClient client;
  ASSERT_EQ(client.connect(port, "/ws/proxy", {{"cookie", cookie}}), 101u);
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string args;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"150,000 levels", nested(150'000), false},
      {"one past the limit", nested(json::kMaxJsonDepth - 1), false},
      {"at the limit", nested(json::kMaxJsonDepth - 2), true},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    // The object and its args member are two levels of their own.
    ASSERT_TRUE(client.send_text(R"({"id":)" + std::to_string(++id) + R"(,"type":"invoke","cmd":"x","args":{"a":)" +
                                 c.args + "}}"))
        << c.name;
    ASSERT_TRUE(client.send_text(R"({"id":)" + std::to_string(++id) + R"(,"type":"invoke","cmd":"after"})"));
    std::vector<std::string> frames;
    while (frames.size() < (c.answered ? 2u : 1u)) {
      auto frame = client.read_text(10s);
      ASSERT_TRUE(frame.has_value()) << c.name;
      if (frame->find("client-connected") == std::string::npos) frames.push_back(*frame);
    }
    const bool deep_answered = std::any_of(frames.begin(), frames.end(), [&](const std::string& frame) {
      return frame.find(R"("cmd":"x")") != std::string::npos;
    });
    EXPECT_EQ(deep_answered, c.answered) << c.name;
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& frame) {
      return frame.find(R"("cmd":"after")") != std::string::npos;
    })) << c.name;
  }
}

TEST_F(HostileInputTest, PasswordsLongerThanBcryptReadsAreRefused) {
  set_password(kPassword);
  const std::uint16_t port = start();
  const std::string longest(kMaxPasswordBytes, 'p');
  const auto accented = [](int letters) {
    std::string text;
    for (int i = 0; i < letters; ++i) text += "\xc3\xa9";
    return text;
  };
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"72 bytes", longest, true},
      {"73 bytes", longest + "q", false},
      {"72 bytes with two-byte letters, and one more", std::string(54, 'x') + accented(9) + "z", false},
  };
  for (const auto& c : cases) {
    auto set = set_remote_password(c.password);
    EXPECT_EQ(set.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(set.error(), "Password is too long (72 bytes at most)") << c.name;
    }
  }
  // The stored password is the 72-byte one: it logs in, and a longer text
  // that begins with it does not.
  EXPECT_TRUE(korvanel::testing::login(port, longest).has_value());
  EXPECT_FALSE(korvanel::testing::login(port, longest + "anything").has_value());
}

}  // namespace
}  // namespace korvanel::remote
