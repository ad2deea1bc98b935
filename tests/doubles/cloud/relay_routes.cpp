// The relay sockets of the cloud double (see relay_routes.hpp). Every socket
// runs on the double's one io thread; the hub's public calls come from test
// threads and reach the sockets by posting to it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/clock.hpp"
#include "doubles/cloud/proof_check.hpp"
#include "doubles/cloud/relay_sockets.hpp"

namespace korvanel::doubles {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The remainder of the path after either prefix is taken whole as the instance id, slashes
// included; serve answers 404 when nothing follows the prefix.
constexpr std::string_view kHostPrefix = "/ws/host/";
constexpr std::string_view kClientPrefix = "/ws/client/";
// A stalled or silent socket is held at most this long.
constexpr std::chrono::seconds kHoldLimit{120};
// The host frames kept for GET /control/relay/hosts/{id}/frames: the most
// recent ones of each instance, within both limits (a terminal printing
// for minutes would otherwise hold all of its output here).
constexpr std::size_t kRecordedFrames = 8192;
// 32 MiB. record_frame drops the oldest frames past either cap but always keeps the newest one,
// even when that frame alone exceeds this byte cap.
constexpr std::size_t kRecordedBytes = 32u << 20;

// One open socket and its writer: one write in flight, the rest queued.
struct Peer : std::enable_shared_from_this<Peer> {
  // The wake timer shares the websocket's executor, so send, reset and writer all run on the io
  // thread that owns the socket.
  Peer(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {
    // Relayed frames are small and answer each other; Nagle would hold
    // each behind the peer's delayed acknowledgement.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  websocket::stream<beast::tcp_stream> ws;
  // Used only as a signal: writer parks it at time_point::max, and cancel() ends that wait early
  // so the writer looks at the outbox again.
  asio::steady_timer wake;
  std::deque<std::string> outbox;
  // closed stops the writer and the read loops; silent stops both reading and writing but leaves
  // the socket open.
  bool closed = false;
  bool silent = false;
  std::string instance_id;
  std::string client_id;
  // For a host, the per-instance count from connections_ at the time of its upgrade; clients leave
  // it 0.
  std::uint64_t connection = 0;

  // Drops the text once the peer is closed or silent. Otherwise it queues in order and cancels the
  // wait so the writer wakes. It must run on the io thread, so test threads reach it through
  // asio::post.
  void send(std::string text) {
    if (closed || silent) return;
    outbox.push_back(std::move(text));
    wake.cancel();
  }

  // A zero linger makes close() send a TCP reset instead of an orderly FIN. closed is set first so
  // the writer, woken by the cancel, leaves its loop.
  void reset() {
    closed = true;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    wake.cancel();
  }

  // The only coroutine that writes to the socket, so at most one async_write is in flight. self
  // keeps the Peer alive while it waits. A cancelled wait just reruns the loop test. A write error
  // ends the writer and leaves any rest of the outbox unsent.
  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!closed && !silent) {
      if (outbox.empty()) {
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(kTuple);
        continue;
      }
      std::string text = std::move(outbox.front());
      outbox.pop_front();
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      if (ec) break;
    }
  }
};

std::string dump(const json::Json& value) { return json::dump_compact(value); }

// The end of the JSON object that starts at text[at] ('{'), strings and
// their escapes skipped; npos when it does not end.
std::size_t object_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A ']' closing the outermost level means the brackets do not match an object, so npos.
      if (--depth == 0) return c == '}' ? i + 1 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// A fast path that reads only the exact byte layout the host emits for relayed client traffic. For
// {"clientId":"client-3","envelope":{"ch":"x"},"relay":"msg"} it yields client_id client-3 and
// envelope {"ch":"x"}. Any other key order or whitespace gives nullopt, and from_host then parses
// in full. Both views point into text.
std::optional<ClientMessage> client_message(std::string_view text) {
  constexpr std::string_view kHead = R"({"clientId":")";
  constexpr std::string_view kMiddle = R"(","envelope":)";
  constexpr std::string_view kTail = R"(,"relay":"msg"})";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
  // Stops at the first quote or backslash; an id with any escape is refused here rather than
  // unescaped.
  const std::size_t id_end = text.find_first_of("\\\"", kHead.size());
  if (id_end == std::string_view::npos || text[id_end] != '"') return std::nullopt;
  // Checks that the separator follows the id's closing quote, without reading past the end when
  // text is short.
  if (text.substr(id_end).substr(0, kMiddle.size()) != kMiddle) return std::nullopt;
  const std::size_t start = id_end + kMiddle.size();
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  const std::size_t end = object_end(text, start);
  // The envelope object must end exactly where the fixed tail starts, so nothing can sit between
  // them.
  if (end != text.size() - kTail.size()) return std::nullopt;
  return ClientMessage{text.substr(kHead.size(), id_end - kHead.size()), text.substr(start, end - start)};
}

