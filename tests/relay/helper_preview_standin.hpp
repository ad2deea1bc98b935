/*
 * Serves HTTP on a loopback port from one background io thread, with one coroutine per connection,
 * checking the bearer token before routing each request. A websocket upgrade on the stream path
 * writes each streamed preview in turn. Plain requests to the poll path are answered from the
 * polled list through a shared counter, and any other target gets 404. The streams, polls and
 * refused counters show a test how the relay used it. The previews and the token are fixed at
 * construction, and destruction stops the thread.
 */
#pragma once
// The preview routes of a session helper, in-process on loopback, for the
// host relay's preview listeners: "/preview-stream" sends the previews it
// was given and then closes the stream, as a helper does when it stops
// streaming; "/capture-screen-preview" answers the next polled preview (the
// last one again once they run out, as the helper's cache would). Only
// callers with the token's bearer are answered.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace korvanel::relay::testing {

class HelperPreviewStandIn {
 public:
  // Binding to port 0 lets the system pick a free port, which port() reads back. The accept loop
  // is spawned before io_ runs on its thread, so connections are served as soon as the constructor
  // returns.
  HelperPreviewStandIn(std::vector<json::Json> streamed, std::vector<json::Json> polled, std::string token)
      : streamed_(std::move(streamed)), polled_(std::move(polled)), token_(std::move(token)) {
    const asio_tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept_all(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context ends the accept loop and abandons open connections before the thread is
  // joined.
  ~HelperPreviewStandIn() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int streams() const { return streams_; }
  int polls() const { return polls_; }
  int refused() const { return refused_; }

 private:
  using asio_tcp = boost::asio::ip::tcp;
  // as_tuple makes each awaited operation return its error code instead of throwing, so any
  // failure simply ends that coroutine.
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      // Once accepting fails, for example after io_ has stopped, no more connections are taken.
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(boost::beast::tcp_stream(std::move(socket))), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::beast::tcp_stream stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
      if (ec) co_return;
      const std::string target(request.target());
      // A request whose Authorization header is not exactly "Bearer " followed by the token gets a
      // 401 and the connection closes.
      if (request[http::field::authorization] != "Bearer " + token_) {
        ++refused_;
        http::response<http::string_body> answer{http::status::unauthorized, request.version()};
        answer.keep_alive(false);
        answer.prepare_payload();
        co_await http::async_write(stream, answer, kTuple);
        co_return;
      }
      if (boost::beast::websocket::is_upgrade(request) && target.starts_with("/preview-stream")) {
        ++streams_;
        // The websocket takes over the TCP stream, and async_accept is given the request already
        // read, so the handshake reuses its headers.
        boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(stream));
        auto [aec] = co_await ws.async_accept(request, kTuple);
        if (aec) co_return;
        ws.text(true);
        for (const auto& preview : streamed_) {
          auto [wec, written] = co_await ws.async_write(boost::asio::buffer(json::dump_compact(preview)), kTuple);
          if (wec) co_return;
        }
        co_await ws.async_close(boost::beast::websocket::close_code::normal, kTuple);
        co_return;
      }
      http::response<http::string_body> answer{http::status::ok, request.version()};
      answer.set(http::field::content_type, "application/json");
      if (target == "/capture-screen-preview" && !polled_.empty()) {
        // polls_ counts answered polls, and the index is clamped to the last element. With two
        // polled previews, the third poll and every later one get the second.
        const auto at = static_cast<std::size_t>(polls_++);
        answer.body() = json::dump_compact(polled_[std::min(at, polled_.size() - 1)]);
      } else {
        answer.result(http::status::not_found);
      }
      // Keep-alive follows the request, so one connection can carry several polls. buffer persists
      // across the loop for bytes read beyond one request.
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      auto [wec, written] = co_await http::async_write(stream, answer, kTuple);
      if (wec || !answer.keep_alive()) co_return;
    }
  }

  std::vector<json::Json> streamed_;
  std::vector<json::Json> polled_;
  std::string token_;
  boost::asio::io_context io_;
  asio_tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // These counters are atomic because the io thread writes them while the test thread reads them.
  std::atomic<int> streams_{0};
  std::atomic<int> polls_{0};
  std::atomic<int> refused_{0};
};

}  // namespace korvanel::relay::testing
