// The browser bridge socket: the desktop interface running in a browser
// sends its invokes and listens here and gets answers and events back.
//
// Everything of one connection lives on its strand: the reader, the writer,
// the invoke tasks once their command is done, the preview poller and the
// terminal listeners. Only the writer writes to the socket, one frame at a
// time, taking in turn what is due: the kicked farewell, the queued
// messages (invoke answers, which are never dropped), the application-wide
// remote events, the newest desktop preview and the terminal listeners'
// output. Terminal output is pulled from its live channel only when the
// socket has taken the frame before, and caught up by sequence number when
// the channel has dropped events for a slow browser; queued answers are
// bounded by pausing the reading of new invokes. So a browser that stops
// reading costs a bounded amount of memory and loses nothing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/runtime_asio.hpp"
#include "capture/capture.hpp"
#include "remote/clients.hpp"
#include "remote/proxy_dispatch.hpp"
#include "remote/proxy_listeners.hpp"
#include "remote/server_internal.hpp"

namespace korvanel::remote::detail {

namespace {

// Queued messages beyond which the connection stops reading new frames until
// the browser has taken them: answers are never dropped, so the way to bound
// them is to take no more invokes.
constexpr std::size_t kMaxQueuedBytes = 4u << 20;
constexpr std::size_t kMaxInvokesInFlight = 256;
// A kicked browser is told so and the connection closed properly; one that
// does not read gets this long before the connection is cut.
constexpr std::chrono::seconds kKickedFarewellGrace{5};
constexpr std::size_t kClientIdBytes = 16;

using Frame = std::shared_ptr<const std::string>;

Frame frame_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::optional<std::int32_t> capture_size(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::int32_t>::max()));
}

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection>, private FrameSink {
 public:
  ProxyConnection(std::shared_ptr<ServerContext> context, beast::tcp_stream stream, ProxyPeer peer)
      : context_(std::move(context)),
        ws_(std::move(stream)),
        state_(context_->host->app_state()),
        peer_(std::move(peer)),
        ready_(std::make_shared<Notifier>(ws_.get_executor())),
        room_(std::make_shared<Notifier>(ws_.get_executor())),
        farewell_timer_(ws_.get_executor()),
        session_expiry_(ws_.get_executor()) {}

  // A connection dropped without its teardown (the runtime stopping) still
  // leaves the registry of clients.
  ~ProxyConnection() { forget_client(/*announce=*/false); }

  asio::awaitable<void> run(Request request, std::uint64_t generation) {
    auto self = shared_from_this();
    const auto accepted =
        co_await accept_host_socket(self, ws_, *context_->host, request, generation, peer_.session_token,
                                                   ending_, session_expiry_);
    if (!accepted) co_return;
    socket_id_ = *accepted;
    register_client();
    asio::co_spawn(ws_.get_executor(), [self] { return self->writer(); }, asio::detached);
    co_await read_text_frames(ws_, *room_, ending_, *this);
    end();
    teardown();
  }

  // Closes the connection; call it on the connection's strand.
  void end() {
    if (ending_) return;
    ending_ = true;
    ready_->close();
    room_->close();
    farewell_timer_.cancel();
    session_expiry_.cancel();
    stop_preview();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<Notifier>(ready_)] {
      if (auto notifier = weak.lock()) notifier->notify();
    };
  }

  // ---- Registration -------------------------------------------------------

  void register_client() {
    auto state = state_.lock();
    if (!state) return;
    // Subscribed before announcing: this browser hears of itself too.
    events_ = state->remote_events.subscribe();
    events_.set_waker(waker());

    client_id_ = random_hex(kClientIdBytes);
    auto client = std::make_shared<ConnectedRemoteClient>();
    client->device_name = peer_.device_name;
    client->ip = peer_.address;
    client->connected_at = static_cast<std::int64_t>(now_ms() / 1000);
    client->kick = [weak = weak_from_this(), executor = ws_.get_executor(),
                    host = std::weak_ptr<RemoteHostState>(context_->host), token = peer_.session_token,
                    socket = socket_id_] {
      asio::post(executor, [weak] {
        if (auto connection = weak.lock()) connection->kick();
      });
      // A kicked browser must not come straight back: its login ends, with
      // every other socket it opened (this one says goodbye first).
      if (auto h = host.lock()) h->end_session(token, socket);
    };
    const json::Json payload = connected_client_to_value(client_id_, *client);

    // The browsers already here, so that this one's list of devices is
    // whole; a client announced twice is simply listed once.
    state->remote_clients.with([&](auto& clients) {
      for (const auto& [id, other] : clients) {
        queue(frame_of(proxy_event_text("client-connected", connected_client_to_value(id, *other))));
      }
      clients.emplace(client_id_, client);
    });
    registered_ = true;
    state->emit("client-connected", json::dump_compact(payload));
    state->publish_remote_event(proxy_event_text("client-connected", payload));
  }

  void forget_client(bool announce) {
    if (!registered_) return;
    registered_ = false;
    auto state = state_.lock();
    if (!state) return;
    state->remote_clients.with([&](auto& clients) { clients.erase(client_id_); });
    if (!announce) return;
    const json::Json payload{{"clientId", client_id_}, {"deviceName", peer_.device_name}};
    state->emit("client-disconnected", json::dump_compact(payload));
    state->publish_remote_event(proxy_event_text("client-disconnected", payload));
  }

  void teardown() {
    forget_client(/*announce=*/true);
    listeners_.clear();
    stop_preview();
    events_ = {};
    context_->host->unregister_socket(socket_id_);
  }

  // ---- Reading the browser's frames ---------------------------------------

  bool full() const override {
    return queued_bytes_ >= kMaxQueuedBytes || invokes_in_flight_ >= kMaxInvokesInFlight;
  }

  void handle(const std::string& text) override {
    // A kicked browser gets nothing more than its farewell.
    if (kicked_) return;
    auto message = parse_proxy_message(text);
    if (!message) return;
    if (message->type == "invoke") {
      start_invoke(message->id.value_or(0), message->cmd.value_or(std::string()),
                   message->args.value_or(json::Json(nullptr)));
    } else if (message->type == "listen") {
      if (message->event) listen(*message->event, read_listen_options(message->options));
    } else if (message->type == "unlisten") {
      if (message->event) unlisten(*message->event);
    }
  }

  // ---- Invokes --------------------------------------------------------------

  void start_invoke(std::uint64_t id, std::string cmd, json::Json args) {
    ++invokes_in_flight_;
    asio::co_spawn(
        ws_.get_executor(),
        [self = shared_from_this(), id, cmd = std::move(cmd), args = std::move(args)]() mutable {
          return self->invoke(id, std::move(cmd), std::move(args));
        },
        asio::detached);
  }

  // Invokes run side by side: a quick command's answer does not wait for a
  // slow one sent before it.
  asio::awaitable<void> invoke(std::uint64_t id, std::string cmd, json::Json args) {
    auto self = shared_from_this();
    Result<json::Json> answer = fail(std::string());
    try {
      answer = co_await run_proxy_dispatch_blocking(context_->runtime, context_->bridge.dispatch, std::move(cmd),
                                                    std::move(args));
    } catch (const std::exception& error) {
      answer = fail(std::string("Remote command failed: ") + error.what());
    }
    --invokes_in_flight_;
    room_->notify();
    // The connection ended while the command ran: the answer has nowhere to go.
    if (ending_) co_return;
    json::Json message =
        answer ? proxy_result_message(id, std::move(*answer)) : proxy_error_message(id, answer.error());
    queue(frame_of(json::dump_compact(message)));
  }

  void queue(Frame frame) {
    queued_bytes_ += frame->size();
    queued_.push_back(std::move(frame));
    ready_->notify();
  }

  // ---- Listeners --------------------------------------------------------

  void listen(const std::string& name, const ListenOptions& options) {
    if (name == kPreviewStreamEvent) {
      start_preview(options);
      return;
    }
    // Application-wide events need no listen: they come on remote_events.
    auto state = state_.lock();
    if (!state) return;
    auto listener = TerminalListener::start(*state, name, options);
    if (!listener) return;
    listener->set_waker(waker());
    // A second listen of a name replaces the first listener.
    listeners_.insert_or_assign(name, std::move(*listener));
    ready_->notify();
  }

  void unlisten(const std::string& name) {
    if (name == kPreviewStreamEvent) {
      stop_preview();
    } else {
      listeners_.erase(name);
    }
  }

  struct PreviewLoop {
    explicit PreviewLoop(asio::any_io_executor executor) : timer(executor) {}
    bool stopped = false;
    asio::steady_timer timer;
  };

  void start_preview(const ListenOptions& options) {
    stop_preview();
    preview_ = std::make_shared<PreviewLoop>(ws_.get_executor());
    asio::co_spawn(
        ws_.get_executor(),
        [self = shared_from_this(), loop = preview_, options] { return self->preview_loop(loop, options); },
        asio::detached);
  }

  void stop_preview() {
    if (preview_) {
      preview_->stopped = true;
      preview_->timer.cancel();
      preview_.reset();
    }
    preview_frame_.reset();
  }

  // Polls a preview every interval. A frame the browser has not taken yet is
  // replaced by the next, never queued behind it; while one waits no new
  // capture is taken. A capture that fails gives no frame this round.
  asio::awaitable<void> preview_loop(std::shared_ptr<PreviewLoop> loop, ListenOptions options) {
    auto self = shared_from_this();
    const auto interval = preview_interval(options);
    PreviewCapture capture = context_->bridge.preview_capture;
    if (!capture) {
      capture = [](std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality,
                   std::chrono::milliseconds) { return capture::capture_screen_preview(max_width, quality); };
    }
    const auto max_width = capture_size(options.max_width);
    const auto quality = capture_size(options.quality);
    std::uint64_t last_sequence = 0;
    while (!loop->stopped && !ending_) {
      if (!preview_frame_) {
        auto work = [capture, max_width, quality, interval]() -> Result<json::Json> {
          try {
            return capture(max_width, quality, interval);
          } catch (const std::exception& error) {
            return fail(error.what());
          }
        };
        Result<json::Json> frame = co_await context_->runtime.run_blocking(std::move(work));
        if (loop->stopped || ending_) break;
        if (frame) {
          if (auto numbered = number_preview_frame(std::move(*frame), last_sequence)) {
            preview_frame_ = frame_of(proxy_event_text(kPreviewStreamEvent, std::move(*numbered)));
            ready_->notify();
          }
        }
      }
      loop->timer.expires_after(interval);
      co_await loop->timer.async_wait(use_nothrow);
    }
  }

  // ---- Writing --------------------------------------------------------------

  // The next frame for the browser, or nothing for now.
  Frame next_frame() {
    if (!queued_.empty()) {
      Frame frame = std::move(queued_.front());
      queued_.pop_front();
      queued_bytes_ -= frame->size();
      room_->notify();
      return frame;
    }
    while (events_) {
      auto received = events_.try_recv();
      if (auto* item = std::get_if<Broadcast<std::string>::Item>(&received)) return *item;
      // Fallen more than the channel's capacity behind: the lost events are
      // skipped, the rest still come.
      if (std::holds_alternative<Lagged>(received)) continue;
      if (std::holds_alternative<Closed>(received)) events_ = {};
      break;
    }
    if (preview_frame_) return std::exchange(preview_frame_, nullptr);
    return next_listener_frame();
  }

  // Listeners take turns, so one busy terminal does not hold up another.
  Frame next_listener_frame() {
    auto state = state_.lock();
    auto it = listeners_.upper_bound(last_listener_);
    for (std::size_t turns = listeners_.size(); turns > 0 && !listeners_.empty(); --turns) {
      if (it == listeners_.end()) it = listeners_.begin();
      auto step = it->second.next(state.get());
      if (step.kind == TerminalListener::Step::Kind::Message) {
        last_listener_ = it->first;
        return frame_of(std::move(step.text));
      }
      if (step.kind == TerminalListener::Step::Kind::Ended) {
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    return nullptr;
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    ws_.text(true);
    while (!ending_) {
      if (kicked_) {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(kKickedMessage), use_nothrow);
        if (!ec) co_await ws_.async_close(websocket::close_code::normal, use_nothrow);
        break;
      }
      ready_->arm();
      Frame frame = next_frame();
      if (!frame) {
        if (!kicked_) co_await ready_->wait();
        continue;
      }
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), use_nothrow);
      if (ec) break;
    }
    end();
  }

  // ---- Ending -----------------------------------------------------------

  void kick() {
    if (ending_ || kicked_) return;
    kicked_ = true;
    ready_->notify();
    farewell_timer_.expires_after(kKickedFarewellGrace);
    farewell_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto connection = weak.lock()) connection->end();
    });
  }


  std::shared_ptr<ServerContext> context_;
  WebSocket ws_;
  std::weak_ptr<app::AppState> state_;
  ProxyPeer peer_;
  std::shared_ptr<Notifier> ready_;
  std::shared_ptr<Notifier> room_;
  asio::steady_timer farewell_timer_;
  asio::steady_timer session_expiry_;

  std::uint64_t socket_id_ = 0;
  std::string client_id_;
  bool registered_ = false;

  Broadcast<std::string>::Receiver events_;
  std::deque<Frame> queued_;
  std::size_t queued_bytes_ = 0;
  std::size_t invokes_in_flight_ = 0;
  Frame preview_frame_;
  std::shared_ptr<PreviewLoop> preview_;
  std::map<std::string, TerminalListener> listeners_;
  std::string last_listener_;

  bool kicked_ = false;
  bool ending_ = false;
};

}  // namespace

asio::awaitable<void> serve_proxy_socket(std::shared_ptr<ServerContext> context, beast::tcp_stream stream,
                                         Request request, ProxyPeer peer, std::uint64_t generation) {
  auto connection = std::make_shared<ProxyConnection>(std::move(context), std::move(stream), std::move(peer));
  co_await connection->run(std::move(request), generation);
}

}  // namespace korvanel::remote::detail
