/*
 * Runs an in-process HTTP server that stands in for the cloud service in tests. start binds four
 * loopback listeners on ports the system picks and runs one io_context thread, where each accepted
 * connection becomes a coroutine. Each request is parsed into a DoubleRequest, its proof header is
 * judged, a queued fault may be taken, and the reply comes from the newest matching route; a relay
 * WebSocket upgrade goes to the relay sockets instead. All shared state sits in Impl behind one
 * mutex. Tests register routes, faults, devices and tokens and read back the request log and
 * heartbeats; URLs carry port 0 until start runs, and stop ends the thread.
 */
#include "doubles/cloud/cloud_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "doubles/cloud/controller_world.hpp"
#include "doubles/cloud/proof_check.hpp"
#include "doubles/cloud/relay_sockets.hpp"
#include "doubles/cloud/tls_front.hpp"

namespace korvanel::doubles {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 8 << 20 is 8,388,608 bytes. A larger body fails the read, which closes the connection.
constexpr std::size_t kBodyLimit = 8u << 20;
// Set again before each read, so a connection left idle for 30 seconds fails its next read and its
// coroutine ends.
constexpr std::chrono::seconds kIdleTimeout{30};

// Binds a method and a path pattern on one listener to a handler. Patterns may hold {} holes,
// matched by path_matches.
struct Route {
  Listener listener;
  std::string method;
  std::string path;
  RouteHandler handler;
};

// What the server does with one request: answer, maybe late, or drop it.
struct Outcome {
  // The reply to send unless drop is set.
  DoubleReply reply;
  // Milliseconds to wait before answering or dropping.
  std::uint64_t delay_ms = 0;
  // Closes the connection without sending any reply.
  bool drop = false;
};

// "/api/instances/{}/heartbeat" matches "/api/instances/i-1/heartbeat".
bool path_matches(std::string_view pattern, std::string_view path) {
  // Each round compares the text before the next hole, then lets the hole consume one path segment
  // up to the next slash. For example, with "/api/instances/{}/heartbeat", the prefix matches,
  // "i-1" is consumed, and the remaining "/heartbeat" must equal the rest of the pattern. An empty
  // segment, where a slash follows at once, fails.
  for (;;) {
    const auto hole = pattern.find("{}");
    if (hole == std::string_view::npos) return pattern == path;
    if (path.substr(0, hole) != pattern.substr(0, hole)) return false;
    path.remove_prefix(hole);
    pattern.remove_prefix(hole + 2);
    const auto segment_end = path.find('/');
    if (segment_end == 0) return false;
    path.remove_prefix(segment_end == std::string_view::npos ? path.size() : segment_end);
  }
}

// Converts through unsigned char because std::tolower must not get negative char values. Only
// ASCII letters change.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// The name stored in each log entry. "?" is returned only for a value outside the four listeners.
const char* listener_name(Listener listener) {
  switch (listener) {
    case Listener::Relay: return "relay";
    case Listener::Web: return "web";
    case Listener::Control: return "control";
    case Listener::Update: return "update";
  }
  return "?";
}

// Expects a lower-case name, because serve stores header keys lower-cased.
std::optional<std::string> DoubleRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

DoubleReply DoubleReply::json(int status, const json::Json& body) {
  return DoubleReply{status, json::dump_compact(body), "application/json", {}};
}

// The reason member is added only when it is non-empty.
DoubleReply refused(int status, const char* error, const std::string& reason) {
  json::Json body = {{"error", error}};
  if (!reason.empty()) body["reason"] = reason;
  return DoubleReply::json(status, body);
}

DoubleReply bad(const std::string& reason) { return DoubleReply::json(400, {{"error", reason}}); }

DoubleReply html(int status, std::string body) {
  return DoubleReply{status, std::move(body), "text/html; charset=utf-8", {}};
}

// Returns nullopt when the key is missing or its value is not a string.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A key repeated in the query keeps the last value parse_form_query gives for it.
std::map<std::string, std::string> query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : parse_form_query(query)) out[key] = std::move(value);
  return out;
}

