#include "remote/server.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <expected>

#include <fmt/format.h>

#include "base/runtime_asio.hpp"
#include "base/utf8.hpp"
#include "remote/clients.hpp"
#include "remote/server_internal.hpp"

namespace korvanel::remote {

namespace detail {

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kHeaderLimit = 16u << 10;
constexpr std::size_t kBodyLimit = 64u << 10;

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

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

bool is_get(const net::HttpRequest& request) { return request.method == "GET"; }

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

// A request that names another site: what DNS rebinding sends.
HttpAnswer unknown_host_answer() { return text_answer(421, std::string(net::kPlainTextType), "Unknown host"); }

HttpAnswer not_an_upgrade() {
  return text_answer(400, std::string(net::kPlainTextType), "Connection header did not include 'upgrade'");
}

}  // namespace

// Room for one wake: a notify that comes after the waiter armed but before
// it is suspended is kept for it (one spurious wake at most per arming).
struct Notifier::Wakeup {
  explicit Wakeup(const asio::any_io_executor& strand) : channel(strand, 1) {}
  asio::experimental::concurrent_channel<void(beast::error_code)> channel;
};

Notifier::Notifier(asio::any_io_executor strand) : wakeup_(std::make_unique<Wakeup>(strand)) {}

Notifier::~Notifier() = default;

void Notifier::notify() {
  if (!armed_.exchange(false, std::memory_order_acq_rel)) return;
  // The channel posts the waiter's resumption to its strand.
  (void)wakeup_->channel.try_send(beast::error_code{});
}

asio::awaitable<void> Notifier::wait() {
  if (closed()) co_return;
  (void)co_await wakeup_->channel.async_receive(use_nothrow);
}

void Notifier::close() {
  closed_.store(true, std::memory_order_release);
  wakeup_->channel.close();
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

struct SocketAccess {
  std::string session_token;
  std::string device_name;  // the bridge socket's only
};

// The host's routes on the loopback server, and the hand-over of its two
// sockets.
class Routes {
 public:
  explicit Routes(std::shared_ptr<ServerContext> context) : context_(std::move(context)) {}

  asio::awaitable<std::optional<HttpAnswer>> answer(net::HttpRequest& request, net::HttpConnection& connection) {
    const std::string_view path = request.path();
    if (!host_header_allowed(*context_->host, request.header("host"))) {
      HttpAnswer refused = unknown_host_answer();
      refused.close = true;
      co_return refused;
    }
    if (request.websocket_upgrade && (path == "/ws/proxy" || path.starts_with(kTerminalSocketPrefix))) {
      const std::uint64_t generation = context_->host->access_generation();
      auto access = socket_access(request, path);
      if (!access) co_return std::move(access.error());
      const bool proxy = path == "/ws/proxy";
      std::string term_id = proxy ? std::string() : percent_decode(path.substr(kTerminalSocketPrefix.size()), false);
      auto upgrade = net::take_upgrade(connection);
      if (proxy) {
        // Named, not a temporary: g++ 12 destroys an aggregate prvalue
        // handed to a coroutine twice.
        ProxyPeer peer{std::move(access->device_name), connection.peer_address(),
                       std::move(access->session_token)};
        co_await serve_proxy_socket(context_, std::move(upgrade.stream), std::move(upgrade.request),
                                    std::move(peer), generation);
      } else {
        co_await serve_terminal_socket(context_, std::move(upgrade.stream), std::move(upgrade.request),
                                       std::move(term_id), std::move(access->session_token), generation);
      }
      co_return std::nullopt;
    }
    co_return co_await route(request, path, connection.peer_address());
  }

 private:
  static constexpr std::string_view kTerminalSocketPrefix = "/ws/terminal/";

  // The guards of both sockets, in the order the routes check them: the
  // bridge socket's query is read first, as every route reads its request
  // before it looks at the session.
  std::expected<SocketAccess, HttpAnswer> socket_access(const net::HttpRequest& request, std::string_view path) {
    if (!is_get(request)) return std::unexpected(net::method_not_allowed("GET"));
    SocketAccess access;
    if (path == "/ws/proxy") {
      auto name = form_field(request.query(), "device_name");
      if (!name) {
        return std::unexpected(
            text_answer(400, std::string(net::kPlainTextType), "Failed to deserialize query string: " + name.error()));
      }
      access.device_name = *name ? utf8_lossy(**name) : std::string(kDefaultDeviceName);
    }
    RemoteHostState& host = *context_->host;
    auto token = valid_session_token(host, request.header("cookie"));
    if (!token) return std::unexpected(empty_answer(401));
    if (!proxy_origin_allowed(host, request.header("origin"))) return std::unexpected(empty_answer(403));
    access.session_token = std::move(*token);
    return access;
  }

  asio::awaitable<HttpAnswer> route(const net::HttpRequest& request, std::string_view path,
                                    const std::string& address) {
    RemoteHostState& host = *context_->host;
    const AssetLookup& assets = context_->assets;
    const auto session = [&] { return session_cookie_valid(host, request.header("cookie")); };

    if (path == "/login") {
      if (is_get(request)) co_return login_page_answer("");
      if (request.method != "POST") co_return net::method_not_allowed("GET,POST");
      const auto type = request.header("content-type");
      if (!type || !type->starts_with(kFormContentType)) {
        co_return text_answer(415, std::string(net::kPlainTextType),
                              "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
      }
      // A page of another site may not log its visitor in (login CSRF).
      // Our login page is served with "no-referrer", so the browser names
      // its own form's origin "null"; Sec-Fetch-Site, which no page can
      // set, tells that form apart from another site's.
      const auto origin = request.header("origin");
      const auto fetch_site = request.header("sec-fetch-site");
      const bool own_form = origin && *origin == "null" && fetch_site && *fetch_site == "same-origin";
      if (!own_form && !login_origin_allowed(host, origin)) co_return empty_answer(403);
      auto password = login_form_password(request.body);
      if (!password) co_return text_answer(422, std::string(net::kPlainTextType), password.error());
      // Past the bound on failures across all clients, attempts take turns.
      const auto wait = host.reserve_login_turn();
      if (!wait) co_return login_result_answer(LoginResult{LoginOutcome::Blocked, {}});
      if (wait->count() > 0) {
        asio::steady_timer turn(co_await asio::this_coro::executor, *wait);
        co_await turn.async_wait(use_nothrow);
      }
      std::string key = login_client_key(host, address, request.header("host"), request.header(kTunnelClientHeader));
      // bcrypt takes tens of milliseconds: keep it off the event loop.
      auto host_ptr = context_->host;
      auto check = [host_ptr, key = std::move(key), password = std::move(*password)] {
        return attempt_login(*host_ptr, key, password);
      };
      LoginResult result = co_await context_->runtime.run_blocking(std::move(check));
      co_return login_result_answer(result);
    }

    const bool known = path == "/" || path == "/remote" || path == "/api/terminals" || path == "/ws/proxy" ||
                       path.starts_with(kTerminalSocketPrefix);
    if (!known) {
      if (auto answer = public_static_answer(path, assets)) {
        if (!is_get(request)) co_return net::method_not_allowed("GET");
        co_return std::move(*answer);
      }
      co_return empty_answer(404);
    }
    if (!is_get(request)) co_return net::method_not_allowed("GET");
    if (path == "/ws/proxy" || path.starts_with(kTerminalSocketPrefix)) co_return not_an_upgrade();
    if (!session()) co_return path == "/api/terminals" ? empty_answer(401) : unauthorized_page_response();
    if (path == "/") co_return index_page_answer(assets);
    if (path == "/remote") co_return terminal_page_answer(assets);
    co_return terminal_list_answer(host);
  }

  std::shared_ptr<ServerContext> context_;
};

}  // namespace

}  // namespace detail

Result<std::function<void()>> serve_remote_host(Runtime& runtime, net::LocalListener listener,
                                                std::shared_ptr<RemoteHostState> host, AssetLookup assets,
                                                BridgeServices bridge) {
  namespace d = detail;
  auto routes = std::make_shared<d::Routes>(std::make_shared<d::ServerContext>(
      d::ServerContext{runtime, host, std::move(assets), std::move(bridge)}));
  net::HttpServerOptions options;
  options.name = "remote host server";
  options.log_area = "remote";
  options.header_limit = d::kHeaderLimit;
  options.body_limit = d::kBodyLimit;
  options.read_timeout = d::kRequestTimeout;
  auto stop = net::serve_http(runtime.io(), std::move(listener), std::move(options),
                              [routes](net::HttpRequest& request, net::HttpConnection& connection) {
                                return routes->answer(request, connection);
                              });
  if (!stop) return fail("Failed to start the remote host server: " + stop.error());
  // Sockets the host took over close with its access; the server closes the rest.
  return [stop = std::move(*stop), host = std::move(host)] {
    stop();
    host->end_all_access();
  };
}

Result<std::string> login_form_password(std::string_view body) {
  auto password = detail::form_field(body, "password");
  if (!password) return fail("Failed to deserialize form body: " + password.error());
  if (!*password) return fail("Failed to deserialize form body: missing field `password`");
  return std::move(**password);
}

}  // namespace korvanel::remote
