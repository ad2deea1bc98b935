#pragma once
// What the two ends of a relay WebSocket in this program share: the host's
// connection (host_connection.cpp) and the controller's client sessions
// (src/relay_client). The socket URL, the TLS context, opening a socket
// within its connect and upgrade time-outs, and the strand-local wake.
//
// Beast is in this header: only the .cpp files of the network rooms include
// it, never another header.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime_asio.hpp"
#include "cloud/endpoints.hpp"

namespace korvanel::relay {

inline constexpr auto kUseNothrow = asio::as_tuple(asio::use_awaitable);

struct SocketUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

// "ws://" or "wss://", a host (IPv6 in brackets), an optional port, a path.
Result<SocketUrl> parse_socket_url(std::string_view url);

// The system's trust store, the test CA when the endpoints name one, and
// the peer verified.
Result<std::shared_ptr<asio::ssl::context>> relay_tls_context(const cloud::CloudEndpoints& endpoints);

// Why a socket could not be opened; each end words it its own way.
struct OpenFailure {
  enum class Kind { ConnectTimedOut, Connect, TlsSetup, Tls, UpgradeTimedOut, Refused, Upgrade };
  Kind kind = Kind::Connect;
  std::string detail;  // the system's error text
  int status = 0;      // Refused: the HTTP status of the answer
};

struct OpenTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds upgrade;
};

using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

// TCP connect within the connect time-out, then TLS and the upgrade within
// the upgrade time-out: a relay that accepts TCP and never upgrades must
// not hold the caller.
template <class Ws>
asio::awaitable<std::expected<boost::beast::websocket::response_type, OpenFailure>> open_relay_socket(
    Ws& ws, const SocketUrl& url, const asio::ip::tcp::resolver::results_type& endpoints, UpgradeHeaders headers,
    OpenTimeouts timeouts) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace ssl = asio::ssl;
  using Failed = std::unexpected<OpenFailure>;
  const auto timed_out = [](const beast::error_code& ec) { return ec == beast::error::timeout; };

  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_after(timeouts.connect);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, kUseNothrow);
  if (timed_out(cec)) co_return Failed(OpenFailure{OpenFailure::Kind::ConnectTimedOut, cec.message()});
  if (cec) co_return Failed(OpenFailure{OpenFailure::Kind::Connect, cec.message()});
  // A keystroke is one small frame and its echo another: with Nagle's
  // algorithm each waits for the peer's delayed acknowledgement (40 ms).
  beast::error_code nodelay_ignored;
  tcp_stream.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ignored);
  tcp_stream.expires_after(timeouts.upgrade);
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return Failed(OpenFailure{OpenFailure::Kind::TlsSetup, "cannot name the server"});
    }
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kUseNothrow);
    if (timed_out(tec)) co_return Failed(OpenFailure{OpenFailure::Kind::UpgradeTimedOut, tec.message()});
    if (tec) co_return Failed(OpenFailure{OpenFailure::Kind::Tls, tec.message()});
  }
  tcp_stream.expires_never();
  websocket::stream_base::timeout options{};
  options.handshake_timeout = timeouts.upgrade;
  options.idle_timeout = websocket::stream_base::none();
  options.keep_alive_pings = false;
  ws.set_option(options);
  // A client masks each frame through a write buffer of 4 KiB by default,
  // one write per 4 KiB: a terminal chunk (4 KiB read, 5.5 KiB in base64)
  // went out as two writes and, over TLS, two records. With room for
  // 16 KiB less the largest frame header, header and payload still make
  // one buffer the TLS layer takes whole, and one record.
  ws.write_buffer_bytes(16 * 1024 - 14);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  auto [hec] = co_await ws.async_handshake(response, url.host_header, url.target, kUseNothrow);
  if (timed_out(hec)) co_return Failed(OpenFailure{OpenFailure::Kind::UpgradeTimedOut, hec.message()});
  if (hec && response.result_int() != 0 && response.result_int() != 101) {
    co_return Failed(OpenFailure{OpenFailure::Kind::Refused, hec.message(), static_cast<int>(response.result_int())});
  }
  if (hec) co_return Failed(OpenFailure{OpenFailure::Kind::Upgrade, hec.message()});
  co_return response;
}

// Wakes the coroutines of one connection that wait on it. Waiters re-check
// their condition after every wake, and everything runs on one strand, so
// no wake is lost between a check and its wait. One waiter at a time.
class Wake {
 public:
  explicit Wake(asio::any_io_executor strand) : timer_(strand) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kUseNothrow);
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace korvanel::relay
