#include "remote/server.hpp"
#include "base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "remote/clients.hpp"
#include "remote/server_internal.hpp"

namespace korvanel::remote {

namespace detail {

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kHeaderLimit = 16u << 10;
constexpr std::size_t kBodyLimit = 64u << 10;
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

std::string_view path_of(std::string_view target) {
  const auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

std::optional<std::string_view> first_header(const Request& request, http::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment; a malformed escape stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_get(const Request& request) { return request.method() == http::verb::get; }

// The value of `name` in form-encoded text (a body or a query string): none
// when absent; the rejection's text when it is given twice.
Result<std::optional<std::string>> form_field(std::string_view form, std::string_view name) {
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start <= form.size()) {
    auto end = form.find('&', start);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view pair = form.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) {
      if (end == form.size()) break;
      continue;
    }
    const auto equals = pair.find('=');
    if (percent_decode(pair.substr(0, equals), true) != name) continue;
    if (value) return fail(fmt::format("duplicate field `{}`", name));
    value = equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1), true);
  }
  return value;
}

std::string_view query_of(std::string_view target) {
  const auto query = target.find('?');
  return query == std::string_view::npos ? std::string_view() : target.substr(query + 1);
}

HttpAnswer method_not_allowed(std::string_view allow) {
  HttpAnswer answer = empty_answer(405);
  answer.set_header("allow", std::string(allow));
  return answer;
}

// A request that names another site: what DNS rebinding sends.
HttpAnswer unknown_host_answer() { return text_answer(421, "text/plain; charset=utf-8", "Unknown host"); }

