// The relay client session (see session.hpp): the task, the connection and
// the translation of incoming frames into page events and invoke replies.
#include "relay_client/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <list>

#include "app/app_state.hpp"
#include "base/guarded.hpp"
#include "base/random.hpp"
#include "cloud/cloud_http.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/relay_metrics.hpp"
#include "controller/identity.hpp"
#include "relay/frame.hpp"
#include "relay/socket.hpp"

namespace korvanel::relay_client {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using relay::kUseNothrow;

// An incoming message over 16 MiB (16 << 20 bytes) fails the read, which ends the connection with
// a socket_error reason.
constexpr std::size_t kMaxMessageBytes = 16u << 20;

// Timing shared by every session; relay_client_seconds scales each wait and limit in this file by
// its second length, so changing it stretches or shrinks them all at once.
Guarded<RelayClientTiming> g_timing;

// kSendFailed takes the reason as its single argument; fmt::runtime is needed because the format
// string is a named constant, not checked at compile time.
std::string send_failed(std::string_view why) { return fmt::format(fmt::runtime(kSendFailed), why); }

// Coroutines on the strand waiting for something any other coroutine there
// may change; each waits on a timer of its own, so waking one never
// disturbs another.
class Waiters {
 public:
  // Cancelling each listed timer wakes every current waiter at once; a coroutine that starts
  // waiting after this call is not woken.
  void notify_all() {
    for (auto* timer : timers_) timer->cancel();
  }
  // Returns when notified or at the deadline; the caller re-checks.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    // The timer lives in this coroutine frame; its address is listed so notify_all can cancel it.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    const auto it = timers_.insert(timers_.end(), &timer);
    // Unlists the timer on every exit, including destruction of a suspended frame, so timers_
    // never holds a dangling pointer.
    struct Unlist {
      std::list<asio::steady_timer*>& timers;
      std::list<asio::steady_timer*>::iterator it;
      ~Unlist() { timers.erase(it); }
    } unlist{timers_, it};
    // The error is not inspected: a cancel and a deadline both just return, and the caller
    // re-checks its condition.
    co_await timer.async_wait(kUseNothrow);
  }

 private:
  std::list<asio::steady_timer*> timers_;
};

// One outstanding invoke: whoever settles it stores reply first and then cancels timer, which
// wakes invoke_here so it finds the reply.
struct PendingInvoke {
  explicit PendingInvoke(asio::any_io_executor strand) : timer(strand) {}
  asio::steady_timer timer;
  std::optional<Result<json::Json>> reply;
};

// What a connection offers the session: sending a frame and stopping.
class ClientWriter {
 public:
  virtual ~ClientWriter() = default;
  virtual asio::awaitable<Status> send(std::string text) = 0;
  // Ends the connection; no reason means the session was shut down.
  virtual void stop(std::optional<std::string> reason) = 0;
};

}  // namespace

}  // namespace korvanel::relay_client

namespace korvanel::cloud {

// State touched only from the session's strand: pending invokes keyed by ref, the live writer, and
// the two wait lists.
struct RelayClientSession::OnStrand {
  std::map<std::uint64_t, std::shared_ptr<relay_client::PendingInvoke>> pending;
  // The writer slot: set while a socket is open and usable.
  std::shared_ptr<relay_client::ClientWriter> writer;
  relay_client::Waiters connected_changed;
  relay_client::Waiters shutdown_raised;
  // Closes the socket being opened, so a close need not wait out its limits.
  std::function<void()> abort_open;
};

// event_prefix joins kEventPrefix, the session id and a dash, so each emitted event name is
// specific to this session, e.g. the prefix followed by connected.
RelayClientSession::RelayClientSession(Runtime& runtime_, std::shared_ptr<app::AppState> state_,
                                       std::string session_id_, std::string instance_id_)
    : runtime(runtime_),
      session_id(std::move(session_id_)),
      instance_id(std::move(instance_id_)),
      event_prefix(std::string(relay_client::kEventPrefix) + session_id + "-"),
      state(state_),
      strand(asio::make_strand(runtime_.io())),
      on_strand(std::make_unique<OnStrand>()) {}

RelayClientSession::~RelayClientSession() = default;

}  // namespace korvanel::cloud

