// One host connection to the relay service.
//
// Everything of a connection lives on one strand (the relay loop's): the
// reader, the writer, the serial runner of relayed work, the timers, the
// terminal listeners and the preview pollers. Only the writer writes to
// the socket, one frame (or ping) at a time, taking in turn: a due ping, the
// queued frames (invoke answers, heartbeat frames, challenge answers, which
// are never dropped), the application-wide remote events, the newest
// preview of each watcher, and the terminal listeners' output. Terminal
// output is pulled from its live channel only when the socket has taken the
// frame before and nothing queued is waiting, and is caught up by sequence
// number when the channel has dropped events, so a client that stops
// reading costs a bounded amount of memory and loses nothing.
//
// Relayed work (invokes, listens, terminal input, a client's departure) is
// served one item at a time in arrival order by the runner, while the
// reader goes on reading: pings, challenges and the silence deadline are
// served while a long command runs. The reader pauses only when the work
// queue itself is full.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <limits>
#include <map>

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "base/guarded.hpp"
#include "cloud/cloud_http.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/heartbeat_payload.hpp"
#include "cloud/relay_log.hpp"
#include "cloud/relay_metrics.hpp"
#include "config/config.hpp"
#include "pty/operations.hpp"
#include "pty/stream_messages.hpp"
#include "relay/frame.hpp"
#include "relay/handoffs.hpp"
#include "relay/host.hpp"
#include "relay/preview.hpp"
#include "relay/socket.hpp"
#include "remote/proxy_dispatch.hpp"
#include "remote/proxy_listeners.hpp"

namespace korvanel::relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Awaited operations under this token return their error code in a tuple instead of throwing, so
// each failure below is a branch on ec.
constexpr auto use_nothrow = kUseNothrow;

// A message above this closes the connection with 1009 (Beast's reader
// refuses it and fails the socket with "too big").
constexpr std::size_t kMaxMessageBytes = 16u << 20;
// Queued frames beyond which terminal frames wait and no new invoke starts;
// answers and control frames are still queued.
constexpr std::size_t kMaxQueuedBytes = 8u << 20;
// Relayed work waiting for the runner; beyond either the reader pauses.
constexpr std::size_t kMaxPendingWork = 256;
// The bytes counted are the full received message texts of the pending items.
constexpr std::size_t kMaxPendingWorkBytes = 16u << 20;

using Frame = std::shared_ptr<const std::string>;
// Frames are shared and immutable, so the writer's local pointer keeps the bytes alive for the
// whole async_write even after the queue or a preview loop has dropped its own pointer.
Frame frame_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Process-wide timing. Each connection copies it once when it is constructed, so set_relay_timing
// only affects connections made afterwards.
Guarded<RelayTiming> g_timing;

// The host's wording of a socket that could not be opened.
std::string open_failure_text(const OpenFailure& failure) {
  using Kind = OpenFailure::Kind;
  // Both time-outs are reported as the handshake time-out; Upgrade falls through to the generic
  // handshake failure text.
  switch (failure.kind) {
    case Kind::ConnectTimedOut:
    case Kind::UpgradeTimedOut: return std::string(kRelayHandshakeTimedOut);
    case Kind::Connect: return "Relay connection failed: " + failure.detail;
    case Kind::TlsSetup: return "Relay TLS set-up failed: " + failure.detail;
    case Kind::Tls: return "Relay TLS handshake failed: " + failure.detail;
    case Kind::Refused: return "Relay handshake refused (" + cloud::http_status_text(failure.status) + ")";
    case Kind::Upgrade: break;
  }
  return "Relay handshake failed: " + failure.detail;
}

// Clamps to the int32 range, so 5'000'000'000 becomes 2'147'483'647. An absent value stays absent,
// and the default applies.
std::optional<std::int32_t> capture_size(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::int32_t>::max()));
}

// Owns one opened socket and the six coroutines that serve it. Each coroutine holds a shared_ptr
// to the connection, so it lives until the last of them returns after stop(). All state below is
// touched only on strand_, which is why none of it is locked.
template <class Ws>
class HostConnection : public std::enable_shared_from_this<HostConnection<Ws>> {
 public:
  // Every timer and wake is bound to the strand, and timing_ is a snapshot taken here.
  HostConnection(Runtime& runtime, std::shared_ptr<app::AppState> state, RelayServices services,
                 std::string socket_url, Ws ws, asio::any_io_executor strand)
      : runtime_(runtime),
        state_(std::move(state)),
        services_(std::move(services)),
        socket_url_(std::move(socket_url)),
        ws_(std::move(ws)),
        strand_(strand),
        writer_wake_(strand),
        work_wake_(strand),
        room_wake_(strand),
        done_(strand),
        heartbeat_timer_(strand),
        ping_timer_(strand),
        silence_timer_(strand),
        timing_(relay_timing()) {}