// mutex_ guards the maps and deques shared with test threads. Peer fields are touched only on the
// io thread, which is why each public call that acts on a socket copies its shared_ptr under the
// lock and posts the work.
class RelaySockets : public RelayHub {
 public:
  // Set by serve_relay_socket from the first stream it serves. A host only enters hosts_ after
  // that, so close_host and send_to_host, which need a registered host, find it set.
  asio::io_context* io = nullptr;

  // A fault with count 0 would never be served, so it is not queued. Faults are used in order, one
  // per connection attempt.
  void add_host_fault(HostFault fault) override {
    if (fault.count == 0) return;
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
  }

  // The reset is posted so only the io thread touches the Peer. Nothing happens for an unknown
  // instance.
  void drop_host(const std::string& instance_id) override {
    std::shared_ptr<Peer> host;
    {
      std::lock_guard lock(mutex_);
      const auto it = hosts_.find(instance_id);
      if (it != hosts_.end()) host = it->second;
    }
    if (host && io) asio::post(*io, [host] { host->reset(); });
  }

  // Returns true when a host was registered at the time of the call, even if it has closed by the
  // time the post runs. With code 0 the close frame carries no code or reason.
  bool close_host(const std::string& instance_id, std::uint16_t code, const std::string& reason) override {
    std::shared_ptr<Peer> host;
    {
      std::lock_guard lock(mutex_);
      const auto it = hosts_.find(instance_id);
      if (it == hosts_.end()) return false;
      host = it->second;
    }
    asio::post(*io, [host, code, reason] {
      if (host->closed) return;
      websocket::close_reason why;
      if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      host->ws.async_close(why, [host](beast::error_code) {});
    });
    return true;
  }

  // The text is copied into the posted lambda and queued on the io thread. true only means a host
  // was registered, not that the frame was written.
  bool send_to_host(const std::string& instance_id, const std::string& text) override {
    std::shared_ptr<Peer> host;
    {
      std::lock_guard lock(mutex_);
      const auto it = hosts_.find(instance_id);
      if (it == hosts_.end()) return false;
      host = it->second;
    }
    asio::post(*io, [host, text] { host->send(text); });
    return true;
  }

  bool host_online(const std::string& instance_id) const override {
    std::lock_guard lock(mutex_);
    return hosts_.contains(instance_id);
  }

  // Counts successful upgrades only; host_attempts also counts refused, stalled and reset
  // attempts.
  std::uint64_t host_connections(const std::string& instance_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(instance_id);
    return it == connections_.end() ? 0 : it->second;
  }

  std::uint64_t host_attempts(const std::string& instance_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = attempts_.find(instance_id);
    return it == attempts_.end() ? 0 : it->second;
  }