namespace korvanel::relay_client {

namespace {

using Session = cloud::RelayClientSession;

std::chrono::milliseconds seconds_of(std::uint64_t n) { return relay_client_seconds(n); }

// Events are dropped silently once the app state is gone; the payload goes out as compact JSON
// text.
void emit(Session& session, std::string_view suffix, const json::Json& payload) {
  auto state = session.state.lock();
  if (!state) return;
  state->emit(session.event_prefix + std::string(suffix), json::dump_compact(payload));
}

// Every change wakes the connected_changed waiters so wait_connected_here re-checks.
void set_connected(Session& session, bool connected) {
  session.connected = connected;
  session.on_strand->connected_changed.notify_all();
}

// Loops because a wake can come from a disconnect or a stray cancel. The check order makes
// connected win over shutdown and shutdown over the deadline, e.g. a session found connected after
// the deadline still succeeds.
asio::awaitable<Status> wait_connected_here(SessionPtr session, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (session->connected) co_return Status{};
    if (session->shutdown) co_return fail(std::string(kWaitAborted));
    if (Clock::now() >= deadline) co_return fail(std::string(kNotConnected));
    co_await session->on_strand->connected_changed.wait_until(deadline);
  }
}

// With a limit, the send first waits for a connection and fails if none comes. Without one (the
// queued form), a missing writer makes the send succeed and the frame is dropped.
asio::awaitable<Status> send_here(SessionPtr session, std::string text, std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    auto up = co_await wait_connected_here(session, *limit);
    if (!up) co_return up;
  }
  // Copying the pointer keeps the connection alive through the write even if a disconnect empties
  // the slot meanwhile.
  const auto writer = session->on_strand->writer;
  if (!writer) {
    if (!limit) co_return Status{};
    co_return fail(std::string(kSenderUnavailable));
  }
  co_return co_await writer->send(std::move(text));
}

// Erasing before storing the reply means a second reply with the same ref finds nothing and is
// ignored.
void deliver_reply(Session& session, std::uint64_t ref, Result<json::Json> reply) {
  auto& pending = session.on_strand->pending;
  const auto it = pending.find(ref);
  if (it == pending.end()) return;  // timed out already, or from an earlier connection
  auto slot = it->second;
  pending.erase(it);
  slot->reply = std::move(reply);
  slot->timer.cancel();
}

