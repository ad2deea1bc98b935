#include "pty/pump.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <span>

#include "app/app_state.hpp"
#include "pty/operations.hpp"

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
  ::pthread_setname_np(::pthread_self(), "pty-pump");
  const std::string data_event = "pty-data-" + terminal->id();
  const std::string exit_event = "pty-exit-" + terminal->id();
  os::PtyMaster& master = *terminal->master();
  // Less than kChunkFill is held before each read, so every read has at
  // least kReadRoom of space.
  std::array<char, kMaxChunk> buffer;
  std::size_t filled = 0;
  // The base64 of buffer[0, encoded_upto): whole 3-byte groups are encoded
  // after each read, which also gives the terminal time to refill before the
  // next read (reading again at once finds it half empty).
  std::string encoded;
  std::size_t encoded_upto = 0;
  const auto encode_up_to = [&](std::size_t end) {
    if (end > encoded_upto) {
      encoded += encode_output_base64(std::string_view(buffer.data() + encoded_upto, end - encoded_upto));
      encoded_upto = end;
    }
  };

  // Publishes buffer[0, end) as one chunk; the bytes after it start the next.
  const auto publish_up_to = [&](std::size_t end) {
    encode_up_to(end);
    const PublishedOutput published =
        append_terminal_output(*terminal, std::string(buffer.data(), end), std::move(encoded));
    std::memmove(buffer.data(), buffer.data() + end, filled - end);
    filled -= end;
    encoded = std::string();
    encoded_upto = 0;
    if (auto sink = page_sink(state)) {
      emit_to_page(sink, data_event, output_event_payload(published.base64(), published.seq));
    }
  };

  while (!terminal->cancelled()) {
    if (terminal->input_pending()) terminal->flush_input();
    const auto read = master.read_some(std::span(buffer).subspan(filled));
    if (read.ended) break;
    if (read.bytes == 0) {
      // Nothing more right now: what was read goes out before the pump sleeps.
      if (filled > 0) {
        publish_up_to(filled);
        continue;
      }
      master.wait(terminal->input_pending());
      continue;
    }
    filled += read.bytes;
    const std::size_t whole_groups = filled / 3 * 3;
    if (filled >= kChunkFill) {
      publish_up_to(whole_groups);
    } else {
      encode_up_to(whole_groups);
    }
  }
  if (filled > 0 && !terminal->cancelled()) publish_up_to(filled);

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
