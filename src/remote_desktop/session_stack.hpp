#pragma once
// What a session loop needs of its WebRTC stack, as an interface so the
// loop runs on a scripted stack in tests; `make_native_stack` wraps ours.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webrtc/candidate.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/rtp.hpp"

namespace korvanel::remote_desktop {

class SessionStack {
 public:
  virtual ~SessionStack() = default;
  virtual Status add_local_candidate(const webrtc::Endpoint& address, webrtc::CandidateType type,
                                     const webrtc::Endpoint& base, const webrtc::Endpoint& related) = 0;
  // The SDP answer.
  virtual Result<std::string> accept_offer(std::string_view sdp, std::uint64_t now_ms) = 0;
  virtual Status add_remote_candidate(std::string_view line) = 0;
  virtual Status receive(std::string_view datagram, const webrtc::Endpoint& from, const webrtc::Endpoint& local,
                         std::uint64_t now_ms) = 0;
  virtual Status tick(std::uint64_t now_ms) = 0;
  virtual webrtc::StackOutput poll_output() = 0;
  virtual bool connected() const = 0;
  virtual Status send_channel_text(std::uint16_t id, std::string_view text) = 0;
  // The largest message the peer takes (its a=max-message-size).
  virtual std::uint64_t max_message_size() const { return UINT64_MAX; }
  // The payload formats of the mid's RTP writer; none without a writer.
  virtual std::optional<std::vector<webrtc::RtpFormat>> writer_formats(std::string_view mid) = 0;
  virtual Status write_media(std::string_view mid, int payload_type, std::uint64_t wall_ms, std::uint64_t timestamp,
                             std::string_view payload) = 0;
};

Result<std::unique_ptr<SessionStack>> make_native_stack();

}  // namespace korvanel::remote_desktop
