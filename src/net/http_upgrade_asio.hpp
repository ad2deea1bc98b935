#pragma once
// The hand-over of an upgraded connection (a WebSocket handshake) from the
// loopback HTTP server to the code that serves the socket. It needs the
// HTTP parser's types: include it only where the socket is served.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http_answer.hpp"
#include "net/http_server_asio.hpp"

namespace korvanel::net {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpUpgrade {
  boost::beast::tcp_stream stream;
  BeastRequest request;  // the handshake, as the socket's accept wants it
};

// Takes the connection away from the server, which no longer times out,
// closes or reads it; the handler then answers none.
HttpUpgrade take_upgrade(HttpConnection& connection);

BeastResponse to_response(HttpAnswer answer, unsigned version, bool keep_alive);

}  // namespace korvanel::net
