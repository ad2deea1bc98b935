// The terminal list and the terminal socket of the terminal page.
//
// A socket first sends the terminal's retained output as one snapshot, then
// every live chunk in order. At most one frame is in flight toward the
// browser and the live channel is read only when that frame has gone, so a
// slow or stalled browser holds at most the channel's ring and one catch-up,
// never a queue that grows. A browser that falls so far behind that the
// channel dropped events for it catches up in place from the last sequence
// number it was sent (the chunks after it, or a snapshot when they are gone).
//
// Output that piled up while a frame was in flight goes out as one "output"
// frame (its seq is that of the last chunk in it), up to kMaxFrameData: when
// output is fast the per-frame cost is paid once per batch, not once per
// read. Chunks are joined as base64 text, which is exact while every chunk
// but the last is a whole number of 3-byte groups (no padding); a padded
// chunk ends its frame. The chunks' text is written from the live events
// themselves (a gather write), never copied into a frame string. While the
// terminal floods, the writer waits kFloodGather after each frame so that
// the next one carries several chunks: the writer is then woken once per
// frame instead of once per chunk.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "base/runtime_asio.hpp"
#include "pty/operations.hpp"
#include "pty/stream_messages.hpp"
#include "pty/terminal.hpp"
#include "remote/server_internal.hpp"

namespace korvanel::remote::detail {

namespace {

// Error frames waiting for the browser; beyond this the socket stops reading
// the browser's frames until they have gone out.
constexpr std::size_t kMaxPendingErrorBytes = 64u << 10;
// Base64 text of the chunks joined into one output frame.
constexpr std::size_t kMaxFrameData = 256u << 10;
// The base64 of the smallest chunk the pump publishes because it filled up:
// the terminal had more ready than one chunk holds.
constexpr std::size_t kFullChunkText = pty::kChunkFill / 3 * 4;
// While a terminal floods (the last chunk sent was full), the writer lets
// the next chunks gather this long before it sends them: one wake-up, one
// write and one frame for several chunks instead of one each, and the pump's
// publishes wake nobody meanwhile. About the time a full frame of output
// takes to come at full speed; only a flood waits for it.
constexpr std::chrono::milliseconds kFloodGather{2};

constexpr std::string_view kOutputFrameHead = R"({"type":"output","data":")";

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
        gather_(ws_.get_executor()),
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
    gather_.cancel();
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
        // Joined by the same rule as live output.
        RemoteTerminalEvent::Output joined;
        for (auto& chunk : delta.chunks) {
          if (!joined.data.empty() && (joined.data.ends_with('=') || joined.data.size() >= kMaxFrameData)) {
            queue(RemoteTerminalEvent{std::move(joined)});
            joined = {};
          }
          joined.data += chunk.data;
          joined.seq = chunk.seq;
        }
        if (!joined.data.empty()) queue(RemoteTerminalEvent{std::move(joined)});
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

  // One frame toward the browser: a whole text, or live output events
  // written as one "output" frame straight from their data.
  struct OutFrame {
    std::string text;
    std::vector<pty::OutputEvents::Item> outputs;
    std::string tail;
    bool is_error = false;

    void clear() {
      text.clear();
      outputs.clear();
      tail.clear();
      is_error = false;
    }
    // Its last chunk filled the pump's buffer (a chunk published at a pause
    // is smaller, or padded), and more frames may join.
    bool flooding() const {
      if (outputs.empty()) return false;
      const std::string& last = output_of(*outputs.back()).data;
      if (last.size() < kFullChunkText || last.ends_with('=')) return false;
      std::size_t bytes = 0;
      for (const auto& item : outputs) bytes += output_of(*item).data.size();
      return bytes < kMaxFrameData;
    }
    std::vector<asio::const_buffer> buffers() const {
      std::vector<asio::const_buffer> out;
      if (outputs.empty()) {
        out.push_back(asio::buffer(text));
        return out;
      }
      out.reserve(outputs.size() + 2);
      out.push_back(asio::buffer(kOutputFrameHead.data(), kOutputFrameHead.size()));
      for (const auto& item : outputs) out.push_back(asio::buffer(output_of(*item).data));
      out.push_back(asio::buffer(tail));
      return out;
    }
  };
  enum class Next { Send, Wait, End };

