#include "endpoint/helper_server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "endpoint/helper_client.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/session_helper.hpp"
#include "net/local_listener.hpp"

namespace korvanel::endpoint {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kIdleTimeout{kHelperIdleTimeoutSeconds};
// After refusing an oversized body, how long and how much of the rest is
// read away so that the client sees the answer instead of a reset.
constexpr std::chrono::seconds kDrainTime{2};
constexpr std::size_t kMaxDrainBytes = 8u << 20;
// A stream client has nothing to say but pings and a close.
constexpr std::size_t kMaxClientMessage = 64u << 10;

struct Server {
  std::shared_ptr<SessionHelperContext> context;
  std::vector<HelperRoute> routes;
};

std::optional<std::string_view> header(const Request& request, http::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const HelperAnswer& answer, const Request& request,
                                   bool keep_alive) {
  const auto status = static_cast<http::status>(answer.status);
  stream.expires_after(kIdleTimeout);
  // HEAD: the GET answer's header, without its body.
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> head(status, request.version());
    head.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) head.set(http::field::allow, answer.allow);
    head.content_length(answer.body.size());
    head.keep_alive(keep_alive);
    auto [error, n] = co_await http::async_write(stream, head, kNoThrow);
    co_return !error;
  }
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, answer.content_type);
  if (!answer.allow.empty()) response.set(http::field::allow, answer.allow);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  auto [error, n] = co_await http::async_write(stream, response, kNoThrow);
  co_return !error;
}

// ---- /preview-stream ------------------------------------------------------

// One stream socket: the writer sends every preview of the channel, the
// reader takes the client's messages (the library answers each ping with a
// pong of the same payload) and ends the socket on a close or an error. A
// client that stops reading loses the previews the channel no longer holds.
struct StreamSocket {
  explicit StreamSocket(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  Broadcast<std::string>::Receiver frames;
  bool signalled = false;
  bool ended = false;
};

void wake_up(StreamSocket& socket) {
  socket.signalled = true;
  socket.wake.cancel();
}

asio::awaitable<void> stream_reader(std::shared_ptr<StreamSocket> socket) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, n] = co_await socket->ws.async_read(buffer, kNoThrow);
    if (error) break;
    buffer.consume(buffer.size());
  }
  socket->ended = true;
  wake_up(*socket);
}

asio::awaitable<bool> send_text(StreamSocket& socket, const std::string& text) {
  auto [error, n] = co_await socket.ws.async_write(asio::buffer(text), kNoThrow);
  co_return !error;
}

asio::awaitable<void> helper_preview_stream_socket(std::shared_ptr<StreamSocket> socket,
                                                   std::shared_ptr<SessionHelperContext> context) {
  SessionHelperState& preview = *context->preview;
  touch_session_helper_preview(preview);
  socket->frames = preview.subscribe();
  struct Hold {
    SessionHelperState& state;
    explicit Hold(SessionHelperState& s) : state(s) { state.stream_opened(); }
    ~Hold() { state.stream_closed(); }
  } hold(preview);
  const auto executor = socket->ws.get_executor();
  socket->frames.set_waker([weak = std::weak_ptr<StreamSocket>(socket), executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) wake_up(*s);
    });
  });
  socket->ws.text(true);

  std::optional<json::Json> first = preview.cached();
  if (!first) {
    if (auto produced = session_helper_preview(preview, true)) first = std::move(*produced);
  }
  bool open = true;
  if (first) open = co_await send_text(*socket, json::dump_compact(*first));
  if (open) asio::co_spawn(executor, stream_reader(socket), asio::detached);

  while (open && !socket->ended) {
    auto received = socket->frames.try_recv();
    if (auto* item = std::get_if<Broadcast<std::string>::Item>(&received)) {
      const Broadcast<std::string>::Item frame = *item;
      open = co_await send_text(*socket, *frame);
      continue;
    }
    // Fallen behind the channel: the lost previews are skipped.
    if (std::holds_alternative<Lagged>(received)) continue;
    if (std::holds_alternative<Closed>(received)) break;
    if (socket->signalled) {
      socket->signalled = false;
      continue;
    }
    socket->wake.expires_at(asio::steady_timer::time_point::max());
    co_await socket->wake.async_wait(kNoThrow);
    socket->signalled = false;
  }
  socket->ended = true;
  socket->frames = {};
  beast::error_code ignored;
  beast::get_lowest_layer(socket->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket->ws).close();
}

asio::awaitable<void> helper_preview_stream(beast::tcp_stream stream, Request request,
                                            std::shared_ptr<SessionHelperContext> context) {
  const auto query = parse_stream_query(std::string_view(request.target().data(), request.target().size()));
  configure_session_helper_preview(*context->preview, query.max_width, query.quality, query.interval_ms);
  stream.expires_never();
  auto socket = std::make_shared<StreamSocket>(std::move(stream));
  socket->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket->ws.read_message_max(kMaxClientMessage);
  auto [error] = co_await socket->ws.async_accept(request, kNoThrow);
  if (error) co_return;
  co_await helper_preview_stream_socket(std::move(socket), std::move(context));
}

