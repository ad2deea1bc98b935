#include "pty/pump.hpp"

#include <array>

#include "app/app_state.hpp"

namespace korvanel::pty {

std::string output_event_payload(const std::string& data_base64, std::uint64_t seq) {
  const std::string seq_text = std::to_string(seq);
  std::string out;
  out.reserve(data_base64.size() + seq_text.size() + 40);
  // Base64 text needs no JSON escaping.
  out += R"({"data":")";
  out += data_base64;
  out += R"(","seq":)";
  out += seq_text;
  out += R"(,"snapshot":false})";
  return out;
}

namespace {

// The page's troubles are not the terminal's: an emit that fails is dropped.
void emit_to_page(const std::shared_ptr<app::EventSink>& sink, std::string_view event, std::string payload) {
  try {
    sink->emit(event, std::move(payload));
  } catch (const std::exception&) {
  }
}

// The page's sink, when a page is there: without one, no payload is built.
std::shared_ptr<app::EventSink> page_sink(const std::weak_ptr<app::AppState>& state) {
  auto app = state.lock();
  return app ? app->app_handle.get() : nullptr;
}

}  // namespace

void pty_output_pump(std::shared_ptr<PtyTerminal> terminal, std::weak_ptr<app::AppState> state,
                     std::chrono::milliseconds exit_status_wait) {
  const std::string data_event = "pty-data-" + terminal->id();
  const std::string exit_event = "pty-exit-" + terminal->id();
  os::PtyMaster& master = *terminal->master();
  std::array<char, kReadBlock> buffer;

  while (!terminal->cancelled()) {
    if (terminal->input_pending()) terminal->flush_input();
    const auto read = master.read_some(buffer);
    if (read.ended) break;
    if (read.bytes == 0) {
      master.wait(terminal->input_pending());
      continue;
    }

    auto chunk = std::make_shared<OutputChunk>(OutputChunk{std::string(buffer.data(), read.bytes), 0});
    // Encoded once, outside the lock; every live subscriber shares the event.
    std::string encoded = encode_output_base64(chunk->data);
    std::shared_ptr<const RemoteTerminalEvent> event;
    const std::uint64_t seq = terminal->with_state([&](TerminalOutputState& s) -> std::uint64_t {
      if (s.removed) return 0;
      const std::uint64_t n = s.history.append(std::move(chunk));
      if (s.output_events.receiver_count() > 0) {
        event = std::make_shared<const RemoteTerminalEvent>(
            RemoteTerminalEvent{RemoteTerminalEvent::Output{std::move(encoded), n}});
        s.output_events.send_shared(event);
      }
      return n;
    });
    if (auto sink = page_sink(state)) {
      const std::string& data = event ? std::get<RemoteTerminalEvent::Output>(event->value).data : encoded;
      emit_to_page(sink, data_event, output_event_payload(data, seq));
    }
  }

  // End of output. The exit status is collected outside the terminal's lock;
  // `exited`, `exitCode` and the "exit" event are then set in one hold of it.
  if (!terminal->cancelled()) {
    const auto status = terminal->child()->wait_for(exit_status_wait);
    terminal->with_state([&](TerminalOutputState& s) {
      if (s.removed) return;
      s.exited = true;
      s.exit_code = status ? status->code : std::nullopt;
      s.output_events.send(RemoteTerminalEvent{RemoteTerminalEvent::Exit{s.exit_code}});
    });
  }
  if (auto sink = page_sink(state)) emit_to_page(sink, exit_event, "null");
}

}  // namespace korvanel::pty