  // Serves the connection until it ends, then answers why.
  asio::awaitable<std::string> serve() {
    auto self = this->shared_from_this();
    on_connected();
    // Set before silence() is spawned, so the first deadline counts from the start of the
    // connection.
    last_received_ = std::chrono::steady_clock::now();
    events_ = state_->remote_events.subscribe();
    // The waker makes each new application event wake the writer.
    events_.set_waker(waker());
    spawn([self] { return self->writer(); });
    spawn([self] { return self->runner(); });
    spawn([self] { return self->reader(); });
    spawn([self] { return self->heartbeats(); });
    spawn([self] { return self->pings(); });
    spawn([self] { return self->silence(); });
    while (!ending_) {
      // Expiring at the far future turns this into a wait for cancellation only. stop() sets
      // ending_ before cancelling done_, which ends the loop.
      done_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await done_.async_wait(use_nothrow);
      // Cancelled from outside (the loop was aborted): the connection goes
      // with it.
      if (ec && !ending_) stop("Relay loop stopped");
    }
    co_return reason_;
  }

 private:
  // Shared between the listener table and its poller coroutine, which can outlive its removal from
  // the table. stopped tells the poller to end, timer wakes it, and pending holds at most one
  // frame that has not been written yet.
  struct PreviewLoop {
    explicit PreviewLoop(asio::any_io_executor executor) : timer(executor) {}
    bool stopped = false;
    asio::steady_timer timer;
    Frame pending;
  };
  // listen sets one of the two. next_listener_frame treats an entry without a preview as a
  // terminal.
  struct Listener {
    std::optional<remote::TerminalListener> terminal;
    std::shared_ptr<PreviewLoop> preview;
  };
  using Key = std::pair<std::string, std::string>;  // client id, event name

  enum class WorkKind { Proxy, Terminal, ClientLeft };
  // bytes is the full length of the received message. It is added to work_bytes_ on arrival and
  // subtracted when the runner takes the item. ClientLeft items carry a null envelope.
  struct Work {
    WorkKind kind;
    std::string client_id;
    std::string channel;
    json::Json envelope;
    std::size_t bytes = 0;
  };

  template <class Factory>
  void spawn(Factory factory) {
    // Detached, so nothing awaits these coroutines; each one checks ending_ to know when to
    // return.
    asio::co_spawn(strand_, std::move(factory), asio::detached);
  }

