#pragma once
// Shared by the server's own source files only (never included outside
// src/remote): the network library's types and the pieces the HTTP side
// and the socket side hand each other.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "net/http_upgrade_asio.hpp"
#include "remote/host_state.hpp"
#include "remote/http_answer.hpp"
#include "remote/pages.hpp"
#include "remote/server.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::remote::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The handshake of an upgraded connection, as the loopback server hands it over.
using Request = net::BeastRequest;
using Response = net::BeastResponse;
using WebSocket = websocket::stream<beast::tcp_stream>;

// Incoming frames of a terminal socket (pasted text arrives as one input).
inline constexpr std::size_t kMaxIncomingFrame = 16u << 20;

// What every connection of one running server reaches.
struct ServerContext {
  Runtime& runtime;
  std::shared_ptr<RemoteHostState> host;
  AssetLookup assets;
  BridgeServices bridge;
};

using net::to_response;

// Wakes a coroutine that waits on `wait()` from any thread. Spurious wakes
// are possible; lost ones are not, as long as the waiter arms it before its
// last check for work. A notify of an armed notifier is one hand-off to the
// waiter's strand, where the waiter resumes; one that is not armed costs an
// atomic exchange.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor strand);
  ~Notifier();
  void arm() { armed_.store(true, std::memory_order_release); }
  void notify();
  asio::awaitable<void> wait();
  // Wakes the waiter for good (the connection is ending).
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // What the waiter is suspended on (server.cpp): a channel, so that the
  // event loop owns a waiter nobody woke and destroys it when it ends.
  struct Wakeup;
  std::unique_ptr<Wakeup> wakeup_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> closed_{false};
};

// What a socket does with the text frames a browser sends it.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Too many replies are waiting for the browser: read nothing more until
  // there is room again.
  virtual bool full() const = 0;
  virtual void handle(const std::string& text) = 0;
};

// Hands a socket's text frames to `sink` until the socket fails or `ending`
// is set; binary frames are ignored. While the sink is full nothing is read
// until `room` is notified: a browser that sends without reading what comes
// back is slowed down, never buffered for without bound.
asio::awaitable<void> read_text_frames(WebSocket& ws, Notifier& room, const bool& ending, FrameSink& sink);

// Registers a connection's socket with the host before the upgrade is
// answered, so that a stop, a password change or a kick from then on closes
// it (through the connection's end()), then answers the upgrade and sets
// `session_expiry` (a timer on the socket's strand) to end it when its login
// session expires. The socket's id, or nothing when access ended meanwhile
// or the upgrade failed.
template <class Connection>
asio::awaitable<std::optional<std::uint64_t>> accept_host_socket(const std::shared_ptr<Connection>& connection,
                                                                 WebSocket& ws, RemoteHostState& host,
                                                                 Request& request, std::uint64_t generation,
                                                                 std::string session_token, const bool& ending,
                                                                 asio::steady_timer& session_expiry) {
  std::weak_ptr<Connection> weak = connection;
  const std::string session_token_copy = session_token;
  auto close = [weak, executor = ws.get_executor()] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) alive->end();
    });
  };
  const auto registered = host.register_socket(generation, std::move(close), std::move(session_token));
  if (!registered) co_return std::nullopt;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxIncomingFrame);
  auto [accept_ec] = co_await ws.async_accept(request, use_nothrow);
  if (accept_ec || ending) {
    host.unregister_socket(*registered);
    co_return std::nullopt;
  }
  // The session's expiry ends the socket too: a socket is no way to stay
  // logged in past it. The connection's end() cancels the timer.
  session_expiry.expires_after(host.session_time_left(session_token_copy));
  session_expiry.async_wait([weak](beast::error_code ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->end();
  });
  co_return registered;
}

// GET /api/terminals after the session check.
HttpAnswer terminal_list_answer(const RemoteHostState& host);

// GET /ws/terminal/:term_id after the session and origin checks (with the
// host's access generation read before them): the 404 for an unknown id,
// else the upgrade and the socket's life.
asio::awaitable<void> serve_terminal_socket(std::shared_ptr<ServerContext> context, beast::tcp_stream stream,
                                            Request request, std::string term_id, std::string session_token,
                                            std::uint64_t generation);

// Who is on the other end of a bridge socket.
struct ProxyPeer {
  std::string device_name;
  std::string address;        // the peer's IP address
  std::string session_token;  // the login session that opened it
};

// GET /ws/proxy after its guards: the upgrade and the bridge connection's
// life, from its registration among the remote clients to its teardown.
asio::awaitable<void> serve_proxy_socket(std::shared_ptr<ServerContext> context, beast::tcp_stream stream,
                                         Request request, ProxyPeer peer, std::uint64_t generation);

}  // namespace korvanel::remote::detail
