#pragma once
// The session helper's desktop previews: one set of settings, one cached
// preview and a sequence number shared by every client of the helper.
//
// A preview costs a screen capture and a JPEG encoding, so they are made
// sparingly: within the interval the cached one is answered, a capture that
// shows nothing new (same image, same place) keeps the old sequence number
// and reaches no stream, and the refresher captures only while somebody
// applied settings in the last few seconds. New previews go, serialised
// once, to a broadcast channel of 8 that every open stream socket reads; a
// socket that falls behind loses frames instead of holding memory.
//
// The fields sit behind one mutex that is held only to read or update them
// and to hand a preview to the channel; never during a capture, a
// serialisation or a send.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channels.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "model/helper_requests.hpp"

namespace korvanel::endpoint {

// Takes one preview of the whole desktop (a CaptureResult); blocks.
using HelperPreviewCapture = std::function<Result<json::Json>(std::int32_t max_width, std::int32_t quality)>;

inline constexpr std::size_t kPreviewBroadcastCapacity = 8;
// The refresher keeps producing previews this long after the latest
// settings call.
inline constexpr std::uint64_t kPreviewRefreshWindowMs = 5000;

class SessionHelperState {
 public:
  explicit SessionHelperState(HelperPreviewCapture capture);

  struct Settings {
    model::PreviewSettings preview;
    std::uint64_t last_request_ms = 0;
    std::uint64_t last_capture_ms = 0;
    std::uint64_t sequence = 0;
    std::size_t open_streams = 0;
  };
  Settings settings() const;

  // An open stream socket keeps the refresher producing previews while it
  // lives: a viewer that only watches the stream must not freeze after the
  // refresh window of its opening.
  void stream_opened();
  void stream_closed();
  std::optional<json::Json> cached() const;

  // Every new preview as its compact JSON text.
  Broadcast<std::string>::Receiver subscribe() { return frames_.subscribe(); }

 private:
  friend void configure_session_helper_preview(SessionHelperState&, std::optional<std::int32_t>,
                                               std::optional<std::int32_t>, std::optional<std::int64_t>);
  friend void touch_session_helper_preview(SessionHelperState&);
  friend Result<json::Json> session_helper_preview(SessionHelperState&, bool);

  HelperPreviewCapture capture_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> fingerprint_;
  std::optional<json::Json> cached_;
  model::PreviewSettings preview_;
  std::uint64_t last_request_ms_ = 0;
  std::uint64_t last_capture_ms_ = 0;
  std::uint64_t sequence_ = 0;
  std::size_t open_streams_ = 0;
  // Keeps the frames of two producers in the order of their sequence
  // numbers on the channel: taken just before the state's mutex is let go,
  // held while the frame is serialised and sent, never the other way round.
  std::mutex publish_;
  Broadcast<std::string> frames_{kPreviewBroadcastCapacity};
};

// The helper's shared state with the screen capture (or the capture a test
// gives) behind it.
std::shared_ptr<SessionHelperState> new_session_helper_state(HelperPreviewCapture capture = nullptr);

// Sets all three settings (an absent one returns to its default: 1280, 60,
// 125 ms; given ones are held to at least 320, 30..90 and 40..1000 ms) and
// the last request time. The latest call wins for every client.
void configure_session_helper_preview(SessionHelperState& state, std::optional<std::int32_t> max_width,
                                      std::optional<std::int32_t> quality, std::optional<std::int64_t> interval_ms);
// Only the last request time, keeping the settings.
void touch_session_helper_preview(SessionHelperState& state);

// The cached preview (`previewCached` true) while it is younger than the
// interval and `forced` is off; otherwise a new capture, which is a new
// preview (next `previewSequence`, `capturedAt`, `previewCached` false, sent
// to the streams) unless it shows exactly what the cached one shows.
Result<json::Json> session_helper_preview(SessionHelperState& state, bool forced);

// The refresher thread's body: forever, a forced preview when settings were
// applied within the refresh window (or a stream is open) and the interval
// has passed since the last capture, then a sleep of half the interval. `sleep` is the system's
// unless a test drives the time; `running` ends the loop when it says no.
struct RefresherHooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> running;
};
void helper_preview_refresher(std::shared_ptr<SessionHelperState> state, RefresherHooks hooks = {});
// Whether the refresher captures now.
bool preview_refresh_due(const SessionHelperState& state, std::uint64_t now);
// Half the interval held to 40..1000 ms first: 20..500 ms.
std::chrono::milliseconds preview_refresher_sleep(std::int64_t interval_ms);

// SipHash-c-d of `data` under the keys (k0, k1).
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);
// What tells two captures apart: the image text and its placement, under
// SipHash-1-3 with zero keys; none without a `base64` text.
std::optional<std::uint64_t> preview_fingerprint(const json::Json& capture);

// "ws://…/preview-stream" (or wss) of `endpoint`, with maxWidth, quality and
// intervalMs of `options` when each is an integer, in that order; none for
// an endpoint that is neither http nor https.
std::optional<std::string> preview_stream_url_for(std::string_view endpoint, const std::optional<json::Json>& options);
// The same for the ready session helper of this machine; none without one.
std::optional<std::string> session_helper_preview_stream_url(const std::optional<json::Json>& options);

// A query parameter as a decimal integer of the type's width (an optional
// sign first); anything else is absent.
std::optional<std::int32_t> query_i32(std::string_view text);
std::optional<std::int64_t> query_i64(std::string_view text);

}  // namespace korvanel::endpoint
