#include "app/automation_bridge.hpp"
#include "base/log.hpp"
#include "base/version.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <map>
#include <variant>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/runtime_asio.hpp"
#include "model/helper_requests.hpp"
#include "net/content_type.hpp"
#include "net/http_server_asio.hpp"
#include "net/local_listener.hpp"
#include "os/paths.hpp"

namespace korvanel::app {

namespace {

using net::HttpAnswer;
using net::HttpRequest;

constexpr std::size_t kTokenBytes = 32;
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

HttpAnswer error_answer(unsigned status, std::string_view code, std::string_view message) {
  json::Json body = json::Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  body["ok"] = false;
  return net::json_answer(status, json::dump_compact(body));
}

HttpAnswer plain_answer(unsigned status, std::string text) {
  return net::text_answer(status, std::string(net::kPlainTextType), std::move(text));
}

// None when the bearer is right; else the 401 answer.
std::optional<HttpAnswer> check_automation_bearer(const HttpRequest& request, const std::string& token) {
  switch (net::check_bearer(request.header("authorization"), token)) {
    case net::BearerCheck::Accepted:
      return std::nullopt;
    case net::BearerCheck::Missing:
      return error_answer(401, "missing_authorization", "Missing Authorization header");
    case net::BearerCheck::NotBearer:
      return error_answer(401, "invalid_authorization", "Expected Bearer token");
    case net::BearerCheck::WrongToken:
      break;
  }
  return error_answer(401, "invalid_token", "Automation bridge token is invalid");
}

// The standard rejections of a JSON body: plain text with a 4xx status.
std::variant<model::AutomationRpcRequest, HttpAnswer> extract_rpc_request(const HttpRequest& request) {
  const auto type = request.header("content-type");
  if (!type || !net::is_json_content_type(*type)) {
    return plain_answer(415, "Expected request with `Content-Type: application/json`");
  }
  auto syntax = json::parse_json(request.body, json::Duplicates::LastWins);
  if (!syntax) return plain_answer(400, "Failed to parse the request body as JSON: " + syntax.error());
  auto strict = json::parse_json(request.body, json::Duplicates::Reject);
  if (!strict) {
    return plain_answer(422, "Failed to deserialize the JSON body into the target type: " + strict.error());
  }
  auto record = json::read_record<model::AutomationRpcRequest>(*strict);
  if (!record) {
    return plain_answer(422, "Failed to deserialize the JSON body into the target type: " + record.error());
  }
  return std::move(*record);
}

HttpAnswer handle_health(const HttpRequest& request, const ServerContext& context) {
  if (auto refused = check_automation_bearer(request, context.token)) return std::move(*refused);
  const auto record = context.state->automation_bridge.get();
  json::Ordered body = json::Ordered::object();
  body["ok"] = true;
  body["pid"] = current_pid();
  body["port"] = record ? record->port : 0;
  body["ready"] = context.state->automation_frontend_ready.load();
  body["version"] = std::string(kProgramVersion);
  return net::json_answer(200, json::dump_compact(body));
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

asio::awaitable<HttpAnswer> handle_rpc(const HttpRequest& request, const ServerContext& context) {
  // The token first: a caller without it learns nothing from the answer,
  // and its body is never parsed.
  if (auto refused = check_automation_bearer(request, context.token)) co_return std::move(*refused);
  auto extracted = extract_rpc_request(request);
  if (auto* rejection = std::get_if<HttpAnswer>(&extracted)) co_return std::move(*rejection);
  auto rpc = std::get<model::AutomationRpcRequest>(std::move(extracted));
  // The page ignores a request without a method name; answering at once
  // spares the caller the whole wait for a reply that never comes.
  if (rpc.method.empty()) {
    co_return error_answer(400, "automation_failed", kEmptyMethodError);
  }

  AppState& state = *context.state;
  if (!state.automation_frontend_ready.load()) {
    co_return error_answer(503, "automation_frontend_not_ready", "Desktop automation frontend is not ready yet");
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
    co_return error_answer(500, "automation_emit_failed", "The desktop window is not running");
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
    co_return error_answer(504, "automation_timeout", timeout_message(context.options.request_timeout));
  }
  if (!slot->reply) {
    co_return error_answer(500, "automation_channel_closed", "Automation request channel closed unexpectedly");
  }
  if (!*slot->reply) {
    co_return error_answer(400, "automation_failed", slot->reply->error());
  }
  json::Json body = json::Json::object();
  body["ok"] = true;
  body["result"] = std::move(**slot->reply);
  co_return net::json_answer(200, json::dump_compact(body));
}

asio::awaitable<std::optional<HttpAnswer>> route(const HttpRequest& request, const ServerContext& context) {
  const std::string_view path = request.path();
  if (path == "/health") {
    if (request.method != "GET") co_return net::method_not_allowed("GET,HEAD");
    co_return handle_health(request, context);
  }
  if (path == "/rpc") {
    if (request.method != "POST") co_return net::method_not_allowed("POST");
    co_return co_await handle_rpc(request, context);
  }
  co_return net::empty_answer(404);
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

  auto context = std::make_shared<const ServerContext>(ServerContext{state, token, options});
  net::HttpServerOptions server;
  server.name = "automation bridge server";
  server.log_area = "bridge";
  server.body_limit = options.max_body_bytes;
  server.too_large = plain_answer(413, "Request body is too large");
  // A call still waiting when the bridge stops hears of the shutdown.
  server.close_connections_on_stop = false;
  auto handler = [context](HttpRequest& request, net::HttpConnection&) { return route(request, *context); };
  auto stop = net::serve_http(runtime.io(), std::move(*listener), std::move(server), std::move(handler));
  if (!stop) return fail("failed to bind automation bridge: " + stop.error());

  auto record = std::make_shared<AutomationBridgeRecord>();
  record->token = token;
  record->status_path = status_path;
  record->stop_server = std::move(*stop);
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
    if (record->stop_server) record->stop_server();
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
