#include "relay/preview.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime_asio.hpp"
#include "endpoint/helper_client.hpp"
#include "endpoint/helper_preview.hpp"
#include "endpoint/session_helper.hpp"
#include "relay/host.hpp"

namespace korvanel::relay {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHelperConnectTimeout{5};
// 16 MiB (16 << 20 = 16 777 216 bytes) per message; a larger message fails the read, and its error
// text is returned.
constexpr std::size_t kMaxPreviewBytes = 16u << 20;

}  // namespace

asio::awaitable<std::string> relay_helper_preview_stream(std::optional<json::Json> options, PreviewSend send) {
  const auto url = endpoint::session_helper_preview_stream_url(options);
  // The same sentence is returned for no URL, a non-ws scheme, no port and no token. Per the
  // header, the caller treats that sentence as the cue to fall back to polling.
  if (!url || !url->starts_with("ws://")) co_return "Session helper preview stream endpoint is not available";
  const std::string_view rest = std::string_view(*url).substr(5);
  const auto slash = rest.find('/');
  const std::string authority(rest.substr(0, slash));
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) co_return "Session helper preview stream endpoint is not available";
  auto token = endpoint::read_session_helper_token();
  if (!token) co_return "Session helper preview stream endpoint is not available";

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, resolved] = co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1), use_nothrow);
  if (rec) co_return rec.message();
  websocket::stream<beast::tcp_stream> ws(executor);
  // The 5 s limit covers only the TCP connect. It is lifted afterwards, and the WebSocket's
  // suggested client time-outs govern the handshake and reads.
  beast::get_lowest_layer(ws).expires_after(kHelperConnectTimeout);
  auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(resolved, use_nothrow);
  if (cec) co_return cec.message();
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The decorator keeps its own copy of the bearer string and adds it to the upgrade request.
  ws.set_option(websocket::stream_base::decorator([bearer = "Bearer " + *token](websocket::request_type& request) {
    request.set(beast::http::field::authorization, bearer);
  }));
  ws.read_message_max(kMaxPreviewBytes);
  auto [hec] = co_await ws.async_handshake(authority, target, use_nothrow);
  if (hec) co_return hec.message();
  beast::flat_buffer buffer;
  for (;;) {
    // Cleared before each read so each parse sees exactly one message.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
    // A close or EOF is the normal end of the stream; any other error returns its system text.
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return "Session helper preview stream ended";
    if (ec) co_return ec.message();
    auto preview = json::parse_json(beast::buffers_to_string(buffer.data()));
    if (!preview) co_return preview.error();
    // A false answer means the client stopped watching. The TCP layer is closed directly, without
    // a WebSocket close handshake.
    if (!co_await send(std::move(*preview))) {
      beast::get_lowest_layer(ws).close();
      co_return "Relay client stopped watching";
    }
  }
}

Result<json::Json> poll_preview(Runtime& runtime, std::optional<std::int32_t> max_width,
                                std::optional<std::int32_t> quality, std::chrono::milliseconds interval) {
  // The interval is passed on as a count of milliseconds.
  return endpoint::poll_desktop_preview(runtime, max_width, quality, interval.count());
}

Result<json::Json> request_session_helper_preview(Runtime& runtime) {
  // Uses width 1280, quality 60 and an interval of 125 ms.
  return poll_preview(runtime, kDefaultPreviewWidth, kDefaultPreviewQuality, std::chrono::milliseconds(125));
}

}  // namespace korvanel::relay