// Only non-negative integers count; -1, 1.5 or "7" give no value.
std::optional<std::uint64_t> unsigned_member(const json::Json& frame, std::string_view key) {
  const auto it = frame.find(key);
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// One parsed text message from the relay.
void handle_frame(Session& session, const json::Json& frame) {
  if (!frame.is_object()) return;
  // Relay control messages carry a relay string; only welcome and host_status become events, and
  // any other relay message is ignored.
  if (const auto relay = frame.find("relay"); relay != frame.end() && relay->is_string()) {
    // A missing or non-boolean flag reads as false.
    const auto flag = [&](std::string_view key) {
      const auto it = frame.find(key);
      return it != frame.end() && it->is_boolean() && it->get<bool>();
    };
    if (*relay == "welcome") {
      emit(session, "welcome", json::Json{{"hostOnline", flag("hostOnline")}});
    } else if (*relay == "host_status") {
      emit(session, "host-status", json::Json{{"online", flag("online")}});
    }
    return;
  }
  const auto payload = frame.find("payload");
  if (payload == frame.end()) return;
  const std::string ch = relay::text_member(frame, "ch");
  const std::string type = relay::text_member(frame, "type");
  std::optional<std::uint64_t> ref;
  // A present ref alone decides, even when it is unusable: {ref: "x", seq: 5} gives no ref. seq is
  // used only when ref is absent.
  if (frame.contains("ref")) {
    ref = unsigned_member(frame, "ref");
  } else {
    ref = unsigned_member(frame, "seq");
  }
  // On the proxy channel, results and errors settle a pending invoke by ref and events are emitted
  // under the name they carry; other types are dropped.
  if (ch == relay::kProxyChannel) {
    if (type == "result") {
      if (ref) deliver_reply(session, *ref, *payload);
    } else if (type == "error") {
      // An error payload without a message text fails the invoke with Unknown error.
      const std::string message = relay::text_member(*payload, "message", "Unknown error");
      if (ref) deliver_reply(session, *ref, fail(message));
    } else if (type == "event") {
      emit(session, relay::text_member(*payload, "event"), relay::value_member(*payload, "payload"));
    }
    return;
  }
  // Any other channel is passed through as received, seq and ref included. It goes to a generic
  // event, to an event named by the channel's slug, and for the media channel to one more event.
  const json::Json object{{"channel", ch},
                          {"type", type},
                          {"seq", relay::value_member(frame, "seq")},
                          {"ref", relay::value_member(frame, "ref")},
                          {"payload", *payload}};
  emit(session, "channel-message", object);
  emit(session, "channel-" + relay_channel_slug(ch), object);
  if (ch == relay::kMediaChannel) emit(session, "media-signal", object);
}

// One open socket: the reader (the caller of serve), one writer taking
// frames in turn, the pings and the silence deadline, all on the session's
// strand. Senders wait for their own frame to be written, so the queue
// holds at most one frame per command in flight.
template <class Ws>
class ClientConnection : public ClientWriter, public std::enable_shared_from_this<ClientConnection<Ws>> {
 public:
  ClientConnection(SessionPtr session, Ws ws)
      : session_(std::move(session)),
        ws_(std::move(ws)),
        writer_wake_(session_->strand),
        ping_timer_(session_->strand),
        silence_timer_(session_->strand) {}

  // Reads until the connection ends; the reason, or none when the session
  // was shut down.
  asio::awaitable<std::optional<std::string>> serve() {
    // self keeps the connection alive for the read loop; each helper holds its own reference too.
    auto self = this->shared_from_this();
    last_received_ = Clock::now();
    // The helpers are detached coroutines on the same strand, so they share the flags and queue
    // below without locks.
    spawn([self] { return self->writer(); });
    spawn([self] { return self->pings(); });
    spawn([self] { return self->silence(); });
    co_return co_await read_loop();
  }

  // Parks on the frame's own timer until the writer finishes it, so the result reports the actual
  // write; stop finishes still-queued frames with connection closed.
  asio::awaitable<Status> send(std::string text) override {
    if (ending_) co_return fail(send_failed("connection closed"));
    auto out = std::make_shared<Outgoing>(session_->strand, std::move(text));
    queue_.push_back(out);
    writer_wake_.notify();
    // Loops so a cancel that arrives before finish cannot end the wait early.
    while (!out->done) {
      out->timer.expires_at(asio::steady_timer::time_point::max());
      co_await out->timer.async_wait(kUseNothrow);
    }
    if (out->error) co_return fail(send_failed(*out->error));
    co_return Status{};
  }

  // Only the first call takes effect, so the first cause of the ending is the one read_loop
  // reports. Closing the lowest socket makes the pending read and write fail, which ends read_loop
  // and writer.
  void stop(std::optional<std::string> reason) override {
    if (ending_) return;
    ending_ = true;
    reason_ = std::move(reason);
    ping_timer_.cancel();
    silence_timer_.cancel();
    writer_wake_.notify();
    // A frame already taken by the writer is not here; it finishes through its write error
    // instead.
    for (auto& out : queue_) finish(*out, "connection closed");
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Outgoing {
    Outgoing(asio::any_io_executor strand, std::string text_) : timer(strand), text(std::move(text_)) {}
    asio::steady_timer timer;
    std::string text;
    bool done = false;
    std::optional<std::string> error;
  };

  static void finish(Outgoing& out, std::optional<std::string> error) {
    out.done = true;
    out.error = std::move(error);
    out.timer.cancel();
  }

  template <class Factory>
  void spawn(Factory factory) {
    asio::co_spawn(session_->strand, std::move(factory), asio::detached);
  }

  // The only coroutine that writes to the stream, so writes never overlap; a due ping goes out
  // before the next queued frame.
  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    while (!ending_) {
      if (ping_due_) {
        ping_due_ = false;
        auto [ec] = co_await ws_.async_ping({}, kUseNothrow);
        if (ec) stop("socket_error: " + ec.message());
        continue;
      }
      if (queue_.empty()) {
        co_await writer_wake_.wait();
        continue;
      }
      auto out = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(out->text), kUseNothrow);
      if (ec) {
        finish(*out, ec.message());
        stop("socket_error: " + ec.message());
      } else {
        finish(*out, std::nullopt);
      }
    }
  }

  // Only flags a ping and wakes the writer, since sending it here could overlap a data write.
  asio::awaitable<void> pings() {
    auto self = this->shared_from_this();
    for (;;) {
      ping_timer_.expires_after(seconds_of(kPingSecs));
      co_await ping_timer_.async_wait(kUseNothrow);
      if (ending_) break;
      ping_due_ = true;
      writer_wake_.notify();
    }
  }

  // Re-arms from the latest receive time, so traffic keeps pushing the deadline back. With
  // kSilenceSecs of 60, a frame at 40 after one at 10 makes the wake at 70 re-arm for 100 instead
  // of stopping.
  asio::awaitable<void> silence() {
    auto self = this->shared_from_this();
    const auto limit = seconds_of(kSilenceSecs);
    while (!ending_) {
      silence_timer_.expires_at(last_received_ + limit);
      co_await silence_timer_.async_wait(kUseNothrow);
      if (ending_) break;
      if (Clock::now() - last_received_ >= limit) stop(fmt::format("socket_error: no answer for {}s", kSilenceSecs));
    }
  }

  asio::awaitable<std::optional<std::string>> read_loop() {
    ws_.read_message_max(kMaxMessageBytes);
    // Pongs and other control frames count as traffic for the silence check; the weak pointer
    // keeps the stream's callback from holding the connection alive.
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type, beast::string_view) {
      if (auto me = weak.lock()) me->last_received_ = Clock::now();
    });
    beast::flat_buffer buffer;
    while (!ending_) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, kUseNothrow);
      // After stop, the read error only reflects the close, so the reason stop stored is kept.
      if (ending_) break;
      if (ec == websocket::error::closed) {
        const auto& close = ws_.reason();
        std::optional<RelayCloseFrame> frame;
        // A close without a code reports plain closed.
        if (close.code != websocket::close_code::none) {
          frame = RelayCloseFrame{static_cast<std::uint16_t>(close.code), std::string(close.reason.c_str())};
        }
        stop(relay_client_close_reason(frame));
        break;
      }
      // The peer ending the stream without a close frame, over plain TCP or TLS, gets its own
      // reason.
      if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
        stop(std::string(kStreamEnded));
        break;
      }
      if (ec) {
        stop("socket_error: " + ec.message());
        break;
      }
      last_received_ = Clock::now();
      // Binary messages still refresh the silence deadline but are otherwise ignored.
      if (!ws_.got_text()) continue;
      // A key repeated in one message keeps its last value.
      auto parsed = json::parse_json(beast::buffers_to_string(buffer.data()), json::Duplicates::LastWins);
      if (!parsed) {
        stop(fmt::format(fmt::runtime(kInvalidJson), parsed.error()));
        break;
      }
      handle_frame(*session_, *parsed);
    }
    // The reason from the first stop, or none when close_here stopped the writer with no reason.
    co_return reason_;
  }

  SessionPtr session_;
  Ws ws_;
  relay::Wake writer_wake_;
  asio::steady_timer ping_timer_;
  asio::steady_timer silence_timer_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool ping_due_ = false;
  bool ending_ = false;
  std::optional<std::string> reason_;
  Clock::time_point last_received_;
};