  // Copies the raw frames under the lock and parses them outside it. A frame that is not JSON
  // comes back as a JSON string holding its text.
  std::vector<HostFrame> host_frames(const std::string& instance_id) const override {
    std::vector<RecordedFrame> recorded;
    {
      std::lock_guard lock(mutex_);
      const auto it = frames_.find(instance_id);
      if (it != frames_.end()) recorded.assign(it->second.frames.begin(), it->second.frames.end());
    }
    std::vector<HostFrame> out;
    out.reserve(recorded.size());
    for (const auto& r : recorded) {
      auto parsed = json::parse_json(r.text, json::Duplicates::LastWins);
      out.push_back(HostFrame{r.connection, parsed ? std::move(*parsed) : json::Json(r.text)});
    }
    return out;
  }

  std::vector<ChallengeAnswer> challenge_answers() const override {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  void add_client_fault(ClientFault fault) override {
    if (fault.count == 0) return;
    std::lock_guard lock(mutex_);
    client_faults_.push_back(std::move(fault));
  }

  // clients_[instance_id] leaves an empty entry for an unknown id, which open_clients reports as
  // 0.
  void drop_clients(const std::string& instance_id) override {
    std::vector<std::shared_ptr<Peer>> clients;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, client] : clients_[instance_id]) clients.push_back(client);
    }
    if (!io) return;
    for (const auto& client : clients) asio::post(*io, [client] { client->reset(); });
  }

  std::uint64_t client_attempts(const std::string& instance_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = client_attempts_.find(instance_id);
    return it == client_attempts_.end() ? 0 : it->second;
  }

  std::size_t open_clients(const std::string& instance_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(instance_id);
    return it == clients_.end() ? 0 : it->second.size();
  }

  // Holds only frames that parsed as objects with a "ch" key, in arrival order across all of the
  // instance's clients.
  std::vector<json::Json> client_frames(const std::string& instance_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = client_frames_.find(instance_id);
    return it == client_frames_.end() ? std::vector<json::Json>{} : it->second;
  }

  // Hosts have no client id, so that field is left empty.
  std::vector<HeldSocket> held_hosts() const override {
    std::lock_guard lock(mutex_);
    std::vector<HeldSocket> out;
    for (const auto& [id, host] : hosts_) out.push_back({id, {}, host->connection});
    return out;
  }

  std::vector<HeldSocket> held_clients() const override {
    std::lock_guard lock(mutex_);
    std::vector<HeldSocket> out;
    for (const auto& [id, clients] : clients_) {
      for (const auto& [client_id, client] : clients) out.push_back({id, client_id, 0});
    }
    return out;
  }

  // Every instance that ever tried a host or client socket, sorted and without duplicates.
  std::vector<std::string> instances() const override {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, n] : attempts_) ids.insert(id);
    for (const auto& [id, n] : client_attempts_) ids.insert(id);
    return {ids.begin(), ids.end()};
  }

  asio::awaitable<void> serve(CloudDouble& cloud, beast::tcp_stream stream,
                              http::request<http::string_body> message, DoubleRequest request);

 private:
  // Returns a copy of the front fault and uses up one of its count. A fault with count 3 is served
  // to the next three client attempts, then removed.
  std::optional<ClientFault> take_client_fault() {
    std::lock_guard lock(mutex_);
    if (client_faults_.empty()) return std::nullopt;
    ClientFault fault = client_faults_.front();
    if (--client_faults_.front().count == 0) client_faults_.pop_front();
    return fault;
  }

  std::optional<HostFault> take_fault() {
    std::lock_guard lock(mutex_);
    if (faults_.empty()) return std::nullopt;
    HostFault fault = faults_.front();
    if (--faults_.front().count == 0) faults_.pop_front();
    return fault;
  }

  asio::awaitable<void> serve_host(CloudDouble& cloud, beast::tcp_stream stream,
                                   http::request<http::string_body> message, DoubleRequest request,
                                   std::string instance_id);
  asio::awaitable<void> serve_client(CloudDouble& cloud, beast::tcp_stream stream,
                                     http::request<http::string_body> message, DoubleRequest request,
                                     std::string instance_id);
  void from_host(CloudDouble& cloud, Peer& host, const std::string& path, const std::string& text);
  void record_frame(const Peer& host, const std::string& text);
  // Null when the instance has no clients or that client has left.
  std::shared_ptr<Peer> client_of(const std::string& instance_id, const std::string& client_id);
  void to_clients(const std::string& instance_id, const std::string& text);

  // Guards every member below; no Peer field is under it.
  mutable std::mutex mutex_;
  std::deque<HostFault> faults_;
  std::deque<ClientFault> client_faults_;
  std::map<std::string, std::uint64_t> client_attempts_;
  std::map<std::string, std::vector<json::Json>> client_frames_;
  // At most one host per instance; a newer upgrade replaces and resets the older one.
  std::map<std::string, std::shared_ptr<Peer>> hosts_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Peer>>> clients_;
  // Never decremented, so each host connection of an instance gets the next number.
  std::map<std::string, std::uint64_t> connections_;
  std::map<std::string, std::uint64_t> attempts_;
  // Host frames as they came, parsed only when asked for.
  struct RecordedFrame {
    // Tells apart which host connection sent a frame when the host reconnects.
    std::uint64_t connection = 0;
    std::string text;
  };
  struct RecordedFrames {
    std::deque<RecordedFrame> frames;
    std::size_t bytes = 0;
  };
  std::map<std::string, RecordedFrames> frames_;
  // Only the latest challenge per instance, and it stays after being answered.
  std::map<std::string, std::string> pending_challenges_;  // instance → challenge id
  std::vector<ChallengeAnswer> answers_;
  // Shared across instances, so client ids are unique in the whole double: client-1, client-2, and
  // so on.
  std::uint64_t next_client_ = 0;
};

