// The terminal list and the terminal socket of the terminal page.
//
// A socket first sends the terminal's retained output as one snapshot, then
// every live chunk in order. At most one frame is in flight toward the
// browser and the live channel is read only when that frame has gone, so a
// slow or stalled browser holds at most the channel's ring and one catch-up,
// never a queue that grows. A browser that falls so far behind that the
// channel dropped events for it catches up in place from the last sequence
// number it was sent (the chunks after it, or a snapshot when they are gone).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "pty/operations.hpp"
#include "pty/stream_messages.hpp"
#include "pty/terminal.hpp"
#include "remote/server_internal.hpp"

namespace korvanel::remote::detail {

namespace {

// Error frames waiting for the browser; beyond this the socket stops reading
// the browser's frames until they have gone out.
constexpr std::size_t kMaxPendingErrorBytes = 64u << 10;

using pty::RemoteTerminalEvent;

class TerminalConnection : public std::enable_shared_from_this<TerminalConnection>, private FrameSink {
 public:
  TerminalConnection(beast::tcp_stream stream, std::shared_ptr<RemoteHostState> host, std::string term_id,
                     std::string session_token, pty::TerminalOutputSubscription subscription)
      : ws_(std::move(stream)),
        host_(std::move(host)),
        session_token_(std::move(session_token)),
        state_(host_->app_state()),
        id_(std::move(term_id)),
        output_ready_(std::make_shared<Notifier>(ws_.get_executor())),
        room_(std::make_shared<Notifier>(ws_.get_executor())),
        session_expiry_(ws_.get_executor()),
        last_sent_seq_(subscription.latest_seq) {
    take(std::move(subscription), /*initial=*/true);
  }

  asio::awaitable<void> run(Request request, std::uint64_t generation) {
    auto self = shared_from_this();
    const auto accepted = co_await accept_host_socket(self, ws_, *host_, request, generation, session_token_, ending_,
                                                   session_expiry_);
    if (!accepted) co_return;
    socket_id_ = *accepted;
    asio::co_spawn(ws_.get_executor(), [self] { return self->writer(); }, asio::detached);
    co_await read_text_frames(ws_, *room_, ending_, *this);
    end();
    host_->unregister_socket(socket_id_);
  }

  // Closes the connection; call it on the connection's strand.
  void end() {
    if (ending_) return;
    ending_ = true;
    output_ready_->close();
    room_->close();
    session_expiry_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // Takes over a subscription: its receiver becomes the live source and its
  // replay (snapshot or chunks) is sent before anything live.
  void take(pty::TerminalOutputSubscription subscription, bool initial) {
    receiver_ = std::move(subscription.receiver);
    receiver_.set_waker([weak = std::weak_ptr<Notifier>(output_ready_)] {
      if (auto notifier = weak.lock()) notifier->notify();
    });
    if (subscription.replay) {
      if (auto* snapshot = std::get_if<pty::TerminalOutputRecovery::Snapshot>(&subscription.replay->value)) {
        // An empty history at attach sends nothing: the first frame is then
        // the first output.
        if (!(initial && snapshot->data.empty())) {
          queue(RemoteTerminalEvent{RemoteTerminalEvent::Snapshot{std::move(snapshot->data), snapshot->seq}});
        }
        last_sent_seq_ = snapshot->seq;
      } else {
        auto& delta = std::get<pty::TerminalOutputRecovery::Delta>(subscription.replay->value);
        for (auto& chunk : delta.chunks) {
          queue(RemoteTerminalEvent{RemoteTerminalEvent::Output{std::move(chunk.data), chunk.seq}});
        }
        last_sent_seq_ = delta.last_seq;
      }
    }
    // An exit that happened among the events this viewer lost.
    if (!initial && subscription.exited && !exit_sent_) {
      queue(RemoteTerminalEvent{RemoteTerminalEvent::Exit{subscription.exit_code}});
      exit_sent_ = true;
    }
  }

  void queue(const RemoteTerminalEvent& event) { replay_.push_back(pty::serialize_remote_terminal_event(event)); }

  void queue_error(std::string message) {
    std::string frame = pty::serialize_remote_terminal_event(RemoteTerminalEvent{RemoteTerminalEvent::Error{
        std::move(message)}});
    error_bytes_ += frame.size();
    errors_.push_back(std::move(frame));
    output_ready_->notify();
  }

  // Lost events: catch up from the last sequence number sent, under the
  // terminal's lock together with a fresh subscription.
  bool recover() {
    auto state = state_.lock();
    if (!state) return false;
    auto subscription = pty::subscribe_terminal_output(*state, id_, pty::OutputReplay::Since, last_sent_seq_);
    if (!subscription) return false;  // the terminal is gone
    take(std::move(*subscription), /*initial=*/false);
    return true;
  }

  // The next frame for the browser, or nothing when the socket is to end.
  // `wait` is set when there is nothing yet.
  std::optional<std::string> next_frame(bool& wait, bool& is_error) {
    wait = false;
    is_error = false;
    if (!errors_.empty()) {
      std::string frame = std::move(errors_.front());
      errors_.pop_front();
      error_bytes_ -= frame.size();
      is_error = true;
      return frame;
    }
    if (!replay_.empty()) {
      std::string frame = std::move(replay_.front());
      replay_.pop_front();
      return frame;
    }
    output_ready_->arm();
    for (;;) {
      auto received = receiver_.try_recv();
      if (auto* item = std::get_if<pty::OutputEvents::Item>(&received)) {
        const RemoteTerminalEvent& event = **item;
        if (const auto* output = std::get_if<RemoteTerminalEvent::Output>(&event.value)) {
          last_sent_seq_ = output->seq;
        } else if (std::holds_alternative<RemoteTerminalEvent::Exit>(event.value)) {
          exit_sent_ = true;
        }
        return pty::serialize_remote_terminal_event(event);
      }
      if (std::holds_alternative<Lagged>(received)) {
        if (!recover()) return std::nullopt;
        if (!replay_.empty()) {
          std::string frame = std::move(replay_.front());
          replay_.pop_front();
          return frame;
        }
        continue;
      }
      if (std::holds_alternative<Closed>(received)) return std::nullopt;
      wait = true;
      return std::string();
    }
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    ws_.text(true);
    bool closed_channel = false;
    while (!ending_) {
      bool wait = false;
      bool is_error = false;
      auto frame = next_frame(wait, is_error);
      if (!frame) {
        closed_channel = true;
        break;
      }
      if (wait) {
        co_await output_ready_->wait();
        continue;
      }
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), use_nothrow);
      if (ec) break;
      if (is_error) room_->notify();
    }
    if (closed_channel && !ending_) {
      // The terminal was removed: say goodbye properly, then end.
      co_await ws_.async_close(websocket::close_code::normal, use_nothrow);
    }
    end();
  }