std::string open_failure_text(const relay::OpenFailure& failure) {
  using Kind = relay::OpenFailure::Kind;
  std::string why;
  switch (failure.kind) {
    case Kind::ConnectTimedOut: why = fmt::format("connect timed out after {}s", kConnectSecs); break;
    case Kind::UpgradeTimedOut: why = fmt::format("upgrade timed out after {}s", kUpgradeSecs); break;
    case Kind::Connect:
    case Kind::Upgrade: why = failure.detail; break;
    case Kind::TlsSetup: why = "TLS set-up failed: " + failure.detail; break;
    case Kind::Tls: why = "TLS handshake failed: " + failure.detail; break;
    case Kind::Refused: why = "upgrade refused (" + cloud::http_status_text(failure.status) + ")"; break;
  }
  return fmt::format(fmt::runtime(kConnectionFailed), why);
}

std::string connection_failed(std::string_view why) { return fmt::format(fmt::runtime(kConnectionFailed), why); }

// After the upgrade: the writer slot, the connected signal, the counter and
// the event, the listens again, then the reader.
template <class Ws>
asio::awaitable<std::optional<std::string>> serve_connection(SessionPtr session, Ws ws) {
  auto connection = std::make_shared<ClientConnection<Ws>>(session, std::move(ws));
  auto& on_strand = *session->on_strand;
  // Publishing the writer and flagging connected before the reader starts lets waiting commands
  // send at once.
  on_strand.writer = connection;
  set_connected(*session, true);
  // Recorded on every successful upgrade, the first included.
  if (auto state = session->state.lock()) cloud::record_relay_client_reconnect(*state);
  emit(*session, "connected", json::Json{{"reconnectCount", session->reconnect_count.load()}});
  // The reader runs beside the re-sends, so a close that comes meanwhile
  // is seen; the helpers start with it.
  auto served = std::make_shared<std::optional<std::optional<std::string>>>();
  // Never expires by itself; the reader task cancels it once served holds the result.
  auto done = std::make_shared<asio::steady_timer>(session->strand, asio::steady_timer::time_point::max());
  asio::co_spawn(
      session->strand,
      [connection, served, done]() -> asio::awaitable<void> {
        auto reason = co_await connection->serve();
        served->emplace(std::move(reason));
        done->cancel();
      },
      asio::detached);
  // A snapshot. A listen command arriving during the re-sends sends its own frame, because the
  // writer slot is already set.
  const auto listens = session->listens.get();
  for (const auto& [event, options] : listens) {
    const std::string frame = json::dump_compact(
        json::Json{{"ch", "proxy"}, {"type", "listen"}, {"payload", {{"event", event}, {"options", options}}}});
    // Each re-send may wait up to kListenResendWaitSecs. A failure ends this connection with that
    // error as its reason, and the retry loop takes over.
    auto sent = co_await send_here(session, frame, seconds_of(kListenResendWaitSecs));
    if (!sent) {
      connection->stop(sent.error());
      break;
    }
  }
  while (!served->has_value()) co_await done->async_wait(kUseNothrow);
  co_return std::move(**served);
}