// Serializes one log entry with the camelCase keys tests read, such as atMs.
json::Json logged_request_json(const LoggedRequest& r) {
  json::Json out = json::Json::object();
  out["listener"] = r.listener;
  out["method"] = r.method;
  out["target"] = r.target;
  out["status"] = r.status;
  out["proof"] = r.proof;
  out["bearer"] = r.bearer;
  out["atMs"] = r.at_ms;
  return out;
}

// The io_context comes first so that it goes last: the coroutines it still
// holds at the end refer to the rest only by pointer.
struct CloudDouble::Impl {
  // The concurrency hint of 1 matches the single thread that runs it.
  asio::io_context io{1};
  // Indexed by Listener cast to an index. The slots stay empty and the ports stay 0 until start.
  std::array<std::optional<tcp::acceptor>, 4> acceptors;
  std::array<std::uint16_t, 4> ports{};
  std::thread thread;

  mutable std::mutex mutex;  // everything below
  std::vector<Route> routes;
  // One-time codes: consume_code removes each code as it returns it.
  std::map<std::string, json::Json> codes;
  // Keyed by key thumbprint.
  std::map<std::string, DeviceRecord> devices;
  // Keyed by the access token string; each record keeps the thumbprint the token is bound to.
  std::map<std::string, TokenRecord> tokens;
  // Every jti from a proof that passed check_proof, kept for the server's lifetime so a repeated
  // proof is rejected.
  std::set<std::string> used_jtis;
  // Seconds. When it is nullopt, issue_token falls back to 300 as well.
  std::optional<std::int64_t> token_lifetime = 300;
  // Matched by exact method and path, not by pattern, and consumed by take_fault.
  std::vector<Fault> faults;
  std::vector<LoggedRequest> log;
  std::vector<CloudDouble::Heartbeat> heartbeats;
  // Shared with the relay socket coroutines, which may outlive a single request.
  std::shared_ptr<RelaySockets> sockets = new_relay_sockets();
  // The origin each connection a TLS front opened addressed, by the
  // front's local port.
  std::map<std::uint16_t, std::string> fronted;
  // Reset by stop and before each start_tls_relay.
  std::unique_ptr<TlsFront> tls;

  // Empty when the connection did not come through the TLS front, in which case judge uses the
  // plain listener URL.
  std::string fronted_origin(std::uint16_t peer_port) const {
    std::lock_guard lock(mutex);
    const auto it = fronted.find(peer_port);
    return it == fronted.end() ? std::string() : it->second;
  }

  std::string url(Listener listener) const {
    return "http://127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(listener)]);
  }

  // The bearer comes from an Authorization value that starts with "Bearer " (7 characters). The
  // proof is checked against method and origin plus path, without the query, at the current
  // second. Only then is the mutex taken to reject a reused jti, an unknown bearer or a bearer
  // bound to another thumbprint. The jti is recorded before the bearer checks, so it is spent even
  // when they fail. A proof sent without a bearer is accepted on the proof alone. The verdict only
  // informs handlers, which decide what to answer.
  ProofVerdict judge(const DoubleRequest& request) {
    ProofVerdict verdict;
    if (auto auth = request.header("authorization"); auth && auth->starts_with("Bearer ")) {
      verdict.bearer = auth->substr(7);
    }
    const auto proof = request.header("dpop");
    if (!proof) {
      verdict.reason = "missing";
      return verdict;
    }
    verdict.present = true;
    // A connection through the TLS front uses the https origin the client addressed, so a proof
    // signed for that URL matches.
    const std::string origin = request.origin.empty() ? url(request.listener) : request.origin;
    const auto checked = check_proof(*proof, request.method, origin + request.path,
                                     verdict.bearer, now_ms() / 1000);
    if (!checked) {
      verdict.reason = checked.error();
      return verdict;
    }
    std::lock_guard lock(mutex);
    // insert returns false for a jti already in the set.
    if (!used_jtis.insert(checked->jti).second) {
      verdict.reason = "jti already used";
      return verdict;
    }
    if (verdict.bearer) {
      const auto it = tokens.find(*verdict.bearer);
      if (it == tokens.end()) {
        verdict.reason = "unknown bearer";
        return verdict;
      }
      if (it->second.thumbprint != checked->thumbprint) {
        verdict.reason = "the token is bound to another key";
        return verdict;
      }
    }
    verdict.accepted = true;
    verdict.reason = "accepted";
    verdict.thumbprint = checked->thumbprint;
    return verdict;
  }