namespace {

// Echoes the request's HTTP version and sets keep_alive false, so the connection ends after this
// one answer.
asio::awaitable<void> answer_status(beast::tcp_stream& stream, unsigned version, int status, std::string body) {
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
}

// The tcp_stream deadline makes the read fail after kHoldLimit; anything the peer sends is read
// and discarded.
asio::awaitable<void> hold(beast::tcp_stream& stream) {
  // Returns when the peer gives up (closes) or the limit passes.
  stream.expires_after(kHoldLimit);
  std::array<char, 512> scratch{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) co_return;
  }
}

// The faults that answer before any upgrade: a refusal with its status, or
// a stall (TCP accepted, nothing ever answered). True when one was served.
asio::awaitable<bool> answered_before_upgrade(CloudDouble& cloud, beast::tcp_stream& stream,
                                              const http::request<http::string_body>& message,
                                              const DoubleRequest& request, bool refuse, bool stall, int status) {
  // Refusal is logged with the fault's status; a stall is logged with status 0 since nothing is
  // ever answered.
  const std::string target(message.target());
  if (refuse) {
    cloud.log_request(request, target, status, "not judged");
    co_await answer_status(stream, message.version(), status, R"({"error":"unavailable"})");
    co_return true;
  }
  if (stall) {
    cloud.log_request(request, target, 0, "not judged");
    co_await hold(stream);
    co_return true;
  }
  co_return false;
}

}  // namespace

// For path /ws/host/abc this calls serve_host with instance id abc; a path that is only a prefix,
// or any other path, gets 404.
asio::awaitable<void> RelaySockets::serve(CloudDouble& cloud, beast::tcp_stream stream,
                                          http::request<http::string_body> message, DoubleRequest request) {
  const std::string path = request.path;
  if (path.starts_with(kHostPrefix) && path.size() > kHostPrefix.size()) {
    co_await serve_host(cloud, std::move(stream), std::move(message), std::move(request),
                        path.substr(kHostPrefix.size()));
  } else if (path.starts_with(kClientPrefix) && path.size() > kClientPrefix.size()) {
    co_await serve_client(cloud, std::move(stream), std::move(message), std::move(request),
                          path.substr(kClientPrefix.size()));
  } else {
    co_await answer_status(stream, message.version(), 404, R"({"error":"not_found"})");
  }
}