// One connection attempt, from the credentials to the end of its reader.
// No reason: the session was shut down meanwhile.
asio::awaitable<std::optional<std::string>> attempt(SessionPtr session) {
  // A missing state means the app is gone, and the attempt ends as a shutdown.
  auto state = session->state.lock();
  if (!state) co_return std::nullopt;
  const auto endpoints = cloud::cloud_endpoints();
  auto socket_url = cloud::cloud_url(cloud::relay_socket_base(endpoints), kClientSocketPath, {session->instance_id});
  if (!socket_url) co_return connection_failed(socket_url.error());
  if (!cloud::cloud_scheme_allowed(endpoints, *socket_url)) co_return connection_failed("URL scheme is not allowed");
  // The authorization proof covers the HTTP form of the socket URL.
  const std::string proof_url = relay::relay_ws_url_to_http_url(*socket_url);
  auto authorize = [state, proof_url] { return controller::authorize_controller_request(*state, "GET", proof_url); };
  // From here only the authorize call holds the state, until it finishes.
  state.reset();
  // Signing runs off the strand; shutdown is re-checked after it because close_here may have run
  // meanwhile.
  auto headers = co_await session->runtime.run_blocking(std::move(authorize));
  if (session->shutdown) co_return std::nullopt;
  if (!headers) co_return headers.error();
  // An empty header value counts as missing.
  const auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& header : *headers) {
      if (header.name == name && !header.value.empty()) return header.value;
    }
    return std::nullopt;
  };
  const auto authorization = value_of("Authorization");
  if (!authorization) co_return std::string(kMissingAuthorization);
  const auto dpop = value_of("DPoP");
  if (!dpop) co_return std::string(kMissingDpop);

  auto url = relay::parse_socket_url(*socket_url);
  if (!url) co_return connection_failed(url.error());
  tcp::resolver resolver(session->strand);
  auto [rec, resolved] = co_await resolver.async_resolve(url->host, url->port, kUseNothrow);
  // The resolve can take time too, so shutdown is re-checked before its result is used.
  if (session->shutdown) co_return std::nullopt;
  if (rec) co_return connection_failed(rec.message());
  relay::UpgradeHeaders upgrade{{"Authorization", *authorization}, {"DPoP", *dpop}};
  const relay::OpenTimeouts timeouts{seconds_of(kConnectSecs), seconds_of(kUpgradeSecs)};
  auto& on_strand = *session->on_strand;

  const auto open_and_serve = [&](auto ws) -> asio::awaitable<std::optional<std::string>> {
    // Lets close_here close the socket mid-open. The captured reference is valid only in this
    // frame, which is why Forget clears the slot on every exit.
    on_strand.abort_open = [&ws] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    };
    // Emptied however the opening ends, a cancelled task's included.
    struct Forget {
      std::function<void()>* abort_open;
      ~Forget() {
        if (abort_open) *abort_open = nullptr;
      }
    };
    Forget forget{&on_strand.abort_open};
    auto opened = co_await relay::open_relay_socket(ws, *url, resolved, std::move(upgrade), timeouts);
    // Cleared before serving; from here close_here stops the connection through the writer slot
    // instead.
    on_strand.abort_open = nullptr;
    forget.abort_open = nullptr;
    if (session->shutdown) co_return std::nullopt;
    if (!opened) co_return open_failure_text(opened.error());
    co_return co_await serve_connection(session, std::move(ws));
  };
  if (!url->tls) {
    co_return co_await open_and_serve(websocket::stream<beast::tcp_stream>(session->strand));
  }
  auto context = relay::relay_tls_context(endpoints);
  if (!context) co_return connection_failed(context.error());
  // The context outlives the stream: both end with this coroutine.
  co_return co_await open_and_serve(websocket::stream<beast::ssl_stream<beast::tcp_stream>>(session->strand, **context));
}

