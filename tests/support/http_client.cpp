#include "support/http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvanel::testing {

HttpAnswer http_request(std::uint16_t port, const HttpRequest& spec) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  // string_to_verb turns the method text into a verb, and 11 selects HTTP/1.1.
  http::request<http::string_body> request(http::string_to_verb(spec.method), spec.target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (spec.authorization) request.set(http::field::authorization, *spec.authorization);
  if (spec.body) {
    if (spec.content_type) request.set(http::field::content_type, *spec.content_type);
    request.body() = *spec.body;
    // prepare_payload sets Content-Length from the body; a request without a body carries no
    // content type.
    request.prepare_payload();
  }
  http::write(socket, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The body limit is raised to 64 MiB so that large responses are read whole.
  parser.body_limit(64u << 20);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  // A header missing from the response gives an empty content_type or location.
  auto response = parser.release();
  return {static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
          std::string(response[http::field::location]), response.body()};
}

}  // namespace korvanel::testing
