#include "remote_desktop/clipboard_worker.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "base/utf8.hpp"
#include "os/clipboard.hpp"

namespace korvanel::remote_desktop {
namespace {

constexpr std::chrono::milliseconds kJobWait{200};

}  // namespace

ClipboardAccess system_clipboard() {
  return {[]() -> Result<std::optional<std::string>> {
            auto text = os::read_clipboard_text();
            if (!text) {
              if (text.error() == os::kClipboardNoText) return std::optional<std::string>();
              return fail(text.error());
            }
            return std::optional<std::string>(std::move(*text));
          },
          [](std::string_view text) -> Status { return os::write_clipboard_text(text); }};
}

ClipboardReply run_clipboard_job(const ClipboardJob& job, const ClipboardAccess& access) {
  const auto started = std::chrono::steady_clock::now();
  Result<json::Json> result;
  if (job.text) {
    if (auto s = access.write(*job.text); !s) result = fail("Failed to set clipboard text: " + s.error());
    else result = json::Json{{"ok", true}, {"length", utf8_length(*job.text)}};
  } else {
    auto text = access.read();
    if (!text) {
      result = fail("Failed to read clipboard: " + text.error());
    } else {
      std::string value = text->value_or("");
      if (value.size() > kClipboardTextLimit) value = std::string(utf8_prefix(value, kClipboardTextLimit));
      result = json::Json{{"ok", true}, {"text", std::move(value)}};
    }
  }
  const double duration =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  json::Json answer{{"type", result ? "input_ack" : "input_error"},
                    {"commandType", job.text ? "clipboard_set" : "clipboard_get"},
                    {"clientId", job.client_id},
                    {"requestId", job.request_id},
                    {"clientSentAtMs", job.client_sent_at_ms},
                    {"hostCommandStartedAtMs", job.host_command_started_at_ms},
                    {"hostCommandDurationMs", duration}};
  if (result) answer["result"] = std::move(*result);
  else answer["error"] = result.error();
  return {job.channel_id, std::move(answer)};
}

void run_clipboard_worker(media::ChannelPtr<ClipboardJob> jobs, media::ChannelPtr<ClipboardReply> replies,
                          ClipboardAccess access) {
  for (;;) {
    auto job = jobs->receive_for(kJobWait);
    if (!job) {
      if (jobs->closed() || replies->closed()) return;
      continue;
    }
    if (!replies->send(run_clipboard_job(*job, access))) return;
  }
}

Result<std::thread> start_clipboard_worker(media::ChannelPtr<ClipboardJob> jobs,
                                           media::ChannelPtr<ClipboardReply> replies, ClipboardAccess access) {
  try {
    return std::thread([jobs = std::move(jobs), replies = std::move(replies), access = std::move(access)]() mutable {
      pthread_setname_np(pthread_self(), std::string("remote-webrtc-clipboard").substr(0, 15).c_str());
      run_clipboard_worker(std::move(jobs), std::move(replies), std::move(access));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace korvanel::remote_desktop