// Sleeps one rung of the back-off; ends early when the session is closed.
asio::awaitable<void> back_off(SessionPtr session, std::uint64_t delay) {
  // Each rung is capped at kMaxRetrySecs; close_here raising shutdown_raised ends the wait early.
  const auto deadline = Clock::now() + seconds_of(std::min(delay, kMaxRetrySecs));
  while (!session->shutdown && Clock::now() < deadline) {
    co_await session->on_strand->shutdown_raised.wait_until(deadline);
  }
}

template <class T>
asio::awaitable<T> on_strand_of(const SessionPtr& session, asio::awaitable<T> work) {
  // Runs the work on the session's strand and resumes the caller with its result, so everything in
  // OnStrand is touched from one executor.
  co_return co_await asio::co_spawn(session->strand, std::move(work), asio::use_awaitable);
}

asio::awaitable<Result<json::Json>> invoke_here(SessionPtr session, std::string cmd, json::Json args,
                                                std::chrono::milliseconds send_limit, std::uint64_t reply_secs) {
  // Each invoke on a session takes a distinct ref from the atomic counter.
  const std::uint64_t ref = session->next_ref.fetch_add(1);
  auto slot = std::make_shared<PendingInvoke>(session->strand);
  auto& pending = session->on_strand->pending;
  // Registered before sending, so a reply that arrives right after the write finds its slot.
  pending[ref] = slot;
  const std::string frame = json::dump_compact(
      json::Json{{"ch", "proxy"}, {"type", "invoke"}, {"ref", ref}, {"payload", {{"cmd", cmd}, {"args", args}}}});
  auto sent = co_await send_here(session, frame, send_limit);
  if (!sent) {
    // Erases only its own slot, since fail_pending_relay_invokes may already have emptied the map.
    if (const auto it = pending.find(ref); it != pending.end() && it->second == slot) pending.erase(it);
    co_return fail(sent.error());
  }
  const auto deadline = Clock::now() + seconds_of(reply_secs);
  // Loops because a cancel can come from a reply, from fail_pending_relay_invokes or from
  // elsewhere. A stored reply ends it: a disconnect, for example, fills it with the kDisconnected
  // failure.
  while (!slot->reply && Clock::now() < deadline) {
    slot->timer.expires_at(deadline);
    co_await slot->timer.async_wait(kUseNothrow);
  }
  if (slot->reply) co_return std::move(*slot->reply);
  // Timed out: the slot is dropped so a late reply is ignored.
  if (const auto it = pending.find(ref); it != pending.end() && it->second == slot) pending.erase(it);
  co_return fail(fmt::format("Relay invoke timed out after {}s", reply_secs));
}