asio::awaitable<void> RelaySockets::serve_host(CloudDouble& cloud, beast::tcp_stream stream,
                                               http::request<http::string_body> message, DoubleRequest request,
                                               std::string instance_id) {
  // Counted before any fault is taken, so refused and stalled attempts show in host_attempts.
  const std::string target(message.target());
  {
    std::lock_guard lock(mutex_);
    ++attempts_[instance_id];
  }
  // One fault is consumed per attempt, whatever its kind.
  const auto fault = take_fault();
  using Kind = HostFault::Kind;
  if (fault && co_await answered_before_upgrade(cloud, stream, message, request, fault->kind == Kind::Refuse,
                                                fault->kind == Kind::Stall, fault->status)) {
    co_return;
  }
  // An immediate reset happens before the upgrade: a throwaway Peer wraps the stream only to reuse
  // reset().
  if (fault && fault->kind == Kind::Reset && fault->after_ms == 0) {
    cloud.log_request(request, target, 0, "not judged");
    Peer peer(std::move(stream));
    peer.reset();
    co_return;
  }

  // The upgrade is the host's: a bearer issued to a key of this instance and
  // a fresh proof of that key for this URL.
  const ProofVerdict verdict = cloud.judge_request(request);
  // An accepted proof without a bearer is still refused.
  bool allowed = verdict.accepted && verdict.bearer.has_value();
  if (allowed) {
    const auto token = cloud.token(*verdict.bearer);
    const auto device = cloud.device(verdict.thumbprint);
    // The bearer's token must not have expired, and the device found by the proof's thumbprint
    // must be active and belong to this instance id.
    allowed = token && token->expires_at_ms > now_ms() && device && device->active &&
              device->instance_id == instance_id;
  }
  cloud.log_request(request, target, allowed ? 101 : 401, verdict.reason);
  if (!allowed) {
    co_await answer_status(stream, message.version(), 401, R"({"error":"unauthorized"})");
    co_return;
  }

  // Shared because the writer coroutine, fault timers and posted lambdas each keep their own
  // reference.
  auto host = std::make_shared<Peer>(std::move(stream));
  host->instance_id = instance_id;
  // Clears the deadline left from the HTTP phase, which would otherwise cut off this long-lived
  // socket.
  beast::get_lowest_layer(host->ws).expires_never();
  host->ws.read_message_max(32u << 20);
  // Accepts with the request already read, so the handshake is not read a second time.
  auto [aec] = co_await host->ws.async_accept(message, kTuple);
  if (aec) co_return;
  std::shared_ptr<Peer> replaced;
  {
    std::lock_guard lock(mutex_);
    // The number is only assigned once the upgrade succeeds. The previous host is reset outside
    // the lock, and its loop will find it is no longer current.
    host->connection = ++connections_[instance_id];
    auto& slot = hosts_[instance_id];
    replaced = slot;
    slot = host;
  }
  if (replaced) replaced->reset();
  asio::co_spawn(host->ws.get_executor(), [host] { return host->writer(); }, asio::detached);
  // Sent on every upgrade, a replacing one included, so clients may see online twice in a row.
  to_clients(instance_id, dump({{"relay", "host_status"}, {"online", true}}));

  // Stored before the challenge is sent, so a fast reauth_response finds it in
  // pending_challenges_.
  if (fault && fault->kind == Kind::Challenge) {
    {
      std::lock_guard lock(mutex_);
      pending_challenges_[instance_id] = fault->challenge_id;
    }
    host->send(dump({{"relay", "reauth_challenge"}, {"challengeId", fault->challenge_id}}));
  }
  // Three frames the host must survive: text that is not JSON, an unknown relay type, and a JSON
  // array.
  if (fault && fault->kind == Kind::Garbage) {
    host->send("this is not JSON {");
    host->send(dump({{"relay", "no_such_message"}}));
    host->send(dump(json::Json::array({1, 2, 3})));
  }
  // Delayed faults. A Reset with after_ms 0 returned earlier, so here Reset always comes later.
  // The lambda holds timer so it stays alive until it fires.
  if (fault && (fault->kind == Kind::Close || fault->kind == Kind::Reset || fault->kind == Kind::Silence)) {
    auto timer = std::make_shared<asio::steady_timer>(host->ws.get_executor(),
                                                      std::chrono::milliseconds(fault->after_ms));
    timer->async_wait([timer, host, fault = *fault](beast::error_code ec) {
      // ec is set when the timer is cancelled; a host already closed needs nothing more.
      if (ec || host->closed) return;
      if (fault.kind == Kind::Reset) {
        host->reset();
      } else if (fault.kind == Kind::Silence) {
        // Nothing more read (so no pong) and nothing more sent: a half-open
        // socket as the host sees it.
        host->silent = true;
        // Cancels the pending read so the read loop wakes and, seeing silent, stops reading.
        beast::get_lowest_layer(host->ws).socket().cancel();
      } else {
        host->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(fault.close_code), fault.close_reason),
                             [host](beast::error_code) {});
      }
    });
  }

  // Binary frames are read and ignored; only text frames are recorded and routed.
  beast::flat_buffer buffer;
  while (!host->closed && !host->silent) {
    buffer.clear();
    auto [ec, n] = co_await host->ws.async_read(buffer, kTuple);
    if (ec || host->silent) break;
    if (host->ws.got_text()) from_host(cloud, *host, request.path, beast::buffers_to_string(buffer.data()));
  }
  // Keeps the socket open without reading for kHoldLimit, so the host sees a half-open peer until
  // its own liveness checks give up.
  if (host->silent) {
    asio::steady_timer held(host->ws.get_executor(), kHoldLimit);
    co_await held.async_wait(kTuple);
  }
  // Ends the writer, which may still be parked on wake.
  host->closed = true;
  host->wake.cancel();
  bool was_current = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = hosts_.find(instance_id);
    // A replaced host must not remove its successor, so only the current host is erased, and only
    // then do clients hear online false.
    if (it != hosts_.end() && it->second == host) {
      hosts_.erase(it);
      was_current = true;
    }
  }
  if (was_current) to_clients(instance_id, dump({{"relay", "host_status"}, {"online", false}}));
}