  bool full() const override { return error_bytes_ >= kMaxPendingErrorBytes; }

  void handle(const std::string& text) override {
    auto message = pty::deserialize_remote_client_message(text);
    if (!message) {
      queue_error(message.error());
      return;
    }
    auto state = state_.lock();
    if (!state) return;
    if (const auto* input = std::get_if<pty::RemoteClientMessage::Input>(&message->value)) {
      auto bytes = base64_decode(input->data);
      if (!bytes) {
        queue_error(bytes.error());
        return;
      }
      if (auto written = pty::write_terminal(*state, id_, *bytes); !written) queue_error(written.error());
    } else {
      const auto& resize = std::get<pty::RemoteClientMessage::Resize>(message->value);
      if (auto resized = pty::resize_terminal(*state, id_, resize.rows, resize.cols); !resized) {
        queue_error(resized.error());
      }
    }
  }


  WebSocket ws_;
  std::shared_ptr<RemoteHostState> host_;
  std::string session_token_;
  std::weak_ptr<app::AppState> state_;
  std::string id_;
  std::shared_ptr<Notifier> output_ready_;
  std::shared_ptr<Notifier> room_;
  asio::steady_timer session_expiry_;
  pty::OutputEvents::Receiver receiver_;
  std::deque<std::string> replay_;
  std::deque<std::string> errors_;
  std::size_t error_bytes_ = 0;
  std::uint64_t last_sent_seq_ = 0;
  bool exit_sent_ = false;
  bool ending_ = false;
  std::uint64_t socket_id_ = 0;
};

}  // namespace

HttpAnswer terminal_list_answer(const RemoteHostState& host) {
  json::Ordered body = json::Ordered::object();
  body["host"] = fmt::format("{}:{}", host.host_name(), host.port());
  json::Ordered list = json::Ordered::array();
  if (auto state = host.app_state().lock()) {
    for (const auto& terminal : pty::terminal_registry(*state)->all()) {
      list.push_back(json::write_record(terminal->summary()));
    }
  }
  body["terminals"] = std::move(list);
  return text_answer(200, std::string(kJsonType), json::dump_compact(body));
}

asio::awaitable<void> serve_terminal_socket(std::shared_ptr<ServerContext> context, beast::tcp_stream stream,
                                            Request request, std::string term_id, std::string session_token,
                                            std::uint64_t generation) {
  auto state = context->host->app_state().lock();
  auto subscription = state ? pty::subscribe_terminal_output(*state, term_id, pty::OutputReplay::Retained)
                            : Result<pty::TerminalOutputSubscription>(fail("Terminal not found"));
  state.reset();
  if (!subscription) {
    auto response = to_response(empty_answer(404), request.version(), false);
    co_await http::async_write(stream, response, use_nothrow);
    co_return;
  }
  auto connection = std::make_shared<TerminalConnection>(std::move(stream), context->host, std::move(term_id),
                                                         std::move(session_token), std::move(*subscription));
  co_await connection->run(std::move(request), generation);
}

}  // namespace korvanel::remote::detail