asio::awaitable<void> close_here(SessionPtr session) {
  // The task ends by itself at its next step once the signal is raised and
  // the socket is gone; a cancellation from outside would race the strand
  // hop it waits on.
  session->shutdown = true;
  session->task.set(std::nullopt);
  auto& on_strand = *session->on_strand;
  // Set only while a socket is being opened; closing it makes open_relay_socket return early.
  if (on_strand.abort_open) on_strand.abort_open();
  // Taken out of the slot before stopping, so later sends see no writer.
  if (auto writer = std::exchange(on_strand.writer, nullptr)) writer->stop(std::nullopt);
  fail_pending_relay_invokes(*session, std::string(kDisconnected));
  set_connected(*session, false);
  on_strand.shutdown_raised.notify_all();
  co_return;
}

asio::awaitable<void> run_from_task(SessionPtr session) {
  co_await on_strand_of(session, run_relay_client_session(session));
}

}  // namespace

RelayClientTiming relay_client_timing() { return g_timing.get(); }
void set_relay_client_timing(RelayClientTiming timing) { g_timing.set(timing); }
// Multiplies the configured second: if second is 1000 ms, 15 gives 15000 ms.
std::chrono::milliseconds relay_client_seconds(std::uint64_t seconds) {
  return relay_client_timing().second * static_cast<std::int64_t>(seconds);
}

// Code 1000 with reason bye gives closed_1000:bye; an empty reason gives closed_1000; no frame
// gives closed.
std::string relay_client_close_reason(const std::optional<RelayCloseFrame>& frame) {
  if (!frame) return "closed";
  if (!frame->reason.empty()) return fmt::format("closed_{}:{}", frame->code, frame->reason);
  return fmt::format("closed_{}", frame->code);
}