  // Holds only a weak pointer, so a waker kept by the event receiver or by a terminal listener
  // never keeps the connection alive. It posts to the strand so that writer_wake_ is only touched
  // there.
  std::function<void()> waker() {
    return [weak = this->weak_from_this(), strand = strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->writer_wake_.notify();
      });
    };
  }

  // Clears the relay error and back-off shown to the app and records the reconnect.
  void on_connected() {
    state_->relay_connected = true;
    state_->relay_last_error.set(std::nullopt);
    state_->relay_backoff_secs.set(std::nullopt);
    cloud::record_relay_host_reconnect(*state_);
    cloud::relay_log(*state_, "Relay connected");
  }

  // Ends the connection with the first reason given; on the strand.
  void stop(std::string_view reason) {
    // Only the first call acts; later reasons are ignored.
    if (ending_) return;
    ending_ = true;
    reason_ = std::string(reason);
    // Clearing the table tells the preview pollers to end. Pending work and the event subscription
    // are dropped as well.
    for (auto& [key, listener] : listeners_) stop_listener(listener);
    listeners_.clear();
    work_.clear();
    events_ = {};
    // Cancelling the timers and notifying every wake makes each sleeping coroutine re-check
    // ending_ and return; closing the socket aborts any pending read or write.
    heartbeat_timer_.cancel();
    ping_timer_.cancel();
    silence_timer_.cancel();
    writer_wake_.notify();
    work_wake_.notify();
    room_wake_.notify();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // Done last, so serve() resumes and returns reason_.
    done_.cancel();
  }

  void queue(std::string text) {
    // Frames queued after stop are dropped. Nothing else limits this queue: answers and control
    // frames are always kept, and it is the runner that holds back when queued_bytes_ is high.
    if (ending_) return;
    queued_bytes_ += text.size();
    queued_.push_back(frame_of(std::move(text)));
    writer_wake_.notify();
  }

  // ---- Writing ---------------------------------------------------------

  Frame next_frame() {
    // Queued frames come first, in order. Taking one may bring queued_bytes_ back under the
    // runner's limit, hence the room_wake_ notify.
    if (!queued_.empty()) {
      Frame frame = std::move(queued_.front());
      queued_.pop_front();
      queued_bytes_ -= frame->size();
      room_wake_.notify();
      return frame;
    }
    // Application events come next. A lagged receiver skips what it missed, an event that is not
    // JSON is skipped, and a closed broadcast drops the receiver so it is not polled again.
    while (events_) {
      auto received = events_.try_recv();
      if (auto* item = std::get_if<Broadcast<std::string>::Item>(&received)) {
        auto parsed = json::parse_json(**item);
        if (!parsed) continue;
        return frame_of(top_level_proxy_event_text(std::move(*parsed)));
      }
      if (std::holds_alternative<Lagged>(received)) continue;
      if (std::holds_alternative<Closed>(received)) events_ = {};
      break;
    }
    // Listener output goes out only when nothing is queued and no application event is waiting.
    return next_listener_frame();
  }

  // Listeners take turns, so one busy terminal does not hold up another.
  Frame next_listener_frame() {
    // Round-robin from the entry after the last one served: with listeners A, B and C, and B
    // served last, the order is C, A, B. At most one pass is made.
    auto it = listeners_.upper_bound(last_listener_);
    for (std::size_t turns = listeners_.size(); turns > 0 && !listeners_.empty(); --turns) {
      if (it == listeners_.end()) it = listeners_.begin();
      Listener& listener = it->second;
      if (listener.preview) {
        if (listener.preview->pending) {
          last_listener_ = it->first;
          auto frame = std::exchange(listener.preview->pending, nullptr);
          // The poller waits for its frame to be taken before it captures
          // the next one.
          listener.preview->timer.cancel();
          return frame;
        }
        ++it;
        continue;
      }
      // A terminal step is either a message to send, an end (the entry is erased and the iterator
      // moves on to the next one) or nothing yet.
      auto step = listener.terminal->next(state_.get());
      if (step.kind == remote::TerminalListener::Step::Kind::Message) {
        last_listener_ = it->first;
        return frame_of(std::move(step.text));
      }
      if (step.kind == remote::TerminalListener::Step::Kind::Ended) {
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    // Null tells the writer to sleep until a wake.
    return nullptr;
  }

  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    while (!ending_) {
      // A due ping goes out before any frame. Pings flagged while one is still due merge into one.
      if (ping_due_) {
        ping_due_ = false;
        auto [ec] = co_await ws_.async_ping({}, use_nothrow);
        if (ec) stop(kRelayConnectionStopped);
        continue;
      }
      Frame frame = next_frame();
      if (!frame) {
        // Woken by queue(), the waker, pings(), next_listener_frame's producers and stop().
        co_await writer_wake_.wait();
        continue;
      }
      // Only this coroutine writes, so at most one write is ever outstanding on the stream.
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), use_nothrow);
      if (ec) stop(kRelayConnectionStopped);
    }
  }

  // ---- Timers ------------------------------------------------------------

  asio::awaitable<void> heartbeats() {
    auto self = this->shared_from_this();
    while (!ending_) {
      // The payload is built on the blocking pool because it loads the configuration, and the
      // connection may end in the meantime, hence the check after it. The first heartbeat goes out
      // at once, and each later one comes an interval after the previous one was queued.
      auto build = [state = state_] { return cloud::build_heartbeat_payload(*state, config::load_config()); };
      json::Json body = co_await runtime_.run_blocking(std::move(build));
      if (ending_) break;
      queue(heartbeat_frame_text(std::move(body)));
      heartbeat_timer_.expires_after(timing_.heartbeat);
      co_await heartbeat_timer_.async_wait(use_nothrow);
    }
  }

  asio::awaitable<void> pings() {
    auto self = this->shared_from_this();
    while (!ending_) {
      // This only flags the ping; the writer sends it on its next turn. The first ping is due at
      // once. Pongs are noticed by the reader's control callback.
      ping_due_ = true;
      writer_wake_.notify();
      ping_timer_.expires_after(timing_.ping);
      co_await ping_timer_.async_wait(use_nothrow);
    }
  }

  asio::awaitable<void> silence() {
    auto self = this->shared_from_this();
    while (!ending_) {
      // Re-armed from the last receipt on each pass. With a 45 s silence and data at 0 s and 30 s,
      // the timer fires at 45 s, finds 15 s elapsed and re-arms for 75 s.
      silence_timer_.expires_at(last_received_ + timing_.silence);
      co_await silence_timer_.async_wait(use_nothrow);
      if (ending_) break;
      // A reader paused by a full work queue hears nothing by its own choice.
      if (reading_paused_) last_received_ = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - last_received_ >= timing_.silence) {
        cloud::relay_log(*state_, kRelayConnectionTimedOut);
        stop(kRelayConnectionTimedOut);
      }
    }
  }

  // ---- Reading -------------------------------------------------------------

  bool work_full() const { return work_.size() >= kMaxPendingWork || work_bytes_ >= kMaxPendingWorkBytes; }

  asio::awaitable<void> reader() {
    auto self = this->shared_from_this();
    // A larger message fails the read, which ends the connection below.
    ws_.read_message_max(kMaxMessageBytes);
    // Pings, pongs and closes also count as received. The callback is stored in ws_, a member, so
    // it holds only a weak pointer.
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type, beast::string_view) {
      if (auto me = weak.lock()) me->last_received_ = std::chrono::steady_clock::now();
    });
    beast::flat_buffer buffer;
    while (!ending_) {
      // Checked before each read, so the queue can pass a limit by at most one message: at 255
      // items, the next read makes 256 and pausing starts. Reading resumes on the room_wake_
      // notifications from the runner and the writer.
      while (work_full() && !ending_) {
        reading_paused_ = true;
        co_await room_wake_.wait();
      }
      reading_paused_ = false;
      if (ending_) break;
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
      if (ending_) break;
      // A close frame from the peer; its code and reason, when given, are logged and become the
      // reason.
      if (ec == websocket::error::closed) {
        const auto& close = ws_.reason();
        std::string text = close.code == websocket::close_code::none
                               ? std::string("Relay socket closed")
                               : "Relay socket closed: code=" + std::to_string(close.code) +
                                     " reason=" + std::string(close.reason.c_str());
        cloud::relay_log(*state_, text);
        stop(text);
        break;
      }
      // The peer ended the stream, either plainly or with a TLS stream cut short.
      if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
        cloud::relay_log(*state_, kRelayStreamEnded);
        stop(kRelayStreamEnded);
        break;
      }
      if (ec) {
        // A socket that failed cannot be read again; reading on would spin.
        std::string text = "Relay socket error: " + ec.message();
        cloud::relay_log(*state_, text);
        stop(text);
        break;
      }
      // Any complete message, binary ones included, resets the silence clock; only text messages
      // are routed.
      last_received_ = std::chrono::steady_clock::now();
      if (!ws_.got_text()) continue;
      route(beast::buffers_to_string(buffer.data()));
    }
  }

  // A frame with a string "ch" is a top-level channel frame even if it also carries "relay". Of
  // the "msg" envelopes, proxy and terminal ones are queued for the runner in arrival order, media
  // ones are handled here at once, and other channels are dropped. Unknown relay values are
  // ignored.
  void route(const std::string& text) {
    auto parsed = json::parse_json(text);
    if (!parsed || !parsed->is_object()) return;
    const json::Json& frame = *parsed;
    if (const auto ch = frame.find("ch"); ch != frame.end() && ch->is_string()) {
      handle_relay_channel_frame(frame);
      return;
    }
    const std::string relay = text_member(frame, "relay");
    if (relay == "reauth_challenge") {
      answer_challenge(text_member(frame, "challengeId"));
    } else if (relay == "msg") {
      std::string client_id = text_member(frame, "clientId");
      json::Json envelope = value_member(frame, "envelope");
      std::string channel = text_member(envelope, "ch");
      if (channel == kProxyChannel || channel.starts_with(kTerminalChannelPrefix)) {
        add_work(Work{channel == kProxyChannel ? WorkKind::Proxy : WorkKind::Terminal, std::move(client_id),
                      std::move(channel), std::move(envelope), text.size()});
      } else if (channel == kMediaChannel) {
        handle_media(client_id, envelope);
      }
    } else if (relay == "client_left") {
      add_work(Work{WorkKind::ClientLeft, text_member(frame, "clientId"), {}, nullptr, text.size()});
    }
  }

  // Answered straight from the reader, so a challenge is met even while the runner is busy, and
  // the answer is queued ahead of terminal output. No answer is sent for an empty id, or when no
  // proof can be built.
  void answer_challenge(const std::string& challenge_id) {
    if (challenge_id.empty()) {
      cloud::relay_log(*state_, "Received reauth_challenge with empty challengeId");
      return;
    }
    auto proof = build_relay_reauth_proof(socket_url_);
    if (!proof) {
      cloud::relay_log(*state_, "Cannot respond to reauth_challenge: no private key");
      return;
    }
    cloud::relay_log(*state_, "Responding to reauth_challenge");
    queue(reauth_response_text(challenge_id, *proof));
  }

  // A missing seq or ref reaches the UI as null. A task.assign frame is handed over whole, other
  // control types become a UI event, media frames become the media events with a null clientId,
  // and other channels are ignored.
  void handle_relay_channel_frame(const json::Json& frame) {
    const std::string channel = text_member(frame, "ch");
    const std::string type = text_member(frame, "type");
    const json::Json payload = value_member(frame, "payload");
    const json::Json seq = value_member(frame, "seq");
    const json::Json ref = value_member(frame, "ref");
    if (channel == kControlChannel && type == "task.assign") {
      handle_task_assign(state_, frame);
    } else if (channel == kControlChannel) {
      cloud::relay_log(*state_, "Received control envelope " + type);
      state_->emit(kRelayControlMessageEvent,
                   json::dump_compact(json::Json{
                       {"channel", channel}, {"type", type}, {"seq", seq}, {"ref", ref}, {"payload", payload}}));
    } else if (channel == kMediaChannel) {
      cloud::relay_log(*state_, "Received media envelope " + type);
      emit_relay_media_events(*state_, std::nullopt, channel, type, seq, ref, payload);
    }
  }

  void handle_media(const std::string& client_id, const json::Json& envelope) {
    // The type defaults to "event". The UI events go out before the signalling runs, and a
    // signalling failure is only logged.
    const std::string type = text_member(envelope, "type", "event");
    const json::Json payload = value_member(envelope, "payload");
    emit_relay_media_events(*state_, client_id, kMediaChannel, type, value_member(envelope, "seq"),
                            value_member(envelope, "ref"), payload);
    auto status = handle_media_signal(*state_, client_id, type, payload, media_signal_sender(client_id));
    if (!status) cloud::relay_log(*state_, "Host WebRTC signaling failed for " + client_id + ": " + status.error());
  }

  // The answer callback of the media signalling for one client: each call
  // sends one "media" envelope through the connection's writer.
  MediaSignalSender media_signal_sender(std::string client_id) {
    // Posts to the strand so that queue() runs there whoever calls the sender. It holds a weak
    // pointer, so the sender never keeps the connection alive. Once the connection has ended, the
    // envelope is logged and dropped.
    return [weak = this->weak_from_this(), strand = strand_, client_id = std::move(client_id)](
               std::string type, json::Json payload) {
      asio::post(strand, [weak, client_id, type = std::move(type), payload = std::move(payload)]() mutable {
        auto self = weak.lock();
        if (!self || self->ending_) {
          if (self) {
            cloud::relay_log(*self->state_, "Keeping WebRTC session for " + client_id +
                                                " after media control send failure: " + std::string(kRelayConnectionStopped));
          }
          return;
        }
        self->queue(relay_client_envelope_text(client_id, kMediaChannel, type, std::move(payload), std::nullopt,
                                               std::nullopt));
      });
    };
  }

  void add_work(Work work) {
    // Never refuses an item; the reader's pause is what bounds this queue.
    work_bytes_ += work.bytes;
    work_.push_back(std::move(work));
    work_wake_.notify();
  }

  // ---- Relayed work, one item at a time --------------------------------

  asio::awaitable<void> runner() {
    auto self = this->shared_from_this();
    while (!ending_) {
      // Waits on work_wake_ when there is nothing to do. While kMaxQueuedBytes or more of frames
      // wait, no new item starts, and it waits on room_wake_, which the writer notifies as frames
      // leave.
      if (work_.empty() || queued_bytes_ >= kMaxQueuedBytes) {
        co_await (work_.empty() ? work_wake_ : room_wake_).wait();
        continue;
      }
      Work work = std::move(work_.front());
      work_.pop_front();
      work_bytes_ -= work.bytes;
      // Frees room for a paused reader.
      room_wake_.notify();
      switch (work.kind) {
        // Invokes are awaited, so they run one at a time; terminal frames and departures finish
        // synchronously.
        case WorkKind::Proxy: co_await handle_proxy_envelope(work.envelope, work.client_id); break;
        case WorkKind::Terminal: handle_terminal_frame(work.channel, work.envelope); break;
        case WorkKind::ClientLeft:
          // A departure drops the client's listeners, then its remote-desktop session.
          remove_client(work.client_id);
          forget_media_client(*state_, work.client_id);
          break;
      }
    }
  }

  asio::awaitable<void> handle_proxy_envelope(const json::Json& envelope, const std::string& client_id) {
    const std::string type = text_member(envelope, "type");
    const json::Json payload = value_member(envelope, "payload");
    if (type == "invoke") {
      // ref comes from reply_id and is 0 when the envelope carries none; missing args become an
      // empty object.
      const std::uint64_t ref = reply_id(envelope);
      const std::string cmd = text_member(payload, "cmd");
      json::Json args = value_member(payload, "args");
      if (args.is_null()) args = json::Json::object();
      // Without an app handle the reply is the "App not ready" error; otherwise the dispatch runs
      // on the blocking pool. Either way exactly one reply is queued, and queue() drops it if the
      // connection ended in the meantime.
      Result<json::Json> answer = fail(std::string(kAppNotReady));
      if (state_->app_handle.get()) {
        answer = co_await remote::run_proxy_dispatch_blocking(runtime_, services_.dispatch, cmd, std::move(args));
      }
      queue(proxy_reply_text(client_id, ref, answer));
    } else if (type == "listen") {
      // listen and unlisten need a string "event" in an object payload, or they are ignored. No
      // reply is sent for either of them, nor for any other type.
      const auto event = payload.is_object() ? payload.find("event") : payload.end();
      if (!payload.is_object() || event == payload.end() || !event->is_string()) co_return;
      listen(client_id, event->get<std::string>(), value_member(payload, "options"));
    } else if (type == "unlisten") {
      const auto event = payload.is_object() ? payload.find("event") : payload.end();
      if (!payload.is_object() || event == payload.end() || !event->is_string()) co_return;
      remove_listener({client_id, event->get<std::string>()});
    }
  }

  void handle_terminal_frame(const std::string& channel, const json::Json& envelope) {
    // The payload is dumped and parsed again by the pty's own message reader. The terminal id is
    // the channel after the prefix, so "terminal:7" gives "7". Undecodable messages and bad base64
    // are dropped, and the write and resize results are ignored.
    auto message = pty::deserialize_remote_client_message(json::dump_compact(value_member(envelope, "payload")));
    if (!message) return;
    std::string id = channel.substr(kTerminalChannelPrefix.size());
    if (auto* input = std::get_if<pty::RemoteClientMessage::Input>(&message->value)) {
      auto bytes = base64_decode(input->data);
      if (!bytes) return;
      // Never blocks: the terminal queues what its pty does not take yet.
      (void)pty::write_terminal(*state_, id, *bytes);
    } else if (auto* resize = std::get_if<pty::RemoteClientMessage::Resize>(&message->value)) {
      (void)pty::resize_terminal(*state_, id, resize->rows, resize->cols);
    }
  }

  // ---- The listener table ----------------------------------------------

  void stop_listener(Listener& listener) {
    // Only a preview loop needs stopping, because its poller runs apart from the table and holds
    // the loop itself. It is flagged and its timer is cancelled to wake it.
    if (listener.preview) {
      listener.preview->stopped = true;
      listener.preview->timer.cancel();
    }
  }

  void remove_listener(const Key& key) {
    const auto it = listeners_.find(key);
    if (it == listeners_.end()) return;
    stop_listener(it->second);
    listeners_.erase(it);
  }

  // Keyed by the client id itself, so client "a" never takes the listeners
  // of a client whose id merely starts with "a::".
  void remove_client(const std::string& client_id) {
    // The empty event sorts first, so this finds the client's first key; all keys of one client
    // sit together in the pair order.
    auto it = listeners_.lower_bound(Key{client_id, std::string()});
    while (it != listeners_.end() && it->first.first == client_id) {
      stop_listener(it->second);
      it = listeners_.erase(it);
    }
  }

  void listen(const std::string& client_id, const std::string& event, const json::Json& options) {
    Key key{client_id, event};
    // A repeated listen replaces the earlier listener.
    remove_listener(key);
    // Null options mean that none were given.
    const std::optional<json::Json> given = options.is_null() ? std::nullopt : std::optional<json::Json>(options);
    const remote::ListenOptions parsed = remote::read_listen_options(given);
    // Terminal data and exit events get a live terminal listener, and no entry is made if it
    // cannot start. The writer is woken so any backlog is pulled at once.
    if (event.starts_with(remote::kTerminalDataPrefix) || event.starts_with(remote::kTerminalExitPrefix)) {
      auto build = [client_id](const std::string& name, json::Json payload) {
        return live_event_envelope_text(client_id, name, std::move(payload));
      };
      auto terminal = remote::TerminalListener::start(*state_, event, parsed, std::move(build));
      if (!terminal) return;
      terminal->set_waker(waker());
      listeners_[key].terminal.emplace(std::move(*terminal));
      writer_wake_.notify();
    } else if (event == remote::kPreviewStreamEvent) {
      auto loop = std::make_shared<PreviewLoop>(strand_);
      listeners_[key].preview = loop;
      spawn([self = this->shared_from_this(), loop, client_id, given] {
        return self->relay_desktop_preview_stream(loop, client_id, given);
      });
    }
  }

  // ---- Desktop previews ------------------------------------------------

  // The ready session helper's own stream first; when there is none or it
  // ends, one preview per interval. A preview the writer has not taken yet
  // is never queued behind: the poller waits until it is gone.
  asio::awaitable<void> relay_desktop_preview_stream(std::shared_ptr<PreviewLoop> loop, std::string client_id,
                                                     std::optional<json::Json> options) {
    auto self = this->shared_from_this();
    const remote::ListenOptions parsed = remote::read_listen_options(options);
    // One numbering for the stream and the polling after it: the helper's
    // cache answers the first poll with the stream's last preview, which
    // the watcher must not get twice.
    std::uint64_t last_sequence = 0;
    // With an injected capture the helper's stream is skipped, and polling starts at once.
    if (!services_.preview_capture) {
      // A named local, not a temporary of the co_await below: GCC 12 moves
      // such temporaries into the coroutine frame byte by byte, which leaves
      // a captured short string pointing at the old place (freed later as if
      // it were heap memory).
      PreviewSend send = [this, loop, client_id, &last_sequence](json::Json preview) -> asio::awaitable<bool> {
        // Waits for the writer to take the previous preview; the writer's cancel of the timer ends
        // the wait. last_sequence is captured by reference, which holds because the stream is
        // awaited within this frame. Returning false ends the helper's stream, and a preview that
        // number_preview_frame does not number is skipped.
        while (loop->pending && !loop->stopped && !ending_) {
          loop->timer.expires_at(asio::steady_timer::time_point::max());
          co_await loop->timer.async_wait(use_nothrow);
        }
        if (loop->stopped || ending_) co_return false;
        auto numbered = remote::number_preview_frame(std::move(preview), last_sequence);
        if (!numbered) co_return true;
        loop->pending =
            frame_of(live_event_envelope_text(client_id, remote::kPreviewStreamEvent, std::move(*numbered)));
        writer_wake_.notify();
        co_return true;
      };
      auto streamed = co_await relay_helper_preview_stream(options, std::move(send));
      (void)streamed;
    }
    const auto interval = remote::preview_interval(parsed);
    // Absent sizes fall back to kDefaultPreviewWidth and kDefaultPreviewQuality.
    const auto max_width = capture_size(parsed.max_width).value_or(kDefaultPreviewWidth);
    const auto quality = capture_size(parsed.quality).value_or(kDefaultPreviewQuality);
    remote::PreviewCapture capture = services_.preview_capture;
    if (!capture) {
      capture = [&runtime = runtime_](std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality,
                                      std::chrono::milliseconds interval) {
        return poll_preview(runtime, max_width, quality, interval);
      };
    }
    // A capture happens only when the last preview has been taken; one that fails or throws is
    // skipped. The writer cancels the timer when it takes the pending frame, so the next capture
    // may start before the interval ends. stop() and stop_listener cancel it too.
    while (!loop->stopped && !ending_) {
      if (!loop->pending) {
        auto work = [capture, max_width, quality, interval]() -> Result<json::Json> {
          try {
            return capture(max_width, quality, interval);
          } catch (const std::exception& error) {
            return fail(error.what());
          }
        };
        Result<json::Json> preview = co_await runtime_.run_blocking(std::move(work));
        if (loop->stopped || ending_) break;
        if (preview) {
          if (auto numbered = remote::number_preview_frame(std::move(*preview), last_sequence)) {
            loop->pending =
                frame_of(live_event_envelope_text(client_id, remote::kPreviewStreamEvent, std::move(*numbered)));
            writer_wake_.notify();
          }
        }
      }
      loop->timer.expires_after(interval);
      co_await loop->timer.async_wait(use_nothrow);
    }
  }

  Runtime& runtime_;
  std::shared_ptr<app::AppState> state_;
  RelayServices services_;
  std::string socket_url_;
  Ws ws_;
  asio::any_io_executor strand_;
  Wake writer_wake_;
  Wake work_wake_;
  Wake room_wake_;
  asio::steady_timer done_;
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer silence_timer_;
  RelayTiming timing_;

  // Frames waiting for the writer, oldest first; queued_bytes_ is the sum of their sizes.
  std::deque<Frame> queued_;
  std::size_t queued_bytes_ = 0;
  // Set by pings() and cleared by the writer when it sends the ping.
  bool ping_due_ = false;
  // Empty after the broadcast closes, or after stop().
  Broadcast<std::string>::Receiver events_;
  std::map<Key, Listener> listeners_;
  // Round-robin cursor. It starts as the empty pair, which sorts before or equal to every key.
  Key last_listener_;
  std::deque<Work> work_;
  std::size_t work_bytes_ = 0;
  // Read by silence(), so that a deliberate pause does not count as silence.
  bool reading_paused_ = false;
  std::chrono::steady_clock::time_point last_received_;
  // Checked by every loop after each await, and set only by stop().
  bool ending_ = false;
  std::string reason_;
};

