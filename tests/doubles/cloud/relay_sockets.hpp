#pragma once
// Between the double's server and its relay sockets only (cloud_double.cpp
// and relay_routes.cpp): the upgrade requests the server hands over.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>

#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/relay_routes.hpp"

namespace korvanel::doubles {

// Socket operations answer (error, result) instead of throwing.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

class RelaySockets;
std::shared_ptr<RelaySockets> new_relay_sockets();
RelayHub& relay_hub_of(RelaySockets& sockets);

// Serves one WebSocket upgrade request that reached the relay listener:
// the host or client socket, or 404 for any other path.
boost::asio::awaitable<void> serve_relay_socket(CloudDouble& cloud, std::shared_ptr<RelaySockets> sockets,
                                                boost::beast::tcp_stream stream,
                                                boost::beast::http::request<boost::beast::http::string_body> message,
                                                DoubleRequest request);

}  // namespace korvanel::doubles
