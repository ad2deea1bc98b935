/*
 * Tests check_bearer and cookie_values with tables of cases, then runs the Asio HTTP server on a
 * background io_context thread and talks to it over raw loopback sockets. The fixture binds a
 * listener on a port the system picks, hands it to serve_http with the echo handler, and keeps
 * each returned stop function so that TearDown can call them before it releases the work guard,
 * stops the context and joins the thread. The echo handler writes back the method, path, query,
 * one header, the upgrade flag, the peer and the body. It closes after /last and, for /up, takes
 * the socket over for a tiny line exchange. read_until and read_to_close bound every wait with
 * poll and a deadline.
 */
#include "net/http_server_asio.hpp"
#include "net/http_upgrade_asio.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

namespace korvanel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- The header checks. --------------------------------------------------

TEST(HttpHeaders, BearerCheck) {
  struct Case {
    const char* label;
    std::optional<std::string_view> header;
    BearerCheck expected;
  };
  // A header counts as Missing not only when it is absent but also when it holds a control byte or
  // a byte outside ASCII. The token must match exactly, so a prefix, a trailing space or an empty
  // token gives WrongToken.
  const Case cases[] = {
      {"right token", "Bearer s3cret", BearerCheck::Accepted},
      {"no header", std::nullopt, BearerCheck::Missing},
      {"control byte", "Bearer s3cret\n", BearerCheck::Missing},
      {"byte outside ASCII", "Bearer s3cr\xc3\xa9", BearerCheck::Missing},
      {"other scheme", "Basic s3cret", BearerCheck::NotBearer},
      {"prefix of the token", "Bearer s3cre", BearerCheck::WrongToken},
      {"token and more", "Bearer s3cret ", BearerCheck::WrongToken},
      {"empty token", "Bearer ", BearerCheck::WrongToken},
  };
  for (const auto& c : cases) EXPECT_EQ(check_bearer(c.header, "s3cret"), c.expected) << c.label;
  // A server without a token lets no one in, an empty bearer included.
  EXPECT_EQ(check_bearer("Bearer ", ""), BearerCheck::WrongToken);
}