template <class Ws>
asio::awaitable<std::string> serve_socket(Runtime& runtime, std::shared_ptr<app::AppState> state,
                                          RelayServices services, std::string socket_url, Ws ws, const SocketUrl& url,
                                          const tcp::resolver::results_type& endpoints, const std::string& bearer,
                                          const std::string& proof, const RelayTiming& timing,
                                          asio::any_io_executor strand) {
  // The upgrade request carries the bearer and the DPoP proof made for it. The connection object
  // exists only once the socket is open, and it takes over ws.
  UpgradeHeaders headers{{"Authorization", "Bearer " + bearer}, {"DPoP", proof}};
  auto opened = co_await open_relay_socket(ws, url, endpoints, std::move(headers),
                                           OpenTimeouts{timing.connect, timing.handshake});
  if (!opened) co_return open_failure_text(opened.error());
  auto connection = std::make_shared<HostConnection<Ws>>(runtime, std::move(state), std::move(services),
                                                         std::move(socket_url), std::move(ws), strand);
  co_return co_await connection->serve();
}

}  // namespace

// relay_host_session and each new connection read the timing once.
RelayTiming relay_timing() { return g_timing.get(); }
void set_relay_timing(RelayTiming timing) { g_timing.set(timing); }

asio::awaitable<std::string> relay_host_session(Runtime& runtime, std::shared_ptr<app::AppState> state,
                                                RelayServices services, std::string socket_url, std::string bearer,
                                                std::string instance_id) {
  (void)instance_id;
  // The checks run before any network use: the URL scheme against the allowed endpoints, the URL
  // parse, and the proof. The caller's executor becomes the strand for everything after.
  const auto endpoints = cloud::cloud_endpoints();
  if (!cloud::cloud_scheme_allowed(endpoints, socket_url)) co_return "Relay URL scheme is not allowed: " + socket_url;
  auto url = parse_socket_url(socket_url);
  if (!url) co_return url.error();
  auto proof = build_relay_connect_dpop_proof(socket_url, bearer);
  if (!proof) co_return proof.error();
  const RelayTiming timing = relay_timing();
  auto strand = co_await asio::this_coro::executor;

  tcp::resolver resolver(strand);
  auto [rec, resolved] = co_await resolver.async_resolve(url->host, url->port, use_nothrow);
  if (rec) co_return "Relay connection failed: " + rec.message();

  if (!url->tls) {
    websocket::stream<beast::tcp_stream> ws(strand);
    co_return co_await serve_socket(runtime, std::move(state), std::move(services), std::move(socket_url),
                                    std::move(ws), *url, resolved, bearer, *proof, timing, strand);
  }
  auto context = relay_tls_context(endpoints);
  if (!context) co_return context.error();
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, **context);
  // The context outlives the stream: both end with this coroutine.
  co_return co_await serve_socket(runtime, std::move(state), std::move(services), std::move(socket_url),
                                  std::move(ws), *url, resolved, bearer, *proof, timing, strand);
}

void emit_relay_media_events(app::AppState& state, const std::optional<std::string>& client_id,
                             std::string_view channel, std::string_view type, const json::Json& seq,
                             const json::Json& ref, const json::Json& payload) {
  // The same text is emitted under both event names, and clientId is null for top-level media
  // frames.
  const std::string text = json::dump_compact(json::Json{{"clientId", client_id ? json::Json(*client_id) : json::Json(nullptr)},
                                                         {"channel", channel},
                                                         {"type", type},
                                                         {"seq", seq},
                                                         {"ref", ref},
                                                         {"payload", payload}});
  state.emit(kRelayMediaMessageEvent, text);
  state.emit(kRelayMediaSignalEvent, text);
}

}  // namespace korvanel::relay