// ---- Connections ----------------------------------------------------------

asio::awaitable<void> refuse_oversized(beast::tcp_stream& stream, const Request& request) {
  co_await write_answer(stream, helper_refusal(413, "Request body is too large"), request, false);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) break;
    drained += n;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Server> server) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const SessionHelperContext& context = *server->context;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kHelperMaxBodyBytes);
    stream.expires_after(kIdleTimeout);
    auto [read_error, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (read_error == http::error::body_limit) {
      co_await refuse_oversized(stream, parser.get());
      co_return;
    }
    if (read_error) break;
    Request request = parser.release();
    const bool keep_alive = request.keep_alive();

    const HelperCaller caller{request.find(http::field::origin) != request.end(), header(request, http::field::host),
                              header(request, http::field::authorization)};
    if (auto refused = check_helper_caller(caller, context.identity.port, context.token)) {
      if (!co_await write_answer(stream, *refused, request, keep_alive) || !keep_alive) break;
      continue;
    }
    const std::string_view target(request.target().data(), request.target().size());
    const auto path = target.substr(0, target.find('?'));
    const auto method = request.method_string();
    const auto match = match_helper_route(server->routes, std::string_view(method.data(), method.size()), path);
    if (!match.route) {
      if (!co_await write_answer(stream, *match.refusal, request, keep_alive) || !keep_alive) break;
      continue;
    }
    if (!match.route->handle) {
      if (!websocket::is_upgrade(request)) {
        co_await write_answer(stream, helper_refusal(400, "Expected a WebSocket upgrade"), request, false);
        break;
      }
      co_await helper_preview_stream(std::move(stream), std::move(request), server->context);
      co_return;
    }
    const HelperRequestBody body{header(request, http::field::content_type), request.body()};
    const HelperAnswer answer = match.route->handle(body);
    if (!co_await write_answer(stream, answer, request, keep_alive) || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Server> server,
                                  std::shared_ptr<std::string> failure) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(kNoThrow);
    if (error == asio::error::no_descriptors || error == asio::error::connection_aborted) {
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (error) {
      *failure = fmt::format("Session helper server stopped: {}", error.message());
      co_return;
    }
    asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), server), asio::detached);
  }
}

}  // namespace

Status serve_session_helper_http(const HelperLaunch& launch) {
  auto listener = net::bind_local_listener("127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  auto port = net::local_port(*listener);
  if (!port) return fail(port.error());

  // A fresh token for every start, in place before the status names the
  // port: whoever sees the helper running can find the token at once.
  const std::string token = random_hex(kSessionHelperTokenBytes);
  if (auto written = write_session_helper_token(session_helper_token_path(launch.status_path), token); !written) {
    return fail(written.error());
  }
  if (auto written =
          write_session_helper_status(launch.status_path, launch.pid, launch.started_at, *port, launch.helper_binary);
      !written) {
    return fail(written.error());
  }
  std::thread([launch, port = *port] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kHelperStatusLoopMs));
      [[maybe_unused]] auto written =
          write_session_helper_status(launch.status_path, launch.pid, launch.started_at, port, launch.helper_binary);
    }
  }).detach();

  auto context = std::make_shared<SessionHelperContext>(SessionHelperContext{
      HelperIdentity{launch.pid, launch.started_at, launch.helper_binary, *port}, token, new_session_helper_state()});
  std::thread([preview = context->preview] { helper_preview_refresher(preview); }).detach();
  auto server = std::make_shared<const Server>(Server{context, session_helper_routes(context)});

  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  auto acceptor = std::make_shared<tcp::acceptor>(*io);
  beast::error_code ec;
  acceptor->assign(tcp::v4(), listener->fd(), ec);
  if (ec) return fail(fmt::format("Session helper could not listen: {}", ec.message()));
  listener->release();
  auto failure = std::make_shared<std::string>("Session helper server stopped");
  asio::co_spawn(*io, accept_loop(acceptor, server, failure), asio::detached);
  io->run();
  return fail(*failure);
}

Result<bool> run_session_helper(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), kSessionHelperArg) == args.end()) return false;
  auto status_path = session_helper_status_path();
  if (!status_path) return fail(status_path.error());
  HelperLaunch launch;
  launch.status_path = *status_path;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kStatusFileArg) {
      launch.status_path = args[i + 1];
      break;
    }
  }
  launch.pid = static_cast<std::uint32_t>(::getpid());
  launch.started_at = static_cast<std::int64_t>(now_ms());
  if (auto exe = current_exe_string()) launch.helper_binary = *exe;
  if (auto served = serve_session_helper_http(launch); !served) return fail(served.error());
  return true;
}

}  // namespace korvanel::endpoint
