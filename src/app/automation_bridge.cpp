#include "app/automation_bridge.hpp"
#include "base/log.hpp"
#include "base/version.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <array>
#include <map>
#include <variant>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "model/helper_requests.hpp"
#include "net/content_type.hpp"
#include "net/local_listener.hpp"
#include "os/paths.hpp"

namespace korvanel::app {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t kTokenBytes = 32;
// A client that opens a connection and sends nothing is let go after this.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// After refusing an oversized body, how long and how much of it is read away.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 8u << 20;
constexpr std::string_view kEmptyMethodError = "Automation method is empty";

// What every request handler shares. The token is the one captured when the
// server was built.
struct ServerContext {
  std::shared_ptr<AppState> state;
  std::string token;
  AutomationBridgeOptions options;
};

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

Status write_status(const std::filesystem::path& path, const AutomationBridgeStatus& status) {
  if (auto made = ensure_directory(path.parent_path()); !made) return made;
  // The file holds the bearer token: only this user may read it.
  return write_file_atomic(path, json::dump_pretty(json::write_record(status)), FileMode::Private);
}

AutomationBridgeStatus status_for(std::uint16_t port, const std::string& token, bool ready) {
  AutomationBridgeStatus status;
  status.pid = current_pid();
  status.port = port;
  status.token = token;
  status.ready = ready;
  status.started_at_ms = now_ms();
  status.version = std::string(kProgramVersion);
  status.executable_path = os::executable_path().string();
  return status;
}

// The 504 text names the wait this bridge was built with.
std::string timeout_message(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return fmt::format("Automation request timed out after {} seconds", ms / 1000);
  return fmt::format("Automation request timed out after {:g} seconds", static_cast<double>(ms) / 1000.0);
}

Response json_response(http::status status, const json::Json& body, unsigned version, bool keep_alive) {
  Response response(status, version);
  response.set(http::field::content_type, "application/json");
  response.body() = json::dump_compact(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

Response error_response(http::status status, std::string_view code, std::string_view message, const Request& request) {
  json::Json body = json::Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  body["ok"] = false;
  return json_response(status, body, request.version(), request.keep_alive());
}

Response text_response(http::status status, std::string text, unsigned version, bool keep_alive) {
  Response response(status, version);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// None when the bearer is right; else the 401 answer.
std::optional<Response> check_automation_bearer(const Request& request, const std::string& token) {
  const auto it = request.find(http::field::authorization);
  if (it == request.end() || !visible_ascii(it->value())) {
    return error_response(http::status::unauthorized, "missing_authorization", "Missing Authorization header", request);
  }
  const std::string_view value = it->value();
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) {
    return error_response(http::status::unauthorized, "invalid_authorization", "Expected Bearer token", request);
  }
  if (!tokens_equal(value.substr(kScheme.size()), token)) {
    return error_response(http::status::unauthorized, "invalid_token", "Automation bridge token is invalid", request);
  }
  return std::nullopt;
}

// The standard rejections of a JSON body: plain text with a 4xx status.
std::variant<model::AutomationRpcRequest, Response> extract_rpc_request(const Request& request) {
  const auto type = request.find(http::field::content_type);
  if (type == request.end() || !net::is_json_content_type(type->value())) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`", request.version(),
                         request.keep_alive());
  }
  auto syntax = json::parse_json(request.body(), json::Duplicates::LastWins);
  if (!syntax) {
    return text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + syntax.error(),
                         request.version(), request.keep_alive());
  }
  auto strict = json::parse_json(request.body(), json::Duplicates::Reject);
  if (!strict) {
    return text_response(http::status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + strict.error(),
                         request.version(), request.keep_alive());
  }
  auto record = json::read_record<model::AutomationRpcRequest>(*strict);
  if (!record) {
    return text_response(http::status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + record.error(),
                         request.version(), request.keep_alive());
  }
  return std::move(*record);
}

Response handle_health(const Request& request, const ServerContext& context) {
  if (auto refused = check_automation_bearer(request, context.token)) return std::move(*refused);
  const auto record = context.state->automation_bridge.get();
  json::Ordered body = json::Ordered::object();
  body["ok"] = true;
  body["pid"] = current_pid();
  body["port"] = record ? record->port : 0;
  body["ready"] = context.state->automation_frontend_ready.load();
  body["version"] = std::string(kProgramVersion);
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = json::dump_compact(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// Where a waiting /rpc call receives its reply. Deliveries are posted onto
// the connection's strand, so the slot is only touched there.
struct ReplySlot {
  explicit ReplySlot(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  bool arrived = false;
  std::optional<AutomationReply> reply;  // none: closed without a reply
};

// Takes the waiter for `id` out of the pending map (none when absent).
std::shared_ptr<AutomationWaiter> take_pending(AppState& state, const std::string& id) {
  return state.automation_pending.with([&](auto& pending) -> std::shared_ptr<AutomationWaiter> {
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto waiter = std::move(it->second);
    pending.erase(it);
    return waiter;
  });
}

asio::awaitable<Response> handle_rpc(Request request, const ServerContext& context) {
  // The token first: a caller without it learns nothing from the answer,
  // and its body is never parsed.
  if (auto refused = check_automation_bearer(request, context.token)) co_return std::move(*refused);
  auto extracted = extract_rpc_request(request);
  if (auto* rejection = std::get_if<Response>(&extracted)) co_return std::move(*rejection);
  auto rpc = std::get<model::AutomationRpcRequest>(std::move(extracted));
  // The page ignores a request without a method name; answering at once
  // spares the caller the whole wait for a reply that never comes.
  if (rpc.method.empty()) {
    co_return error_response(http::status::bad_request, "automation_failed", kEmptyMethodError, request);
  }

  AppState& state = *context.state;
  if (!state.automation_frontend_ready.load()) {
    co_return error_response(http::status::service_unavailable, "automation_frontend_not_ready",
                             "Desktop automation frontend is not ready yet", request);
  }

  const auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor);
  slot->timer.expires_after(context.options.request_timeout);
  const std::string request_id = uuid_v4();
  auto waiter = std::make_shared<AutomationWaiter>([slot, executor](std::optional<AutomationReply> reply) {
    asio::post(executor, [slot, reply = std::move(reply)]() mutable {
      if (slot->arrived) return;
      slot->arrived = true;
      slot->reply = std::move(reply);
      slot->timer.cancel();
    });
  });
  state.automation_pending.with([&](auto& pending) { pending[request_id] = waiter; });
  // Should this call end while the page still holds the request (the
  // runtime going away), a late completion learns that nobody waits.
  struct AbandonOnExit {
    std::weak_ptr<AutomationWaiter> waiter;
    ~AbandonOnExit() {
      if (auto w = waiter.lock()) w->abandon();
    }
  } abandon_on_exit{waiter};

  json::Json payload = json::Json::object();
  payload["requestId"] = request_id;
  payload["method"] = rpc.method;
  payload["params"] = rpc.params;
  auto sink = state.app_handle.get();
  if (!sink) {
    take_pending(state, request_id);
    waiter->abandon();
    co_return error_response(http::status::internal_server_error, "automation_emit_failed",
                             "The desktop window is not running", request);
  }
  sink->emit(kAutomationRequestEvent, json::dump_compact(payload));
  // Our own reference goes: from here on the pending map holds the waiter,
  // and a waiter dropped unanswered tells this call its channel closed.
  waiter.reset();

  // No lock is held while waiting.
  co_await slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!slot->arrived) {
    slot->arrived = true;
    if (auto late = take_pending(state, request_id)) late->abandon();
    // The page may have answered in the same instant; the waiter refuses
    // it (abandoned), and the caller hears of the timeout.
    co_return error_response(http::status::gateway_timeout, "automation_timeout",
                             timeout_message(context.options.request_timeout), request);
  }
  if (!slot->reply) {
    co_return error_response(http::status::internal_server_error, "automation_channel_closed",
                             "Automation request channel closed unexpectedly", request);
  }
  if (!*slot->reply) {
    co_return error_response(http::status::bad_request, "automation_failed", slot->reply->error(), request);
  }
  json::Json body = json::Json::object();
  body["ok"] = true;
  body["result"] = std::move(**slot->reply);
  co_return json_response(http::status::ok, body, request.version(), request.keep_alive());
}

std::string path_of(std::string_view target) {
  const auto question = target.find('?');
  return std::string(target.substr(0, question));
}

asio::awaitable<Response> route(Request request, const ServerContext& context) {
  const std::string path = path_of(request.target());
  if (path == "/health") {
    if (request.method() != http::verb::get) {
      auto r = text_response(http::status::method_not_allowed, "", request.version(), request.keep_alive());
      r.set(http::field::allow, "GET,HEAD");
      co_return r;
    }
    co_return handle_health(request, context);
  }
  if (path == "/rpc") {
    if (request.method() != http::verb::post) {
      auto r = text_response(http::status::method_not_allowed, "", request.version(), request.keep_alive());
      r.set(http::field::allow, "POST");
      co_return r;
    }
    co_return co_await handle_rpc(std::move(request), context);
  }
  co_return text_response(http::status::not_found, "", request.version(), request.keep_alive());
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerContext> context) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(context->options.max_body_bytes);
    stream.expires_after(kReadTimeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error == http::error::body_limit) {
      auto too_large = text_response(http::status::payload_too_large, "Request body is too large", 11, false);
      stream.expires_after(kReadTimeout);
      co_await http::async_write(stream, too_large, asio::as_tuple(asio::use_awaitable));
      // Read on for a moment and throw the rest away: closing with unread
      // bytes would reset the connection and the client would never see
      // the answer.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(kDrainTime);
      std::size_t drained = 0;
      std::array<char, 16384> sink;
      while (drained < kMaxDrainBytes) {
        auto [drain_error, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (drain_error) break;
        drained += n;
      }
      co_return;
    }
    if (read_error) break;
    stream.expires_never();
    Request request = parser.release();
    const bool keep_alive = request.keep_alive();
    Response response = co_await route(std::move(request), *context);
    stream.expires_after(kReadTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep_alive || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const ServerContext> context) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like pass; anything else ends the server.
      if (error == asio::error::no_descriptors || error == asio::error::connection_aborted) {
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      log::error("bridge", "automation bridge server stopped: {}", error.message());
      co_return;
    }
    // Each request gets its own task; it outlives an abort of this loop so
    // that a call still waiting hears of the shutdown.
    asio::co_spawn(asio::make_strand(acceptor->get_executor()), serve_connection(std::move(socket), context),
                   asio::detached);
  }
}

}  // namespace

AutomationWaiter::~AutomationWaiter() {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    deliver = std::move(deliver_);
  }
  if (deliver) deliver(std::nullopt);
}

bool AutomationWaiter::send(AutomationReply reply) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    deliver = std::move(deliver_);
  }
  if (deliver) deliver(std::move(reply));
  return true;
}

void AutomationWaiter::abandon() {
  std::lock_guard lock(mutex_);
  done_ = true;
  deliver_ = nullptr;
}

std::filesystem::path automation_status_path(const std::filesystem::path& config_path, std::uint32_t pid) {
  const std::string name = "automation-bridge-" + std::to_string(pid) + ".json";
  const auto parent = config_path.parent_path();
  if (!parent.empty()) return parent / name;
  std::filesystem::path base = os::xdg_data_home();
  if (base.empty()) base = os::executable_path().parent_path();
  if (base.empty()) base = ".";
  return base / "Korvanel" / name;
}

namespace {

// Binds, announces and spawns the server; answers the record to store.
Result<std::shared_ptr<AutomationBridgeRecord>> start_bridge_server(const std::shared_ptr<AppState>& state,
                                                                    Runtime& runtime,
                                                                    const AutomationBridgeOptions& options,
                                                                    const std::filesystem::path& status_path) {
  auto listener = options.bind_listener ? options.bind_listener() : net::bind_local_listener("127.0.0.1", 0);
  if (!listener) return fail("failed to bind automation bridge: " + listener.error());
  auto port = net::local_port(*listener);
  if (!port) return fail("failed to read automation bridge port: " + port.error());
  const std::string token = hex_encode(random_bytes(kTokenBytes));
  if (auto written = write_status(status_path, status_for(*port, token, false)); !written) {
    return fail("failed to persist automation bridge status: " + written.error());
  }

  auto acceptor = std::make_shared<tcp::acceptor>(runtime.io());
  beast::error_code error;
  acceptor->assign(tcp::v4(), listener->fd(), error);
  if (error) return fail("failed to bind automation bridge: " + error.message());
  listener->release();
  auto context = std::make_shared<const ServerContext>(ServerContext{state, token, options});
  TaskHandle task = runtime.spawn("automation bridge server", [acceptor, context]() -> asio::awaitable<void> {
    co_await accept_loop(acceptor, context);
  });

  auto record = std::make_shared<AutomationBridgeRecord>();
  record->token = token;
  record->status_path = status_path;
  record->server_task = task;
  record->port = *port;
  return record;
}

// A client that finds the file learns why there is no bridge instead of
// trying a port nobody listens on.
Status write_not_running_status(const std::filesystem::path& path, const std::string& reason) {
  json::Ordered body = json::write_record(status_for(0, "", false));
  body["error"] = std::string(kBridgeNotRunning) + reason;
  if (auto made = ensure_directory(path.parent_path()); !made) return made;
  return write_file_atomic(path, json::dump_pretty(body), FileMode::Private);
}

}  // namespace

Status start_automation_bridge(const std::shared_ptr<AppState>& state, Runtime& runtime,
                               AutomationBridgeOptions options) {
  // The slot is locked for the check so two starts cannot both begin.
  const bool running = state->automation_bridge.with([](auto& record) { return record != nullptr; });
  if (running) return {};
  state->automation_frontend_ready.store(false);

  const auto status_path = automation_status_path(options.config_path, current_pid());
  auto record = start_bridge_server(state, runtime, options, status_path);
  if (!record) {
    // When this write fails too it fails in the same folder for the same
    // cause, so the start's own reason is the one worth answering.
    static_cast<void>(write_not_running_status(status_path, record.error()));
    return fail(record.error());
  }
  state->automation_bridge.set(std::move(*record));
  return {};
}

void stop_automation_bridge(AppState& state) {
  if (auto record = state.automation_bridge.exchange(nullptr)) {
    record->server_task.abort();
    std::error_code ignored;
    std::filesystem::remove(record->status_path, ignored);
  }
  auto pending = state.automation_pending.exchange({});
  for (auto& [id, waiter] : pending) {
    if (waiter) waiter->send(fail("Automation bridge is shutting down"));
  }
  state.automation_frontend_ready.store(false);
}

Result<bool> mark_automation_frontend_ready(AppState& state) {
  state.automation_frontend_ready.store(true);
  const auto record = state.automation_bridge.get();
  if (!record) return true;
  if (auto written = write_status(record->status_path, status_for(record->port, record->token, true)); !written) {
    return fail(written.error());
  }
  return true;
}

Result<bool> complete_automation_request(AppState& state, const std::string& request_id, bool ok,
                                         std::optional<json::Json> result, std::optional<std::string> error) {
  auto waiter = take_pending(state, request_id);
  if (!waiter) return fail("Unknown automation request: " + request_id);
  AutomationReply reply = ok ? AutomationReply(result ? std::move(*result) : json::Json(nullptr))
                             : AutomationReply(fail(error ? std::move(*error) : std::string("Automation request failed")));
  if (!waiter->send(std::move(reply))) return fail("Automation request receiver dropped: " + request_id);
  return true;
}

}  // namespace korvanel::app
