/*
 * Serves HTTP on a loopback port the system picks, from one background thread that runs an
 * io_context. Each accepted connection is read, recorded and answered synchronously before the
 * next accept is queued, so requests are handled one at a time in arrival order. Tests register
 * answers per target with answer() and read the record with requests(); both lock the mutex that
 * the serving thread holds while it records and looks up.
 */
#include "proxy/helper_double.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>
#include <utility>

namespace korvanel::proxy::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HelperDouble::Impl {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor is bound at construction, so port() is
  // valid before the thread starts.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, CannedAnswer> answers;
  std::vector<SeenRequest> seen;

  void accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      // Any accept error, including the cancellation when io is stopped, ends the accept chain.
      if (error) return;
      serve(std::move(socket));
      accept();
    });
  }

  // One request per connection, answered before the next is accepted.
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    // This is the default answer. An entry registered for exactly this target, query string
    // included, replaces it.
    CannedAnswer canned{200, json::dump_compact(json::Json{{"route", target}})};
    {
      std::lock_guard lock(mutex);
      seen.push_back({std::string(request.method_string()), target, std::string(request[http::field::content_type]),
                      request.body(), std::string(request[http::field::authorization])});
      if (const auto it = answers.find(target); it != answers.end()) canned = it->second;
    }
    http::response<http::string_body> response(static_cast<http::status>(canned.status), 11);
    response.set(http::field::content_type, "application/json");
    response.body() = canned.body;
    // With Connection: close the client reads to the end of the stream, which fits one request per
    // connection.
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response, error);
    socket.shutdown(tcp::socket::shutdown_both, error);
  }
};

HelperDouble::HelperDouble() : impl_(std::make_unique<Impl>()) {
  // The accept is queued before run() so the loop has pending work and does not return at once.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HelperDouble::~HelperDouble() {
  // Stopping the loop makes run() return. impl_ is destroyed only after this body, so Impl
  // outlives the join.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HelperDouble::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HelperDouble::endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HelperDouble::answer(const std::string& target, CannedAnswer canned) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[target] = std::move(canned);
}

// Returns a copy, so tests can inspect it while the serving thread keeps appending.
std::vector<SeenRequest> HelperDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Built from the live port, so the port and helperEndpoint fields always agree.
json::Json HelperDouble::ready_status() const {
  return json::Json{
      {"present", true}, {"running", true}, {"ready", true}, {"port", port()}, {"helperEndpoint", endpoint()}};
}

}  // namespace korvanel::proxy::testing