// With kRecordedFrames at 8192, the 8193rd frame drops the oldest. The size() > 1 test keeps the
// frame just added even when it alone passes the byte cap.
void RelaySockets::record_frame(const Peer& host, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto& recorded = frames_[host.instance_id];
  recorded.frames.push_back(RecordedFrame{host.connection, text});
  recorded.bytes += text.size();
  while (recorded.frames.size() > kRecordedFrames || (recorded.bytes > kRecordedBytes && recorded.frames.size() > 1)) {
    recorded.bytes -= recorded.frames.front().text.size();
    recorded.frames.pop_front();
  }
}

std::shared_ptr<Peer> RelaySockets::client_of(const std::string& instance_id, const std::string& client_id) {
  std::lock_guard lock(mutex_);
  const auto instance = clients_.find(instance_id);
  if (instance == clients_.end()) return nullptr;
  const auto it = instance->second.find(client_id);
  return it == instance->second.end() ? nullptr : it->second;
}

// Every text frame is recorded first. Client traffic goes the fast path; other frames are parsed,
// and a "ch" key wins over "relay". Anything unrecognised is kept only in the record.
void RelaySockets::from_host(CloudDouble& cloud, Peer& host, const std::string& path, const std::string& text) {
  record_frame(host, text);
  // Most frames are a client's (terminal output above all): routed on the
  // client id alone.
  if (const auto message = client_message(text)) {
    // A frame for a client that has left is dropped without notice.
    if (auto client = client_of(host.instance_id, std::string(message->client_id))) {
      client->send(std::string(message->envelope));
    }
    return;
  }
  auto parsed = json::parse_json(text, json::Duplicates::LastWins);
  if (!parsed || !parsed->is_object()) return;
  const json::Json& frame = *parsed;
  const auto ch = frame.find("ch");
  if (ch != frame.end() && ch->is_string()) {
    if (*ch == "heartbeat") {
      cloud.record_heartbeat({host.instance_id, frame.value("payload", json::Json())});
    } else if (*ch == "proxy") {
      // Proxy frames go to every client of the instance, unchanged.
      to_clients(host.instance_id, text);
    }
    return;
  }
  const std::string relay = frame.value("relay", std::string());
  if (relay == "msg") {
    // The slow path for messages not in the exact fast layout; the envelope is re-serialised
    // before sending.
    if (auto client = client_of(host.instance_id, frame.value("clientId", std::string()))) {
      client->send(dump(frame.value("envelope", json::Json())));
    }
  } else if (relay == "reauth_response") {
    ChallengeAnswer answer;
    answer.challenge_id = frame.value("challengeId", std::string());
    std::string expected;
    {
      std::lock_guard lock(mutex_);
      // The pending challenge is not cleared, so a repeated answer is judged against the same id.
      expected = pending_challenges_[host.instance_id];
    }
    // The proof must sign GET and the relay URL of this host's upgrade path. It carries no bearer,
    // so no ath, and is judged at the current time in seconds. It is checked even when the
    // challenge id differs, but that mismatch is reported first.
    const auto checked = check_proof(frame.value("proof", std::string()), "GET", cloud.relay_url() + path,
                                     std::nullopt, now_ms() / 1000);
    if (answer.challenge_id != expected) {
      answer.reason = "unknown challenge";
    } else if (!checked) {
      answer.reason = checked.error();
    } else {
      answer.accepted = true;
      answer.reason = "accepted";
    }
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
}

// Called only on the io thread, so send is called directly. The client list is copied under the
// lock and sent to outside it.
void RelaySockets::to_clients(const std::string& instance_id, const std::string& text) {
  std::vector<std::shared_ptr<Peer>> clients;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, client] : clients_[instance_id]) clients.push_back(client);
  }
  for (const auto& client : clients) client->send(text);
}

