#pragma once
// The desktop preview a relay client watches: the session helper's own
// stream when the helper runs, else one preview per interval.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::relay {

inline constexpr std::int32_t kDefaultPreviewWidth = 1280;
inline constexpr std::int32_t kDefaultPreviewQuality = 60;

// Hands one preview to the client; false when the listener has ended.
using PreviewSend = std::function<asio::awaitable<bool>(json::Json preview)>;

// Relays the ready helper's "/preview-stream" (with the listen options in
// its query) preview by preview until it ends; the answer says why it ended
// ("Session helper preview stream endpoint is not available" without a
// helper), after which the caller polls.
asio::awaitable<std::string> relay_helper_preview_stream(std::optional<json::Json> options, PreviewSend send);

// One polled preview: the ready helper's "/capture-screen-preview" with these
// values, else a capture here with the same values. Blocks.
Result<json::Json> poll_preview(Runtime& runtime, std::optional<std::int32_t> max_width,
                                std::optional<std::int32_t> quality, std::chrono::milliseconds interval);

}  // namespace korvanel::relay