  // Takes the first fault for this exact method and path and decrements its count, erasing it at
  // zero. The copy returned still holds the count from before the decrement.
  std::optional<Fault> take_fault(const DoubleRequest& request) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != request.method || it->path != request.path) continue;
      Fault fault = *it;
      if (--it->count == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  std::optional<RouteHandler> find_route(const DoubleRequest& request) {
    std::lock_guard lock(mutex);
    // The latest route wins, so a test can replace one the double has.
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
      if (route->listener == request.listener && route->method == request.method &&
          path_matches(route->path, request.path)) {
        return route->handler;
      }
    }
    return std::nullopt;
  }

  // A fault with a status replaces the handler's reply entirely, with an empty body when none is
  // set. A fault without a status still runs the handler, but its delay and drop apply. The log
  // records status 0 for a dropped request, and records the handler's proof_verdict when it sets
  // one, otherwise the judge's reason.
  Outcome handle(CloudDouble& cloud, const DoubleRequest& request, const std::string& target) {
    Outcome outcome;
    // The control listener is the test's own: its requests are neither
    // judged nor logged, so reading the log does not change it.
    const bool control = request.listener == Listener::Control;
    // Control requests also skip take_fault, so faults never affect the control listener.
    const ProofVerdict verdict = control ? ProofVerdict{} : judge(request);
    const auto fault = control ? std::nullopt : take_fault(request);
    if (fault && fault->status) {
      outcome.reply.status = *fault->status;
      outcome.reply.body = fault->body.value_or("");
    } else if (auto handler = find_route(request)) {
      outcome.reply = (*handler)(cloud, request, verdict);
    } else {
      outcome.reply = DoubleReply::json(404, {{"error", "not_found"}});
    }
    if (fault) {
      outcome.delay_ms = fault->delay_ms;
      outcome.drop = fault->drop;
    }
    if (!control) {
      std::lock_guard lock(mutex);
      log.push_back(LoggedRequest{listener_name(request.listener), request.method, target,
                                  outcome.drop ? 0 : outcome.reply.status,
                                  outcome.reply.proof_verdict.value_or(verdict.reason),
                                  verdict.bearer.has_value(), now_ms()});
    }
    return outcome;
  }
};