std::optional<std::string_view> first_header(const Request& request, std::string_view name) {
  const auto it = request.find(beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

HttpAnswer not_an_upgrade() {
  return text_answer(400, "text/plain; charset=utf-8", "Connection header did not include 'upgrade'");
}

}  // namespace

Response to_response(HttpAnswer answer, unsigned version, bool keep_alive) {
  Response response{static_cast<http::status>(answer.status), version};
  for (auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

void Notifier::notify() {
  if (!armed_.exchange(false, std::memory_order_acq_rel)) return;
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> Notifier::wait() {
  if (closed()) co_return;
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(use_nothrow);
}

void Notifier::close() {
  closed_.store(true, std::memory_order_release);
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> read_text_frames(WebSocket& ws, Notifier& room, const bool& ending, FrameSink& sink) {
  beast::flat_buffer buffer;
  while (!ending) {
    if (sink.full()) {
      room.arm();
      if (sink.full()) co_await room.wait();
      continue;
    }
    auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
    if (ec) break;
    if (ws.got_text()) sink.handle(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
}

namespace {

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<RemoteHostState> host, AssetLookup assets,
         BridgeServices bridge)
      : context_(std::make_shared<ServerContext>(
            ServerContext{runtime, std::move(host), std::move(assets), std::move(bridge)})),
        io_(runtime.io().get_executor()),
        acceptor_(std::move(acceptor)) {}

  void start() {
    asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                   asio::detached);
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    context_->host->end_all_access();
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
      if (stopped_) break;
      if (ec) {
        // A connection that went away before we took it, or a moment
        // without file descriptors, is no reason to stop serving.
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
          asio::steady_timer pause(acceptor_.get_executor(), kAcceptRetryPause);
          co_await pause.async_wait(use_nothrow);
          continue;
        }
        log::error("remote", "remote host server error: {}", ec.message());
        break;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, [self, s = std::move(socket)]() mutable { return self->connection(std::move(s)); },
                     asio::detached);
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string address = ec ? std::string() : peer.address().to_string();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));

    const std::uint64_t id = connections_.with([&](auto& map) {
      const std::uint64_t n = ++next_connection_;
      map.emplace(n, [weak = std::weak_ptr<beast::tcp_stream>(stream), executor = stream->get_executor()] {
        asio::post(executor, [weak] {
          if (auto s = weak.lock()) s->close();
        });
      });
      return n;
    });
    // Undone before the stream is handed to a socket, whose closing the host
    // state takes over.
    struct Unregister {
      Server* server;
      std::uint64_t id;
      void operator()() {
        if (id == 0) return;
        server->connections_.with([n = std::exchange(id, 0)](auto& map) { map.erase(n); });
      }
      ~Unregister() { (*this)(); }
    } unregister{this, id};
    if (stopped_) co_return;

    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream->expires_after(kRequestTimeout);
      auto [read_ec, read_n] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
      if (read_ec) {
        if (read_ec == http::error::body_limit || read_ec == http::error::header_limit) {
          auto response = to_response(empty_answer(413), 11, false);
          co_await http::async_write(*stream, response, use_nothrow);
        }
        break;
      }
      Request request = parser.release();
      const std::string_view path = path_of(std::string_view(request.target().data(), request.target().size()));
      if (!host_header_allowed(*context_->host, first_header(request, http::field::host))) {
        auto response = to_response(unknown_host_answer(), request.version(), false);
        co_await http::async_write(*stream, response, use_nothrow);
        break;
      }

      if (websocket::is_upgrade(request) && (path == "/ws/proxy" || path.starts_with("/ws/terminal/"))) {
        const std::uint64_t generation = context_->host->access_generation();
        auto access = socket_access(request, path);
        if (access) {
          unregister();
          stream->expires_never();
          if (path == "/ws/proxy") {
            // Named, not a temporary: g++ 12 destroys an aggregate prvalue
            // handed to a coroutine twice.
            ProxyPeer peer{std::move(access->device_name), address, std::move(access->session_token)};
            co_await serve_proxy_socket(context_, std::move(*stream), std::move(request), std::move(peer),
                                        generation);
          } else {
            std::string term_id = percent_decode(path.substr(std::string_view("/ws/terminal/").size()), false);
            co_await serve_terminal_socket(context_, std::move(*stream), std::move(request), std::move(term_id),
                                           std::move(access->session_token), generation);
          }
          co_return;
        }
        auto response = to_response(std::move(access.error()), request.version(), request.keep_alive());
        auto [write_ec, write_n] = co_await http::async_write(*stream, response, use_nothrow);
        if (write_ec || !response.keep_alive()) break;
        continue;
      }

      HttpAnswer answer = co_await route(request, path, address);
      auto response = to_response(std::move(answer), request.version(), request.keep_alive());
      auto [write_ec, write_n] = co_await http::async_write(*stream, response, use_nothrow);
      if (write_ec || !response.keep_alive()) break;
    }
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  struct SocketAccess {
    std::string session_token;
    std::string device_name;  // the bridge socket's only
  };

  // The guards of both sockets, in the order the routes check them: the
  // bridge socket's query is read first, as every route reads its request
  // before it looks at the session.
  std::expected<SocketAccess, HttpAnswer> socket_access(const Request& request, std::string_view path) {
    if (!is_get(request)) return std::unexpected(method_not_allowed("GET"));
    SocketAccess access;
    if (path == "/ws/proxy") {
      auto name = form_field(query_of(std::string_view(request.target().data(), request.target().size())),
                             "device_name");
      if (!name) {
        return std::unexpected(
            text_answer(400, "text/plain; charset=utf-8", "Failed to deserialize query string: " + name.error()));
      }
      access.device_name = *name ? utf8_lossy(**name) : std::string(kDefaultDeviceName);
    }
    RemoteHostState& host = *context_->host;
    auto token = valid_session_token(host, first_header(request, http::field::cookie));
    if (!token) return std::unexpected(empty_answer(401));
    if (!proxy_origin_allowed(host, first_header(request, http::field::origin))) {
      return std::unexpected(empty_answer(403));
    }
    access.session_token = std::move(*token);
    return access;
  }

  asio::awaitable<HttpAnswer> route(const Request& request, std::string_view path, const std::string& address) {
    RemoteHostState& host = *context_->host;
    const AssetLookup& assets = context_->assets;
    const auto session = [&] { return session_cookie_valid(host, first_header(request, http::field::cookie)); };

    if (path == "/login") {
      if (is_get(request)) co_return login_page_answer("");
      if (request.method() != http::verb::post) co_return method_not_allowed("GET,POST");
      const auto type = first_header(request, http::field::content_type);
      if (!type || !type->starts_with(kFormContentType)) {
        co_return text_answer(415, "text/plain; charset=utf-8",
                              "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
      }
      // A page of another site may not log its visitor in (login CSRF).
      // Our login page is served with "no-referrer", so the browser names
      // its own form's origin "null"; Sec-Fetch-Site, which no page can
      // set, tells that form apart from another site's.
      const auto origin = first_header(request, http::field::origin);
      const auto fetch_site = first_header(request, "sec-fetch-site");
      const bool own_form = origin && *origin == "null" && fetch_site && *fetch_site == "same-origin";
      if (!own_form && !login_origin_allowed(host, origin)) co_return empty_answer(403);
      auto password = login_form_password(request.body());
      if (!password) co_return text_answer(422, "text/plain; charset=utf-8", password.error());
      // Past the bound on failures across all clients, attempts take turns.
      const auto wait = host.reserve_login_turn();
      if (!wait) co_return login_result_answer(LoginResult{LoginOutcome::Blocked, {}});
      if (wait->count() > 0) {
        asio::steady_timer turn(co_await asio::this_coro::executor, *wait);
        co_await turn.async_wait(use_nothrow);
      }
      std::string key = login_client_key(host, address, first_header(request, http::field::host),
                                         first_header(request, kTunnelClientHeader));
      // bcrypt takes tens of milliseconds: keep it off the event loop.
      auto host_ptr = context_->host;
      auto check = [host_ptr, key = std::move(key), password = std::move(*password)] {
        return attempt_login(*host_ptr, key, password);
      };
      LoginResult result = co_await context_->runtime.run_blocking(std::move(check));
      co_return login_result_answer(result);
    }

    const bool known = path == "/" || path == "/remote" || path == "/api/terminals" || path == "/ws/proxy" ||
                       path.starts_with("/ws/terminal/");
    if (!known) {
      if (auto answer = public_static_answer(path, assets)) {
        if (!is_get(request)) co_return method_not_allowed("GET");
        co_return std::move(*answer);
      }
      co_return empty_answer(404);
    }
    if (!is_get(request)) co_return method_not_allowed("GET");
    if (path == "/ws/proxy" || path.starts_with("/ws/terminal/")) co_return not_an_upgrade();
    if (!session()) co_return path == "/api/terminals" ? empty_answer(401) : unauthorized_page_response();
    if (path == "/") co_return index_page_answer(assets);
    if (path == "/remote") co_return terminal_page_answer(assets);
    co_return terminal_list_answer(host);
  }

  std::shared_ptr<ServerContext> context_;
  asio::io_context::executor_type io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopped_{false};
  std::uint64_t next_connection_ = 0;
  Guarded<std::map<std::uint64_t, std::function<void()>>> connections_;
};

}  // namespace

}  // namespace detail

Result<std::function<void()>> serve_remote_host(Runtime& runtime, net::LocalListener listener,
                                                std::shared_ptr<RemoteHostState> host, AssetLookup assets,
                                                BridgeServices bridge) {
  namespace d = detail;
  d::tcp::acceptor acceptor(d::asio::make_strand(runtime.io()));
  boost::system::error_code ec;
  acceptor.assign(d::tcp::v4(), listener.fd(), ec);
  if (ec) return fail("Failed to start the remote host server: " + ec.message());
  // The acceptor owns the socket now; the listener must not close it too.
  listener.release();
  auto server = std::make_shared<d::Server>(runtime, std::move(acceptor), std::move(host), std::move(assets),
                                            std::move(bridge));
  server->start();
  return [server] { server->stop(); };
}

Result<std::string> login_form_password(std::string_view body) {
  auto password = detail::form_field(body, "password");
  if (!password) return fail("Failed to deserialize form body: " + password.error());
  if (!*password) return fail("Failed to deserialize form body: missing field `password`");
  return std::move(**password);
}

}  // namespace korvanel::remote
