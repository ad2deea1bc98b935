#pragma once
// A test's own client of the double's /ws/client socket: it connects as a
// test client, reads every frame on a thread of its own and lets the test
// wait for the one it expects.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace korvanel::relay::testing {

class RelayTestClient {
 public:
  // `relay_url` is the double's "http://127.0.0.1:<port>".
  RelayTestClient(const std::string& relay_url, const std::string& instance_id) : ws_(io_) {
    namespace beast = boost::beast;
    const std::string authority = relay_url.substr(relay_url.find("//") + 2);
    const auto colon = authority.rfind(':');
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(beast::get_lowest_layer(ws_).socket(),
                         resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)));
    ws_.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& request) { request.set("x-double-test-client", "1"); }));
    ws_.read_message_max(64u << 20);
    ws_.handshake(authority, "/ws/client/" + instance_id);
    reader_ = std::thread([this] { read_all(); });
  }

  ~RelayTestClient() { close(); }

  void close() {
    {
      std::lock_guard lock(write_mutex_);
      if (closed_) return;
      closed_ = true;
      // The reader is blocked in its read: the shutdown ends it, and the
      // double sees the client leave.
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    if (reader_.joinable()) reader_.join();
  }

  void send(const json::Json& frame) {
    std::lock_guard lock(write_mutex_);
    ws_.text(true);
    boost::system::error_code ignored;
    ws_.write(boost::asio::buffer(json::dump_compact(frame)), ignored);
  }

  // The frames so far, oldest first.
  std::vector<json::Json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // The first frame from `from` on that satisfies `match`, waiting up to
  // `limit`; its index is stored in `index` when given.
  std::optional<json::Json> wait_for(const std::function<bool(const json::Json&)>& match, std::size_t from = 0,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                                     std::size_t* index = nullptr) {
    std::unique_lock lock(mutex_);
    std::optional<json::Json> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < frames_.size(); ++i) {
        if (match(frames_[i])) {
          found = frames_[i];
          if (index) *index = i;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // The answer (result or error envelope) to the invoke with this ref.
  std::optional<json::Json> wait_reply(std::uint64_t ref, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for(
        [ref](const json::Json& f) {
          return f.value("ch", "") == "proxy" && (f.value("type", "") == "result" || f.value("type", "") == "error") &&
                 f.contains("ref") && f["ref"] == ref;
        },
        0, limit);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  void read_all() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      std::lock_guard lock(mutex_);
      if (ec) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      auto parsed = json::parse_json(boost::beast::buffers_to_string(buffer.data()), json::Duplicates::LastWins);
      frames_.push_back(parsed ? *parsed : json::Json("unreadable"));
      changed_.notify_all();
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::thread reader_;
  std::mutex write_mutex_;
  bool closed_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Json> frames_;
  bool ended_ = false;
};

}  // namespace korvanel::relay::testing