asio::awaitable<void> RelaySockets::serve_client(CloudDouble& cloud, beast::tcp_stream stream,
                                                 http::request<http::string_body> message, DoubleRequest request,
                                                 std::string instance_id) {
  const std::string target(message.target());
  {
    std::lock_guard lock(mutex_);
    // Counted before faults, as for hosts.
    ++client_attempts_[instance_id];
  }
  const auto fault = take_client_fault();
  using Kind = ClientFault::Kind;
  if (fault && co_await answered_before_upgrade(cloud, stream, message, request, fault->kind == Kind::Refuse,
                                                fault->kind == Kind::Stall, fault->status)) {
    co_return;
  }
  // A request with this header skips proof checks entirely, so tests can open clients without
  // keys.
  const bool test_client = request.header("x-double-test-client").has_value();
  const ProofVerdict verdict = test_client ? ProofVerdict{} : cloud.judge_request(request);
  // A client needs an accepted proof whose bearer names a token the double knows. There is no
  // expiry, device or instance check, unlike serve_host.
  const bool allowed = test_client || (verdict.accepted && verdict.bearer && cloud.token(*verdict.bearer));
  cloud.log_request(request, target, allowed ? 101 : 401, test_client ? "test client" : verdict.reason);
  if (!allowed) {
    co_await answer_status(stream, message.version(), 401, R"({"error":"unauthorized"})");
    co_return;
  }
  auto client = std::make_shared<Peer>(std::move(stream));
  client->instance_id = instance_id;
  beast::get_lowest_layer(client->ws).expires_never();
  client->ws.read_message_max(32u << 20);
  auto [aec] = co_await client->ws.async_accept(message, kTuple);
  if (aec) co_return;
  bool online = false;
  {
    std::lock_guard lock(mutex_);
    // Ids and registration happen under one lock, so a host frame can reach the client as soon as
    // its id is known.
    client->client_id = "client-" + std::to_string(++next_client_);
    clients_[instance_id][client->client_id] = client;
    // A snapshot for the welcome; later changes arrive as host_status frames.
    online = hosts_.contains(instance_id);
  }
  asio::co_spawn(client->ws.get_executor(), [client] { return client->writer(); }, asio::detached);
  // Queued before anything else, so welcome is always the client's first frame.
  client->send(dump({{"relay", "welcome"}, {"hostOnline", online}, {"clientId", client->client_id}}));
  // Refuse and Stall always return above, so the faults here act only after the upgrade. Any other
  // kind arms the timer but does nothing when it fires.
  if (fault) {
    auto timer = std::make_shared<asio::steady_timer>(client->ws.get_executor(),
                                                      std::chrono::milliseconds(fault->after_ms));
    timer->async_wait([timer, client, fault = *fault](beast::error_code ec) {
      if (ec || client->closed) return;
      if (fault.kind == Kind::Reset) {
        client->reset();
      } else if (fault.kind == Kind::Text) {
        client->send(fault.text);
      } else if (fault.kind == Kind::Silence) {
        // No more reads (so no pongs) and no more writes: a half-open
        // socket as the client sees it.
        client->silent = true;
        beast::get_lowest_layer(client->ws).socket().cancel();
      } else if (fault.kind == Kind::Close) {
        websocket::close_reason reason;
        // Code 0 closes with no code or reason.
        if (fault.close_code != 0) {
          reason = websocket::close_reason(static_cast<websocket::close_code>(fault.close_code), fault.close_reason);
        }
        client->ws.async_close(reason, [client](beast::error_code) {});
      }
    });
  }

  beast::flat_buffer buffer;
  // closed is not tested here: a reset closes the socket, so the pending read fails and the loop
  // ends.
  while (!client->silent) {
    buffer.clear();
    auto [ec, n] = co_await client->ws.async_read(buffer, kTuple);
    if (ec || client->silent) break;
    if (!client->ws.got_text()) continue;
    auto frame = json::parse_json(beast::buffers_to_string(buffer.data()), json::Duplicates::LastWins);
    // Non-objects and objects without "ch" are dropped, neither recorded nor forwarded.
    if (!frame || !frame->is_object() || !frame->contains("ch")) continue;
    {
      std::lock_guard lock(mutex_);
      // Recorded and then wrapped as a relay msg with this client's id; with no host online,
      // send_to_host returns false and the frame goes nowhere.
      client_frames_[instance_id].push_back(*frame);
    }
    (void)send_to_host(instance_id, dump({{"relay", "msg"}, {"clientId", client->client_id}, {"envelope", *frame}}));
  }
  // As for hosts: the socket stays open without reads or writes for kHoldLimit.
  if (client->silent) {
    asio::steady_timer held(client->ws.get_executor(), kHoldLimit);
    co_await held.async_wait(kTuple);
  }
  // closed and the wake cancel stop the writer before the client is removed; the host is then told
  // which client left, if a host is online.
  client->closed = true;
  client->wake.cancel();
  {
    std::lock_guard lock(mutex_);
    clients_[instance_id].erase(client->client_id);
  }
  (void)send_to_host(instance_id, dump({{"relay", "client_left"}, {"clientId", client->client_id}}));
}

std::shared_ptr<RelaySockets> new_relay_sockets() { return std::make_shared<RelaySockets>(); }

// Lets callers hold the hub interface while RelaySockets stays internal to this file.
RelayHub& relay_hub_of(RelaySockets& sockets) { return sockets; }

asio::awaitable<void> serve_relay_socket(CloudDouble& cloud, std::shared_ptr<RelaySockets> sockets,
                                         beast::tcp_stream stream, http::request<http::string_body> message,
                                         DoubleRequest request) {
  // Takes the io_context from the first stream served, so later posts from test threads run on the
  // same thread as the sockets.
  if (!sockets->io) sockets->io = &static_cast<asio::io_context&>(stream.get_executor().context());
  co_await sockets->serve(cloud, std::move(stream), std::move(message), std::move(request));
}

}  // namespace korvanel::doubles
