#pragma once
// The loopback HTTP server both of our servers run on (the automation
// bridge, the remote host): an accept loop on a bound listener that reads
// each connection's requests within limits and hands them to the server's
// own handler, which answers with plain data. Included by event-loop code
// only; the HTTP parser stays in the .cpp (and in http_upgrade_asio.hpp for
// the one server that upgrades connections).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_answer.hpp"
#include "net/http_request.hpp"
#include "net/local_listener.hpp"

namespace korvanel::net {

// One connection as its handler sees it.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // The peer's IP address ("" when it could not be read).
  virtual const std::string& peer_address() const = 0;
};

// Answers one request; none when it took the connection over
// (take_upgrade), after which the server lets the connection go.
using HttpHandler =
    std::function<boost::asio::awaitable<std::optional<HttpAnswer>>(HttpRequest& request, HttpConnection& connection)>;

struct HttpServerOptions {
  // Names the server in the log line of a failure that stops it.
  std::string name;
  std::string log_area;
  std::size_t header_limit = 8u << 10;
  std::size_t body_limit = 64u << 10;
  // A client that opens a connection and sends nothing, or reads nothing
  // of its answer, is let go after this.
  std::chrono::milliseconds read_timeout{30'000};
  // What a request over either limit is answered with; the connection then
  // closes, after reading away (for a moment) what the client still sends.
  HttpAnswer too_large = empty_answer(413);
  // Stopping closes the connections still open too. Off, a request being
  // answered finishes (a waiting call then hears why the server went).
  bool close_connections_on_stop = true;
};

// Serves `handler` on `listener` until the returned function is called;
// it then stops accepting (and closes the open connections as the options
// say). Fails with the reason when the listener's socket cannot be taken
// (the listener then closes it).
Result<std::function<void()>> serve_http(boost::asio::io_context& io, LocalListener listener,
                                         HttpServerOptions options, HttpHandler handler);

}  // namespace korvanel::net
