#include "remote/loopback_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>

namespace korvanel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

HttpReply to_reply(const http::response<http::string_body>& response) {
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  reply.body = response.body();
  return reply;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(15));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  // A test may name another host (a rebound name, the tunnel's).
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") {
      request.set(http::field::host, value);
    } else {
      request.insert(name, value);
    }
  }
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return {};
  return to_reply(response);
}

std::optional<std::string> login(std::uint16_t port, const std::string& password) {
  std::string body = "password=";
  for (unsigned char c : password) {
    if (std::isalnum(c)) {
      body.push_back(static_cast<char>(c));
    } else {
      static const char* kHex = "0123456789ABCDEF";
      body += '%';
      body += kHex[c >> 4];
      body += kHex[c & 15];
    }
  }
  const HttpReply reply =
      http_request(port, "POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}}, body);
  if (reply.status != 303) return std::nullopt;
  const std::string cookie = reply.header("set-cookie");
  return cookie.substr(0, cookie.find(';'));
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool open = false;
  bool timed_out = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

unsigned WsClient::connect(std::uint16_t port, const std::string& target, const HeaderList& headers) {
  beast::error_code ec;
  auto& tcp_layer = beast::get_lowest_layer(impl_->ws);
  tcp_layer.expires_after(std::chrono::seconds(15));
  tcp_layer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  impl_->ws.read_message_max(64u << 20);
  websocket::response_type response;
  impl_->ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return response.result_int();
  tcp_layer.expires_never();
  impl_->open = true;
  return 101;
}

bool WsClient::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  if (!impl_->open) return std::nullopt;
  impl_->buffer.clear();
  std::optional<std::string> out;
  bool done = false;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) out = beast::buffers_to_string(impl_->buffer.data());
    else impl_->open = false;
  });
  impl_->io.restart();
  impl_->io.run_for(timeout);
  impl_->timed_out = !done;
  if (!done) {
    // Timed out: give up on this connection, the read cannot be resumed.
    beast::get_lowest_layer(impl_->ws).close();
    impl_->io.restart();
    impl_->io.run();
    impl_->open = false;
  }
  return out;
}

bool WsClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)read_text(left);
    if (impl_->timed_out) return false;
  }
  return true;
}

void WsClient::set_receive_buffer(int bytes) {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().set_option(asio::socket_base::receive_buffer_size(bytes), ec);
}

}  // namespace korvanel::testing
