#pragma once
// What a browser on the bridge socket sends (invoke, listen, unlisten), the
// options of its listens, and the pieces of the messages the host sends
// back. The answer and event builders themselves are shared with every
// other producer of remote messages (app/remote_messages.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/remote_messages.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::remote {

using app::kKickedMessage;
using app::proxy_error_message;
using app::proxy_event_message;
using app::proxy_event_text;
using app::proxy_result_message;

// Runs one invoke of the browser bridge (command name, named arguments, null
// when the browser sent none) to its answer. Called on the blocking pool;
// may block its thread.
using ProxyDispatch = std::function<Result<json::Json>(const std::string& cmd, const json::Json& args)>;
// Takes one desktop preview (JPEG capture result) at most `max_width` wide
// at `quality`; absent values take the capture's defaults. `interval` is how
// often the listener asks (a session helper that produces the preview keeps
// its cache for that long). Blocks.
using PreviewCapture = std::function<Result<json::Json>(
    std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality, std::chrono::milliseconds interval)>;

inline constexpr std::string_view kRemoteCommandsUnavailable = "Remote commands are not available yet";

inline constexpr std::string_view kTerminalDataPrefix = "pty-data-";
inline constexpr std::string_view kTerminalExitPrefix = "pty-exit-";
inline constexpr std::string_view kPreviewStreamEvent = "desktop-preview-stream";

// One frame from a browser. Unknown keys are ignored.
struct ProxyMessage {
  static constexpr std::string_view kRecordName = "ProxyMessage";
  std::optional<std::uint64_t> id;
  std::string type;
  std::optional<std::string> cmd;
  std::optional<json::Json> args;
  std::optional<std::string> event;
  std::optional<json::Json> options;

  template <class V>
  void fields(V& v) {
    v.optional("id", id);
    v.required("type", type);
    v.optional("cmd", cmd);
    v.optional("args", args);
    v.optional("event", event);
    v.optional("options", options);
  }
};

// A text frame: a JSON object, or its six values as an array in the order
// id, type, cmd, args, event, options (trailing ones may be left out).
Result<ProxyMessage> parse_proxy_message(std::string_view text);

// The options of a listen; a member counts only when it is an unsigned
// integer, anything else is as if it were absent.
struct ListenOptions {
  std::optional<std::uint64_t> after_seq;
  std::optional<std::uint64_t> max_width;
  std::optional<std::uint64_t> quality;
  std::optional<std::uint64_t> interval_ms;
};
ListenOptions read_listen_options(const std::optional<json::Json>& options);

// The payload of a "pty-data-<id>" event: {data, seq (null when unknown), snapshot}.
json::Json terminal_data_payload(std::string data, std::optional<std::uint64_t> seq, bool snapshot);

// Desktop previews are polled every `intervalMs` (125 by default), never
// faster than 25 a second nor slower than one a second.
inline constexpr std::chrono::milliseconds kDefaultPreviewInterval{125};
inline constexpr std::chrono::milliseconds kMinPreviewInterval{40};
inline constexpr std::chrono::milliseconds kMaxPreviewInterval{1000};
std::chrono::milliseconds preview_interval(const ListenOptions& options);

// Numbers a polled preview frame: its own `previewSequence` when it has an
// unsigned one, else the one after `last_sequence` (written into the frame
// with `previewCached` false unless the frame says otherwise). A frame whose
// number equals `last_sequence` is not sent again: nothing. Otherwise
// `last_sequence` moves on and the frame to send is answered.
std::optional<json::Json> number_preview_frame(json::Json frame, std::uint64_t& last_sequence);

}  // namespace korvanel::remote
