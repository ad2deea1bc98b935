#pragma once
// The data-channel messages of a session: the raw "ping", the pointer and
// keyboard commands injected on the desktop, the video controls for the
// encode worker, clipboard jobs for the clipboard worker and the file
// transfers. Every message is answered on the channel it came on, whichever
// of "control" and "input" that is. It all runs on the session thread.
//
// Pointer coordinates come in the pixels of the frame the viewer shows
// ("frameWidth" x "frameHeight"): they are mapped over the screen area of
// the last frame sent, which is what the viewer actually sees, so a click
// lands where it was shown even on a monitor away from 0, 0.
//
// Keys and buttons a viewer pressed and did not release (its key_up lost
// with the connection) are released when the session ends or a channel
// closes, so the desktop is not left with a held Ctrl or a pressed button.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "capture/frame_source.hpp"
#include "media/channel.hpp"
#include "media/clock.hpp"
#include "media/video_types.hpp"
#include "remote_desktop/clipboard_worker.hpp"
#include "remote_desktop/session.hpp"
#include "remote_desktop/transfers.hpp"

namespace korvanel::remote_desktop {

// Input injection and the screen's geometry; the desktop's or a test's.
class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  virtual Result<json::Json> type_text(std::string_view text) = 0;
  virtual Result<json::Json> press_key(std::string_view key) = 0;
  virtual Result<json::Json> key_state(std::string_view key, bool up) = 0;
  virtual Result<json::Json> move(std::int32_t x, std::int32_t y) = 0;
  virtual Result<json::Json> click(std::int32_t x, std::int32_t y, std::string_view button, bool double_click) = 0;
  virtual Result<json::Json> button_state(std::string_view button, bool up) = 0;
  virtual Result<json::Json> drag(std::int32_t start_x, std::int32_t start_y, std::int32_t end_x, std::int32_t end_y,
                                  std::string_view button, std::optional<std::uint32_t> steps) = 0;
  virtual Result<json::Json> scroll(std::optional<std::int32_t> x, std::optional<std::int32_t> y,
                                    std::int32_t delta_y) = 0;
  virtual std::optional<capture::PlainRect> virtual_screen() = 0;
  virtual std::optional<capture::PlainRect> monitor(const std::string& id) = 0;
};
// XTest on the display of DISPLAY.
std::unique_ptr<DesktopInput> native_desktop_input();

// Key-frame requests, from the viewer's messages and the peer's RTCP alike,
// share one counter and one rate limit.
struct KeyframeLimiter {
  std::uint64_t total = 0;
  std::optional<media::SteadyTime> last_forwarded;
  // Counts one request; true (and now recorded) when it may go to the worker.
  bool request(media::SteadyTime now, std::chrono::milliseconds gap);
};

// What a viewer holds down: released when the session or a channel ends.
struct HeldInput {
  std::set<std::string> keys;
  std::set<std::string> buttons;
};

// The part of a session the data-channel messages work on; the session
// loop owns it and reads the settings, target and key-frame state back.
struct ChannelSession {
  std::string client_id;
  SessionStack* stack = nullptr;
  std::shared_ptr<SessionState> state;
  MediaSignalSender sender;
  DesktopInput* input = nullptr;
  media::MediaClock* clock = nullptr;
  std::function<std::uint64_t()> wall_ms;
  std::chrono::milliseconds keyframe_gap{1500};

  // None until the encode worker runs: commands then only change the state.
  media::ChannelPtr<media::EncoderCommand> encoder;
  media::VideoEncodeSettings settings;
  std::string profile = "balanced";
  media::VideoTarget target = media::VideoTarget::desktop();
  KeyframeLimiter keyframes;
  bool keyframe_pending = true;
  // The screen area of the last frame sent to the viewer.
  std::optional<capture::PlainRect> sent_frame_area;

  // None when the clipboard worker could not be started.
  media::ChannelPtr<ClipboardJob> clipboard;
  std::unique_ptr<FileTransfers> transfers;
  HeldInput held;
};

// One data-channel message (text or binary) from `channel`.
void handle_webrtc_channel_message(ChannelSession& session, std::uint16_t channel, bool binary, std::string_view data);

// Compact JSON on the channel. Errors: the stack's ("RTC channel is no
// longer available", "RTC channel did not accept the payload", ...).
Status send_channel_json(SessionStack& stack, std::uint16_t channel, const json::Json& value);

// Nothing without a worker; "Video encode worker channel closed: ..." when
// it is gone.
Status send_encoder_command(ChannelSession& session, media::EncoderCommand command);

// Frame-relative coordinates (the message's "frameWidth", "frameHeight")
// mapped over the sent frame's screen area, else the target's; unchanged
// without a usable frame size or area.
std::pair<std::int32_t, std::int32_t> scale_pointer_to_capture(std::int32_t x, std::int32_t y,
                                                               const json::Json& message,
                                                               const media::VideoTarget& target,
                                                               const std::optional<capture::PlainRect>& sent_area,
                                                               DesktopInput& input);

// A worker's answer written on its channel; a text too large for the
// viewer's message limit is answered with an "input_error" instead.
void deliver_clipboard_reply(ChannelSession& session, ClipboardReply reply);

// Releases whatever the viewer still holds.
void release_held_input(ChannelSession& session);

// "desktop", "window {id}", "monitor {id}".
std::string describe_target(const media::VideoTarget& target);

}  // namespace korvanel::remote_desktop
