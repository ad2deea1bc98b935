/*
 * Adapts webrtc::WebRtcStack to the SessionStack interface that the session loop drives, so the
 * loop can run on this stack or on a scripted one. NativeStack owns its stack through a unique_ptr
 * and forwards each call as it stands, with two exceptions. accept_offer returns only the answer's
 * SDP text. writer_formats turns a missing writer into an empty optional. make_native_stack builds
 * the adapter and passes any creation failure straight back to the caller.
 */
#include "remote_desktop/session_stack.hpp"

#include "webrtc/stack.hpp"

namespace korvanel::remote_desktop {
namespace {

class NativeStack : public SessionStack {
 public:
  // Takes sole ownership of the stack. Every method dereferences stack_, so it must not be null;
  // make_native_stack passes the stack out of a successful Result.
  explicit NativeStack(std::unique_ptr<webrtc::WebRtcStack> stack) : stack_(std::move(stack)) {}

  Status add_local_candidate(const webrtc::Endpoint& address, webrtc::CandidateType type, const webrtc::Endpoint& base,
                             const webrtc::Endpoint& related) override {
    return stack_->add_local_candidate(address, type, base, related);
  }
  Result<std::string> accept_offer(std::string_view sdp, std::uint64_t now_ms) override {
    auto answer = stack_->accept_offer(sdp, now_ms);
    // A rejected offer keeps the stack's own error text, and no part of the answer is returned.
    if (!answer) return fail(answer.error());
    return answer->sdp;
  }
  Status add_remote_candidate(std::string_view line) override { return stack_->add_remote_candidate(line); }
  Status receive(std::string_view datagram, const webrtc::Endpoint& from, const webrtc::Endpoint& local,
                 std::uint64_t now_ms) override {
    return stack_->receive(datagram, from, local, now_ms);
  }
  Status tick(std::uint64_t now_ms) override { return stack_->tick(now_ms); }
  webrtc::StackOutput poll_output() override { return stack_->poll_output(); }
  bool connected() const override { return stack_->connected(); }
  Status send_channel_text(std::uint16_t id, std::string_view text) override {
    return stack_->send_channel_text(id, text);
  }
  // Replaces the interface's UINT64_MAX default with the limit the peer announced.
  std::uint64_t max_message_size() const override { return stack_->peer_max_message(); }
  std::optional<std::vector<webrtc::RtpFormat>> writer_formats(std::string_view mid) override {
    auto* w = stack_->writer(mid);
    // A mid with no writer gives nullopt rather than an empty format list, so callers can tell the
    // two cases apart.
    if (!w) return std::nullopt;
    return w->formats();
  }
  Status write_media(std::string_view mid, int payload_type, std::uint64_t wall_ms, std::uint64_t timestamp,
                     std::string_view payload) override {
    return stack_->write_media(mid, payload_type, wall_ms, timestamp, payload);
  }

 private:
  std::unique_ptr<webrtc::WebRtcStack> stack_;
};

}  // namespace

// Opus 111, PCMU 0, PCMA 8 and the standard H.264 set are what our answer
// carries, and statistics come every second: the stack's own defaults.
Result<std::unique_ptr<SessionStack>> make_native_stack() {
  auto stack = webrtc::WebRtcStack::create();
  if (!stack) return fail(stack.error());
  return std::unique_ptr<SessionStack>(new NativeStack(std::move(*stack)));
}

}  // namespace korvanel::remote_desktop