// Lowercases ASCII letters, keeps digits and turns every other character into one dash: "Media
// Signal" becomes media-signal, and a two-byte character such as é becomes a single dash.
std::string relay_channel_slug(std::string_view channel) {
  std::string out;
  for (std::size_t i = 0; i < channel.size(); ++i) {
    const auto c = static_cast<unsigned char>(channel[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += '-';
      // The continuation bytes of a multi-byte character add nothing.
      if (c >= 0xC0) {
        while (i + 1 < channel.size() && (static_cast<unsigned char>(channel[i + 1]) & 0xC0) == 0x80) ++i;
      }
    }
  }
  return out;
}

SessionPtr new_relay_client_session(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                    std::string instance_id) {
  // Each session gets a fresh random id, which also forms its event prefix.
  return std::make_shared<cloud::RelayClientSession>(runtime, state, uuid_v4(), std::move(instance_id));
}

TaskHandle spawn_relay_client_session(const SessionPtr& session) {
  // The task hops to the session's strand first, so the whole retry loop runs there.
  TaskHandle handle = session->runtime.spawn("relay client session", [session] { return run_from_task(session); });
  session->task.set(handle);
  return handle;
}

asio::awaitable<void> run_relay_client_session(SessionPtr session) {
  // Delays go first, 2×first, 4×first and so on, capped at kMaxRetrySecs, and return to first
  // after any attempt that connected.
  std::uint64_t delay = kFirstRetrySecs;
  while (!session->shutdown) {
    std::optional<std::string> reason = co_await attempt(session);
    // Still true here only if this attempt connected, because connected is cleared just below.
    if (session->connected) delay = kFirstRetrySecs;
    // No reason means shutdown, so there is no retry.
    if (!reason) break;
    mark_relay_client_disconnected(*session, *reason);
    fail_pending_relay_invokes(*session, std::string(kDisconnected) + ": " + *reason);
    if (session->shutdown) break;
    // Counted once per retry, before the back-off.
    session->reconnect_count.fetch_add(1);
    co_await back_off(session, delay);
    if (session->shutdown) break;
    delay = std::min(delay * 2, kMaxRetrySecs);
  }
  // Also reached after a shutdown, so the last recorded reason is kClientShutdown.
  mark_relay_client_disconnected(*session, std::string(kClientShutdown));
  fail_pending_relay_invokes(*session, std::string(kDisconnected));
}

void mark_relay_client_disconnected(cloud::RelayClientSession& session, const std::string& reason) {
  // The exchange both clears the flag and tells whether this call ended a live connection, so the
  // disconnected event goes out if it did or if the reason is not empty.
  const bool was_connected = session.connected.exchange(false);
  session.on_strand->connected_changed.notify_all();
  session.last_disconnect_reason.set(reason);
  // With the slot empty, senders with a limit wait for the next connection, and queued frames are
  // dropped.
  session.on_strand->writer.reset();
  if (auto state = session.state.lock()) cloud::record_relay_client_disconnect(*state);
  if (was_connected || !reason.empty()) {
    emit(session, "disconnected", json::Json{{"reason", reason}, {"reconnectCount", session.reconnect_count.load()}});
  }
}

void fail_pending_relay_invokes(cloud::RelayClientSession& session, const std::string& error) {
  // The map is swapped out, so invokes registered during this loop land in a fresh map and are not
  // failed here.
  auto pending = std::exchange(session.on_strand->pending, {});
  for (auto& [ref, slot] : pending) {
    slot->reply = fail(error);
    slot->timer.cancel();
  }
}

asio::awaitable<Status> wait_relay_client_connected(SessionPtr session, std::chrono::milliseconds limit) {
  co_return co_await on_strand_of(session, wait_connected_here(session, limit));
}

asio::awaitable<Status> send_relay_client_frame(SessionPtr session, std::string text, std::chrono::milliseconds limit) {
  co_return co_await on_strand_of(session, send_here(session, std::move(text), limit));
}

// The queued form: no connect wait, and the frame is dropped when no writer is set.
asio::awaitable<Status> queue_relay_client_frame(SessionPtr session, std::string text) {
  co_return co_await on_strand_of(session, send_here(session, std::move(text), std::nullopt));
}

asio::awaitable<Result<json::Json>> invoke_relay_client(SessionPtr session, std::string cmd, json::Json args,
                                                        std::chrono::milliseconds send_limit, std::uint64_t reply_secs) {
  co_return co_await on_strand_of(session,
                                  invoke_here(session, std::move(cmd), std::move(args), send_limit, reply_secs));
}

asio::awaitable<void> close_relay_client_session(SessionPtr session) {
  co_await on_strand_of(session, close_here(session));
}

}  // namespace korvanel::relay_client
