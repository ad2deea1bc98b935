#pragma once
// The clipboard worker of a session ("remote-webrtc-clipboard"): the X
// clipboard can keep a reader waiting on a slow owner, so the data-channel
// handler only queues jobs and this thread runs them in order, handing
// each answer back to the session thread, which writes it on the channel
// the request came on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.hpp"
#include "base/result.hpp"
#include "media/channel.hpp"

namespace korvanel::remote_desktop {

// Characters (Unicode scalar values) a read hands back, and the UTF-8
// bytes a set may carry.
inline constexpr std::size_t kClipboardTextLimit = 1'048'576;

struct ClipboardJob {
  std::string client_id;
  json::Json client_sent_at_ms;
  std::uint64_t host_command_started_at_ms = 0;
  std::uint16_t channel_id = 0;
  std::optional<std::string> text;  // present for a set
  json::Json request_id;             // echoed, so the client can match the answer
};

struct ClipboardReply {
  std::uint16_t channel_id = 0;
  json::Json answer;
};

// The system clipboard, or a test's. `read` answers none when the clipboard
// holds no text.
struct ClipboardAccess {
  std::function<Result<std::optional<std::string>>()> read;
  std::function<Status(std::string_view)> write;
};
ClipboardAccess system_clipboard();

// Runs one job; the duration from `started` is measured with the steady clock.
ClipboardReply run_clipboard_job(const ClipboardJob& job, const ClipboardAccess& access);

// Until the job queue closes and is drained, or the replies are refused.
void run_clipboard_worker(media::ChannelPtr<ClipboardJob> jobs, media::ChannelPtr<ClipboardReply> replies,
                          ClipboardAccess access);
Result<std::thread> start_clipboard_worker(media::ChannelPtr<ClipboardJob> jobs,
                                           media::ChannelPtr<ClipboardReply> replies, ClipboardAccess access);

}  // namespace korvanel::remote_desktop
