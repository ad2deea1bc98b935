#include "net/http_server_asio.hpp"
#include "net/http_upgrade_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace korvanel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// After refusing an oversized request, how long and how much of the rest
// is read away.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 8u << 20;

class Connection final : public HttpConnection {
 public:
  Connection(std::shared_ptr<beast::tcp_stream> stream, std::string peer)
      : stream(std::move(stream)), peer_(std::move(peer)) {}
  const std::string& peer_address() const override { return peer_; }

  std::shared_ptr<beast::tcp_stream> stream;
  BeastRequest request;           // the last one read, body moved out
  std::function<void()> release;  // out of the server's list of open connections
  bool taken = false;

 private:
  std::string peer_;
};

HttpRequest plain_request(BeastRequest& beast_request) {
  HttpRequest request;
  request.method = std::string(beast_request.method_string());
  request.target = std::string(beast_request.target());
  request.version = beast_request.version();
  request.keep_alive = beast_request.keep_alive();
  request.websocket_upgrade = beast::websocket::is_upgrade(beast_request);
  for (const auto& field : beast_request) {
    request.headers.emplace_back(lower_ascii(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(beast_request.body());
  return request;
}

// An exception escaping a connection ends only that connection; it is
// logged, since nobody else would see it.
std::function<void(std::exception_ptr)> report_failure(const HttpServerOptions& options, std::string what) {
  return [area = options.log_area, name = options.name, what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::error(area, "{} {} failed: {}", name, what, e.what());
    } catch (...) {
      log::error(area, "{} {} failed", name, what);
    }
  };
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, tcp::acceptor acceptor, HttpServerOptions options, HttpHandler handler)
      : io_(io.get_executor()),
        acceptor_(std::move(acceptor)),
        options_(std::move(options)),
        handler_(std::move(handler)) {}

  void start() {
    asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                   report_failure(options_, "accept loop"));
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    if (!options_.close_connections_on_stop) return;
    auto closers = connections_.with([](auto& map) {
      std::vector<std::function<void()>> out;
      for (auto& [id, close] : map) out.push_back(close);
      return out;
    });
    for (auto& close : closers) close();
  }

 private:
  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopped_) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_nothrow);
      if (stopped_ || ec == asio::error::operation_aborted) break;
      if (ec) {
        // A connection that went away before we took it, or a moment
        // without file descriptors, is no reason to stop serving.
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
          asio::steady_timer pause(acceptor_.get_executor(), kAcceptRetryPause);
          co_await pause.async_wait(use_nothrow);
          continue;
        }
        log::error(options_.log_area, "{} stopped: {}", options_.name, ec.message());
        break;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, [self, s = std::move(socket)]() mutable { return self->serve(std::move(s)); },
                     report_failure(options_, "connection"));
    }
  }

  // Registered so that stop() can close it; none when stopping leaves
  // connections be.
  std::uint64_t track(const std::shared_ptr<beast::tcp_stream>& stream) {
    if (!options_.close_connections_on_stop) return 0;
    return connections_.with([&](auto& map) {
      const std::uint64_t n = ++next_connection_;
      map.emplace(n, [weak = std::weak_ptr<beast::tcp_stream>(stream), executor = stream->get_executor()] {
        asio::post(executor, [weak] {
          if (auto s = weak.lock()) s->close();
        });
      });
      return n;
    });
  }

  void untrack(std::uint64_t id) {
    if (id != 0) connections_.with([id](auto& map) { map.erase(id); });
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peer.address().to_string();
    socket.set_option(tcp::no_delay(true), ec);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    Connection connection(stream, std::move(address));
    struct Untrack {
      Server* server;
      std::uint64_t id;
      void operator()() { server->untrack(std::exchange(id, 0)); }
      ~Untrack() { (*this)(); }
    } untrack{this, track(stream)};
    connection.release = [&untrack] { untrack(); };
    // Accepted in the instant stop() ran: its closers missed this one.
    if (stopped_) co_return;

    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(options_.body_limit);
      stream->expires_after(options_.read_timeout);
      auto [read_ec, read_n] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
      if (read_ec == http::error::body_limit || read_ec == http::error::header_limit) {
        co_await refuse_too_large(*stream);
        co_return;
      }
      if (read_ec) break;
      // A handler may wait long (a page's reply, a login's turn); the
      // deadline is the client's, for reading and writing.
      stream->expires_never();
      connection.request = parser.release();
      HttpRequest request = plain_request(connection.request);
      std::optional<HttpAnswer> answer = co_await handler_(request, connection);
      if (connection.taken) co_return;
      if (!answer) break;
      const bool keep_alive = request.keep_alive && !answer->close;
      auto response = to_response(std::move(*answer), request.version, keep_alive);
      stream->expires_after(options_.read_timeout);
      auto [write_ec, written] = co_await http::async_write(*stream, response, use_nothrow);
      if (write_ec || !keep_alive) break;
    }
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> refuse_too_large(beast::tcp_stream& stream) {
    auto response = to_response(options_.too_large, 11, false);
    stream.expires_after(options_.read_timeout);
    co_await http::async_write(stream, response, use_nothrow);
    // Read on for a moment and throw the rest away: closing with unread
    // bytes would reset the connection, and the client would never see the
    // answer.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTime);
    std::size_t drained = 0;
    std::array<char, 16384> sink;
    while (drained < kMaxDrainBytes) {
      auto [drain_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
      if (drain_ec) break;
      drained += n;
    }
  }

  asio::io_context::executor_type io_;
  tcp::acceptor acceptor_;
  const HttpServerOptions options_;
  const HttpHandler handler_;
  std::atomic<bool> stopped_{false};
  std::uint64_t next_connection_ = 0;
  Guarded<std::map<std::uint64_t, std::function<void()>>> connections_;
};

}  // namespace

HttpUpgrade take_upgrade(HttpConnection& connection) {
  auto& own = static_cast<Connection&>(connection);
  own.taken = true;
  own.release();
  own.stream->expires_never();
  return HttpUpgrade{std::move(*own.stream), std::move(own.request)};
}

BeastResponse to_response(HttpAnswer answer, unsigned version, bool keep_alive) {
  BeastResponse response{static_cast<http::status>(answer.status), version};
  for (auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

Result<std::function<void()>> serve_http(asio::io_context& io, LocalListener listener, HttpServerOptions options,
                                         HttpHandler handler) {
  tcp::acceptor acceptor(asio::make_strand(io));
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), listener.fd(), ec);
  if (ec) return fail(ec.message());
  // The acceptor owns the socket now; the listener must not close it too.
  listener.release();
  auto server = std::make_shared<Server>(io, std::move(acceptor), std::move(options), std::move(handler));
  server->start();
  return [server] { server->stop(); };
}

}  // namespace korvanel::net