  static const RemoteTerminalEvent::Output& output_of(const RemoteTerminalEvent& event) {
    return std::get<RemoteTerminalEvent::Output>(event.value);
  }

  bool take_replay(OutFrame& out) {
    if (replay_.empty()) return false;
    out.text = std::move(replay_.front());
    replay_.pop_front();
    return true;
  }

  // Adds the output events already waiting to `out`, while they join
  // exactly and the frame has room; anything else is held for the next frame.
  void coalesce(OutFrame& out) {
    std::size_t bytes = output_of(*out.outputs.back()).data.size();
    while (bytes < kMaxFrameData && !output_of(*out.outputs.back()).data.ends_with('=')) {
      auto more = receiver_.try_recv();
      auto* item = std::get_if<pty::OutputEvents::Item>(&more);
      if (item && std::holds_alternative<RemoteTerminalEvent::Output>((*item)->value)) {
        bytes += output_of(**item).data.size();
        out.outputs.push_back(std::move(*item));
        continue;
      }
      if (!std::holds_alternative<Empty>(more)) held_ = std::move(more);
      return;
    }
  }

  // The next frame for the browser into `out`.
  Next next_frame(OutFrame& out) {
    out.clear();
    if (!errors_.empty()) {
      out.text = std::move(errors_.front());
      errors_.pop_front();
      error_bytes_ -= out.text.size();
      out.is_error = true;
      return Next::Send;
    }
    if (take_replay(out)) return Next::Send;
    output_ready_->arm();
    for (;;) {
      pty::OutputEvents::RecvResult received;
      if (held_) {
        received = std::move(*held_);
        held_.reset();
      } else {
        received = receiver_.try_recv();
      }
      if (auto* item = std::get_if<pty::OutputEvents::Item>(&received)) {
        const RemoteTerminalEvent& event = **item;
        if (std::holds_alternative<RemoteTerminalEvent::Output>(event.value)) {
          out.outputs.push_back(std::move(*item));
          coalesce(out);
          last_sent_seq_ = output_of(*out.outputs.back()).seq;
          out.tail = R"(","seq":)" + std::to_string(last_sent_seq_) + "}";
          return Next::Send;
        }
        if (std::holds_alternative<RemoteTerminalEvent::Exit>(event.value)) exit_sent_ = true;
        out.text = pty::serialize_remote_terminal_event(event);
        return Next::Send;
      }
      if (std::holds_alternative<Lagged>(received)) {
        if (!recover()) return Next::End;
        if (take_replay(out)) return Next::Send;
        continue;
      }
      if (std::holds_alternative<Closed>(received)) return Next::End;
      return Next::Wait;
    }
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    ws_.text(true);
    // A frame goes out as one WebSocket frame in one write. Left on, the
    // stream cuts every message into 4 KiB frames, one write each: a joined
    // output frame of 256 KiB took 64 writes.
    ws_.auto_fragment(false);
    bool closed_channel = false;
    OutFrame frame;
    while (!ending_) {
      const Next next = next_frame(frame);
      if (next == Next::End) {
        closed_channel = true;
        break;
      }
      if (next == Next::Wait) {
        co_await output_ready_->wait();
        continue;
      }
      const auto buffers = frame.buffers();
      auto [ec, n] = co_await ws_.async_write(buffers, use_nothrow);
      if (ec) break;
      if (frame.is_error) room_->notify();
      if (frame.flooding() && errors_.empty()) {
        gather_.expires_after(kFloodGather);
        co_await gather_.async_wait(use_nothrow);
      }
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
  asio::steady_timer gather_;
  pty::OutputEvents::Receiver receiver_;
  // What the receiver gave that could not join the frame before it.
  std::optional<pty::OutputEvents::RecvResult> held_;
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