namespace {

asio::awaitable<void> serve(CloudDouble::Impl* impl, CloudDouble* cloud, Listener listener,
                            tcp::socket socket) {
  beast::error_code peer_ec;
  // Read before the socket moves into the stream. This is the key the TLS front records origins
  // under, since the front connects to the relay listener from this port.
  const std::uint16_t peer_port = socket.remote_endpoint(peer_ec).port();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, because one parser reads one message.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    // Any read error, including the idle timeout or the peer closing, ends this connection.
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return;
    auto message = parser.release();
    DoubleRequest request;
    request.listener = listener;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    const auto query = target.find('?');
    // The path excludes the query, and the query is stored without its '?'.
    request.path = target.substr(0, query);
    if (query != std::string::npos) request.query = target.substr(query + 1);
    for (const auto& field : message) {
      // Header names are lower-cased, so a repeated header keeps its last value.
      request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    }
    request.body = std::move(message.body());
    if (listener == Listener::Relay) request.origin = impl->fronted_origin(peer_port);
    // After an upgrade the stream belongs to the relay socket and never returns to this HTTP loop.
    if (listener == Listener::Relay && beast::websocket::is_upgrade(message)) {
      co_await serve_relay_socket(*cloud, impl->sockets, std::move(stream), std::move(message), std::move(request));
      co_return;
    }

    Outcome outcome = impl->handle(*cloud, request, target);
    if (outcome.delay_ms > 0) {
      // Waiting on a timer yields the single thread, so other connections keep being served during
      // the delay.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(outcome.delay_ms));
      co_await timer.async_wait(kTuple);
    }
    if (outcome.drop) {
      beast::error_code ignored;
      // Shuts down both directions without sending a response, so the client sees the connection
      // close.
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    // Answers with the request's HTTP version.
    http::response<http::string_body> response{static_cast<http::status>(outcome.reply.status), message.version()};
    if (!outcome.reply.content_type.empty()) response.set(http::field::content_type, outcome.reply.content_type);
    // These are set after the content type, so a reply header named Content-Type replaces it.
    for (const auto& [name, value] : outcome.reply.headers) response.set(name, value);
    response.body() = std::move(outcome.reply.body);
    response.keep_alive(message.keep_alive());
    // Sets Content-Length from the body.
    response.prepare_payload();
    auto [write_ec, write_n] = co_await http::async_write(stream, response, kTuple);
    if (write_ec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(CloudDouble::Impl* impl, CloudDouble* cloud, Listener listener) {
  auto& acceptor = *impl->acceptors[static_cast<std::size_t>(listener)];
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // An aborted accept or a closed acceptor ends the loop; any other error just retries.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    // Each connection runs detached, holding raw pointers that stay valid until stop joins the
    // thread.
    asio::co_spawn(impl->io, serve(impl, cloud, listener, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Installs the built-in routes first, so routes a test adds later take precedence. The controller
// and update install calls return objects that are kept as members.
CloudDouble::CloudDouble() : impl_(std::make_shared<Impl>()) {
  install_device_routes(*this);
  install_web_routes(*this);
  install_control_routes(*this);
  controllers_ = install_controller_routes(*this);
  updates_ = install_update_routes(*this);
}

CloudDouble::~CloudDouble() { stop(); }

// Port 0 lets the system pick a free port, which is then read back into ports. An error returns at
// once and the thread is not started. The thread starts only after every accept loop has been
// spawned, so io.run has work queued when it begins.
Status CloudDouble::start() {
  for (const Listener listener : {Listener::Relay, Listener::Web, Listener::Control, Listener::Update}) {
    beast::error_code ec;
    tcp::acceptor acceptor(impl_->io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(std::string("cloud double: cannot listen: ") + ec.message());
    impl_->ports[static_cast<std::size_t>(listener)] = acceptor.local_endpoint().port();
    impl_->acceptors[static_cast<std::size_t>(listener)].emplace(std::move(acceptor));
    asio::co_spawn(impl_->io, accept_loop(impl_.get(), this, listener), asio::detached);
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

// The TLS front is reset first, even when nothing was started. Without a joinable thread the call
// returns, so a second stop, or the destructor after stop, does nothing more. The acceptors are
// released only after the thread has joined.
void CloudDouble::stop() {
  impl_->tls.reset();
  if (!impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
  for (auto& acceptor : impl_->acceptors) acceptor.reset();
}

std::string CloudDouble::relay_url() const { return impl_->url(Listener::Relay); }
std::string CloudDouble::web_url() const { return impl_->url(Listener::Web); }
std::string CloudDouble::control_url() const { return impl_->url(Listener::Control); }
std::string CloudDouble::update_url() const { return impl_->url(Listener::Update); }

// Reads the relay port, so it is meaningful only after start. The callback records the origin the
// front saw for each connection under the front's local port, and erases the entry when it gets an
// empty origin.
Status CloudDouble::start_tls_relay(const TestServerCertificate& certificate) {
  impl_->tls.reset();
  const auto upstream = impl_->ports[static_cast<std::size_t>(Listener::Relay)];
  auto front = TlsFront::start(certificate, upstream, [impl = impl_.get()](std::uint16_t port, const std::string& origin) {
    std::lock_guard lock(impl->mutex);
    if (origin.empty()) {
      impl->fronted.erase(port);
    } else {
      impl->fronted[port] = origin;
    }
  });
  if (!front) return fail(front.error());
  impl_->tls = std::move(*front);
  return {};
}

// Empty when no TLS front is running.
std::string CloudDouble::tls_relay_url(const std::string& host) const {
  return impl_->tls ? "https://" + host + ":" + std::to_string(impl_->tls->port()) : std::string();
}

TlsFront* CloudDouble::tls_relay() const { return impl_->tls.get(); }

void CloudDouble::add_route(Listener listener, std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Route{listener, std::move(method), std::move(path), std::move(handler)});
}

// The random part is drawn before the lock is taken.
std::string CloudDouble::mint_code(json::Json payload) {
  std::string code = "code-" + random_hex(12);
  std::lock_guard lock(impl_->mutex);
  impl_->codes[code] = std::move(payload);
  return code;
}

// A code works once: a second call with it returns nullopt.
std::optional<json::Json> CloudDouble::consume_code(const std::string& code) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->codes.find(code);
  if (it == impl_->codes.end()) return std::nullopt;
  auto payload = std::move(it->second);
  impl_->codes.erase(it);
  return payload;
}

void CloudDouble::register_device(const std::string& thumbprint, DeviceRecord record) {
  std::lock_guard lock(impl_->mutex);
  impl_->devices[thumbprint] = std::move(record);
}

std::optional<DeviceRecord> CloudDouble::device(const std::string& thumbprint) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->devices.find(thumbprint);
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}

// Marks every existing record of the instance inactive, including any under this same thumbprint,
// then writes this thumbprint as the active one.
void CloudDouble::pair_device(const std::string& thumbprint, const std::string& instance_id) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [key, record] : impl_->devices) {
    if (record.instance_id == instance_id) record.active = false;
  }
  impl_->devices[thumbprint] = DeviceRecord{instance_id, true};
}

// Inactive records count as well.
bool CloudDouble::instance_known(const std::string& instance_id) const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, record] : impl_->devices) {
    if (record.instance_id == instance_id) return true;
  }
  return false;
}

void CloudDouble::record_heartbeat(Heartbeat heartbeat) {
  std::lock_guard lock(impl_->mutex);
  impl_->heartbeats.push_back(std::move(heartbeat));
}

std::vector<CloudDouble::Heartbeat> CloudDouble::heartbeats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heartbeats;
}

void CloudDouble::set_token_lifetime(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_lifetime = seconds;
}

std::optional<std::int64_t> CloudDouble::token_lifetime() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_lifetime;
}

// The expiry is now plus the lifetime in milliseconds; for example, 300 seconds expire 300,000 ms
// after issue.
std::string CloudDouble::issue_token(const std::string& thumbprint, const std::string& subject) {
  std::string token = "tok-" + random_hex(16);
  std::lock_guard lock(impl_->mutex);
  const std::int64_t lifetime = impl_->token_lifetime.value_or(300);
  impl_->tokens[token] = TokenRecord{thumbprint, subject, now_ms() + static_cast<std::uint64_t>(lifetime) * 1000};
  return token;
}

std::optional<TokenRecord> CloudDouble::token(const std::string& access_token) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->tokens.find(access_token);
  if (it == impl_->tokens.end()) return std::nullopt;
  return it->second;
}

// A count of 0 is dropped here because take_fault erases a fault only when decrementing brings its
// count to zero.
void CloudDouble::add_fault(Fault fault) {
  if (fault.count == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

std::vector<LoggedRequest> CloudDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

RelayHub& CloudDouble::relay() { return relay_hub_of(*impl_->sockets); }

// Runs the same check as HTTP requests, so it also spends the proof's jti.
ProofVerdict CloudDouble::judge_request(const DoubleRequest& request) { return impl_->judge(request); }

// Unlike handle, which records whether a Bearer token was parsed, the bearer flag here is true for
// any Authorization header.
void CloudDouble::log_request(const DoubleRequest& request, const std::string& target, int status,
                              const std::string& proof) {
  std::lock_guard lock(impl_->mutex);
  impl_->log.push_back(LoggedRequest{listener_name(request.listener), request.method, target, status, proof,
                                     request.header("authorization").has_value(), now_ms()});
}

void CloudDouble::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace korvanel::doubles
