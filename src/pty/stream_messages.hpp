#pragma once
// The two small messages of a terminal stream: what a terminal tells its
// viewers (its live channel carries these, and the terminal page socket
// sends them as frames), and what a viewer sends back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace korvanel::pty {

struct RemoteTerminalEvent {
  // The whole retained output: the viewer resets its screen and draws it.
  struct Snapshot {
    std::string data;  // standard base64 with padding
    std::uint64_t seq = 0;
  };
  // One chunk of new output.
  struct Output {
    std::string data;  // standard base64 with padding
    std::uint64_t seq = 0;
  };
  // The program ended; no code when it could not be collected or the
  // terminal was killed.
  struct Exit {
    std::optional<std::uint32_t> exit_code;
  };
  // An input or resize could not be applied, or a frame was not understood.
  struct Error {
    std::string message;
  };
  std::variant<Snapshot, Output, Exit, Error> value;
};

struct RemoteClientMessage {
  // Keyboard input: the bytes to type, as standard base64 with padding.
  struct Input {
    static constexpr std::string_view kRecordName = "variant RemoteClientMessage::Input";
    std::string data;
    template <class V>
    void fields(V& v) {
      v.required("data", data);
    }
  };
  // A new size in character cells.
  struct Resize {
    static constexpr std::string_view kRecordName = "variant RemoteClientMessage::Resize";
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    template <class V>
    void fields(V& v) {
      v.required("rows", rows);
      v.required("cols", cols);
    }
  };
  std::variant<Input, Resize> value;
};

// Compact JSON, `type` first, then the variant's fields in their order.
std::string serialize_remote_terminal_event(const RemoteTerminalEvent& event);

// Reads a frame from a viewer; unknown keys are ignored. The error texts
// name the expected shape, for the caller to send back as an "error" event.
Result<RemoteClientMessage> deserialize_remote_client_message(std::string_view text);

}  // namespace korvanel::pty