TEST(HttpHeaders, CookieValues) {
  struct Case {
    const char* label;
    std::string_view header;
    std::vector<std::string_view> expected;
  };
  // Names must match whole, so "sids" and "xsid" do not count as "sid". Every matching value comes
  // back in header order, an empty one included. A value holding a byte outside visible ASCII
  // yields nothing.
  const Case cases[] = {
      {"one cookie", "sid=abc", {"abc"}},
      {"among others, spaces trimmed", "a=1;  sid=abc ; b=2", {"abc"}},
      {"repeated, in order", "sid=one; sid=two", {"one", "two"}},
      {"empty value", "sid=", {""}},
      {"longer name", "sids=abc; xsid=def", {}},
      {"name without value", "sid", {}},
      {"not visible ASCII", "sid=abc\x01", {}},
      {"empty header", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_values(c.header, "sid"), c.expected) << c.label;
}

// ---- The server, through a plain socket. ---------------------------------

// Reads until the peer closes or `limit` passes.
struct Received {
  std::string bytes;
  bool closed = false;
};

// When connect fails it closes the socket and returns -1; callers assert fd >= 0.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// It loops because send may take fewer bytes than asked. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE. It returns false on an error or a zero-byte
// send.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `until` appears in what came (or the peer closes, or the
// limit passes: a bound on a hang, not a wait for the point).
Received read_until(int fd, std::string_view until, std::chrono::milliseconds limit = 20s) {
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With an empty `until` the loop runs until the peer closes or the deadline passes, which is
  // what read_to_close relies on.
  while (until.empty() || got.bytes.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so one deadline covers several reads. A poll
    // timeout or error ends the loop with closed still false.
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    // A zero return is an orderly close; an error is also recorded as closed here.
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

Received read_to_close(int fd) { return read_until(fd, ""); }

asio::awaitable<std::optional<HttpAnswer>> echo(HttpRequest& request, HttpConnection& connection) {
  if (request.path() == "/up") {
    // The socket is the handler's now: it talks over it with no HTTP.
    auto upgrade = take_upgrade(connection);
    // as_tuple makes each operation yield its error code instead of throwing. A failed read
    // therefore becomes an empty reply, because n is taken as 0 when ec is set.
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_write(upgrade.stream, asio::buffer(std::string_view("taken\n")), nothrow);
    std::array<char, 64> in{};
    auto [ec, n] = co_await upgrade.stream.async_read_some(asio::buffer(in), nothrow);
    const std::string reply = "pong:" + std::string(in.data(), ec ? 0 : n) + "\n";
    co_await asio::async_write(upgrade.stream, asio::buffer(reply), nothrow);
    // Nothing is returned for the server to send; the upgrade test expects only the handler's own
    // bytes on this socket.
    co_return std::nullopt;
  }
  HttpAnswer answer = text_answer(200, std::string(kPlainTextType),
                                  request.method + " " + std::string(request.path()) + " q=" +
                                      std::string(request.query()) + " x=" +
                                      std::string(request.header("X-Thing").value_or("-")) +
                                      " upgrade=" + (request.websocket_upgrade ? "yes" : "no") +
                                      " peer=" + connection.peer_address() + " body=" + request.body);
  // Marking /last as closing makes the server send Connection: close and end the connection, which
  // the keep-alive test relies on.
  answer.close = request.path() == "/last";
  co_return answer;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // run() executes on its own thread, and the work guard keeps it from returning while nothing
    // is being served yet.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The servers are stopped first, then the guard is dropped and the context stopped so that
    // run() returns. Only then is the thread joined; joining earlier would wait forever.
    for (auto& stop : stops_) stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t serve(HttpServerOptions options) {
    // Port 0 lets the system choose a free port. local_port reads it before the listener is moved
    // into serve_http.
    auto listener = bind_local_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    const auto port = local_port(*listener);
    auto stop = serve_http(io_, std::move(*listener), std::move(options), echo);
    EXPECT_TRUE(stop.has_value());
    stops_.push_back(std::move(*stop));
    return *port;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::function<void()>> stops_;
};

TEST_F(HttpServerTest, ServesKeepAliveRequestsUntilAnAnswerCloses) {
  const auto port = serve({});
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nx-thing: T\r\n\r\n"));
  auto first = read_until(fd, "body=");
  // The handler sees the query without its "?", and the lookup of "X-Thing" finds the header sent
  // as "x-thing", so header names match without regard to case.
  EXPECT_NE(first.bytes.find("GET /a q=b=1 x=T upgrade=no peer=127.0.0.1 body="), std::string::npos) << first.bytes;
  EXPECT_FALSE(first.closed);

  // Content-Length 3 makes the server read "abc" as the body of this second request on the same
  // connection.
  ASSERT_TRUE(send_all(fd, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = read_until(fd, "body=abc");
  EXPECT_NE(second.bytes.find("POST /b q= x=- upgrade=no"), std::string::npos) << second.bytes;
  EXPECT_FALSE(second.closed);

  ASSERT_TRUE(send_all(fd, "GET /last HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto last = read_to_close(fd);
  EXPECT_TRUE(last.closed) << "the answer said the connection closes";
  EXPECT_NE(last.bytes.find("Connection: close"), std::string::npos) << last.bytes;
  ::close(fd);
}

TEST_F(HttpServerTest, OversizedRequestsGetTheServersAnswerIntact) {
  HttpServerOptions options;
  options.header_limit = 2048;
  options.body_limit = 1024;
  options.too_large = text_answer(413, std::string(kPlainTextType), "far too big");
  const auto port = serve(std::move(options));

  struct Case {
    const char* label;
    std::string head;
    std::size_t body_bytes;
  };
  // The body case sends 2u << 20 = 2097152 bytes, matching its Content-Length and far above
  // body_limit 1024. The header case carries a 4096-byte header, above header_limit 2048.
  const Case cases[] = {
      // The client goes on sending after the refusal: unread bytes at the
      // close would reset the connection before it read the answer.
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n", 2u << 20},
      {"headers over the limit", "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Sending happens on a separate thread so the test can read the refusal while bytes are still
    // going out. Send failures after the server closes are ignored.
    std::thread sender([&] {
      send_all(fd, c.head);
      send_all(fd, std::string(c.body_bytes, 'b'));
    });
    auto got = read_to_close(fd);
    sender.join();
    // The server's configured 413 answer must arrive whole before the close.
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 413")) << c.label << ": " << got.bytes.substr(0, 80);
    EXPECT_NE(got.bytes.find("far too big"), std::string::npos) << c.label;
    EXPECT_TRUE(got.closed) << c.label;
    ::close(fd);
  }
}

TEST_F(HttpServerTest, AnUpgradeHandsTheConnectionOver) {
  const auto port = serve({});
  // The flag a handler routes handshakes by.
  const int probe = connect_to(port);
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(send_all(probe, "GET /h HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                              "Upgrade: websocket\r\n\r\n"));
  // A Connection header that lists Upgrade, together with Upgrade: websocket, sets
  // websocket_upgrade, and the ordinary handler still answers.
  EXPECT_NE(read_until(probe, "body=").bytes.find("upgrade=yes"), std::string::npos);
  ::close(probe);

  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /up HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto taken = read_until(fd, "taken\n");
  ASSERT_EQ(taken.bytes, "taken\n") << "no HTTP answer of the server's own";
  // Bytes sent now reach the new owner, not the server's parser.
  ASSERT_TRUE(send_all(fd, "ping"));
  auto rest = read_to_close(fd);
  // "pong:ping\n" shows that the handler's read got exactly the bytes sent after the takeover. The
  // connection closes once the handler returns.
  EXPECT_EQ(rest.bytes, "pong:ping\n");
  EXPECT_TRUE(rest.closed);
  ::close(fd);
}

TEST_F(HttpServerTest, StoppingClosesOpenConnectionsOnlyWhenAsked) {
  // Each pass serves a new listener, so stops_.back() is the stop function of the server just
  // made.
  for (const bool close_on_stop : {true, false}) {
    HttpServerOptions options;
    options.close_connections_on_stop = close_on_stop;
    const auto port = serve(std::move(options));
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(read_until(fd, "body=").bytes.find("GET /one"), std::string::npos);

    stops_.back()();
    if (close_on_stop) {
      // When close_on_stop is set, stopping closes the open connection, and the reader sees the
      // peer close.
      EXPECT_TRUE(read_to_close(fd).closed);
    } else {
      // A request under way (a call waiting for its reply) still gets it.
      ASSERT_TRUE(send_all(fd, "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(read_until(fd, "body=").bytes.find("GET /two"), std::string::npos);
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace korvanel::net
