#include "proxy/helper.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "base/channels.hpp"
#include "base/utf8.hpp"

namespace korvanel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct HelperAddress {
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string base_path;  // "" or "/…" without a final "/"
};

Result<HelperAddress> parse_address(std::string_view endpoint) {
  const auto unsupported = [&] { return fail(fmt::format("Unsupported session helper endpoint: {}", endpoint)); };
  constexpr std::string_view kScheme = "http://";
  const std::string_view text = trim_utf8(endpoint);
  if (!text.starts_with(kScheme)) return unsupported();
  std::string_view rest = text.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  HelperAddress out;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unsupported();
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return unsupported();
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty() || out.host.find_first_of("@ ") != std::string::npos) return unsupported();
  if (port.empty()) port = "80";
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return unsupported();
  out.port = std::string(port);
  out.host_header = std::string(authority);
  out.base_path = std::string(path);
  return out;
}

std::string unreachable(const beast::error_code& error) {
  return fmt::format("Session helper could not be reached: {}", error.message());
}

std::string status_text(const http::response<http::string_body>& response) {
  const auto reason = http::obsolete_reason(response.result());
  if (response.result() != http::status::unknown && reason != "<unknown-status>") {
    return fmt::format("{} {}", response.result_int(), std::string_view(reason.data(), reason.size()));
  }
  const auto sent = response.reason();
  if (sent.empty()) return std::to_string(response.result_int());
  return fmt::format("{} {}", response.result_int(), std::string_view(sent.data(), sent.size()));
}

// The request itself. Everything arrives by value: the coroutine frame owns it.
asio::awaitable<Result<json::Json>> send_request(std::string endpoint, HelperAddress address, std::string path,
                                                 std::optional<std::string> body) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (resolve_error) co_return fail(unreachable(resolve_error));
  std::vector<tcp::endpoint> local;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_loopback()) local.push_back(entry.endpoint());
  }
  if (local.empty()) co_return fail(fmt::format("Session helper endpoint is not on this machine: {}", endpoint));

  beast::tcp_stream stream(executor);
  stream.expires_after(kHelperRequestTimeout);
  auto [connect_error, connected] = co_await stream.async_connect(local, kTuple);
  (void)connected;
  if (connect_error) co_return fail(unreachable(connect_error));

  http::request<http::string_body> request(body ? http::verb::post : http::verb::get, address.base_path + path, 11);
  request.set(http::field::host, address.host_header);
  request.set(http::field::accept, "application/json");
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*body);
  }
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_error) co_return fail(unreachable(write_error));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kHelperAnswerLimit);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (read_error) co_return fail(unreachable(read_error));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  const auto response = parser.release();
  if (response.result_int() < 200 || response.result_int() > 299) {
    co_return fail(fmt::format("Session helper request failed: {}", status_text(response)));
  }
  co_return json::parse_json(response.body());
}

void proxy_request_thread(Oneshot<Result<json::Json>>::Sender sender, const RequestJob& job) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& error) {
    sender.send(fail(error.what()));
    return;
  }
  std::optional<Result<json::Json>> outcome;
  try {
    asio::co_spawn(*io, job(), [&outcome](std::exception_ptr error, Result<json::Json> result) {
      if (!error) outcome = std::move(result);
    });
    io->run();
  } catch (const std::exception&) {
    // The job failed without a result; the waiting command says so.
  }
  if (outcome) sender.send(std::move(*outcome));
}

}  // namespace

std::optional<std::string> ready_helper_endpoint(const Result<json::Json>& status) {
  if (!status || !status->is_object()) return std::nullopt;
  const auto flag = [&](const char* key) {
    const auto it = status->find(key);
    return it != status->end() && it->is_boolean() && it->get<bool>();
  };
  if (!flag("running") || !flag("ready")) return std::nullopt;
  const auto endpoint = status->find("helperEndpoint");
  if (endpoint == status->end() || !endpoint->is_string()) return std::nullopt;
  auto text = endpoint->get<std::string>();
  if (is_blank_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> proxy_ready_helper_endpoint(const SessionHelperStatusSource& status) {
  if (!status) return std::nullopt;
  return ready_helper_endpoint(status());
}

Result<json::Json> helper_request(const std::string& endpoint, std::string_view path,
                                  const std::optional<json::Json>& body) {
  auto address = parse_address(endpoint);
  if (!address) return fail(address.error());
  std::optional<std::string> text;
  if (body) text = json::dump_compact(*body);
  return run_on_request_thread([endpoint, address = std::move(*address), path = std::string(path), text] {
    return send_request(endpoint, address, path, text);
  });
}

std::optional<Result<json::Json>> proxy_helper_get(const SessionHelperStatusSource& status, std::string_view path) {
  const auto endpoint = proxy_ready_helper_endpoint(status);
  if (!endpoint) return std::nullopt;
  return helper_request(*endpoint, path, std::nullopt);
}

std::optional<Result<json::Json>> proxy_helper_post(const SessionHelperStatusSource& status, std::string_view path,
                                                    const json::Json& body) {
  const auto endpoint = proxy_ready_helper_endpoint(status);
  if (!endpoint) return std::nullopt;
  return helper_request(*endpoint, path, body);
}

Result<json::Json> run_on_request_thread(RequestJob job) {
  auto [sender, receiver] = Oneshot<Result<json::Json>>::make();
  std::thread thread;
  try {
    thread = std::thread(
        [sender = std::move(sender), job = std::move(job)]() mutable { proxy_request_thread(std::move(sender), job); });
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  auto received = receiver.recv();
  thread.join();
  if (auto* result = std::get_if<Result<json::Json>>(&received)) return std::move(*result);
  return fail(std::string(kRequestThreadEnded));
}

}  // namespace korvanel::proxy
