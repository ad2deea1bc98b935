#pragma once
// What the viewer's RTCP means for the streams we send: receiver reports
// give the round trip and the video stream's loss, PLI and FIR become
// key-frame requests for the video's mid, NACKs resend packets from the
// writer's history. Feedback about an SSRC that is not one of ours is
// ignored: the peer cannot make us act on somebody else's stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/peer_connection.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"

namespace korvanel::webrtc {

class MediaFeedback {
 public:
  // Without a round trip measured yet, a NACKed packet goes again at most this often.
  static constexpr std::uint64_t kDefaultResendIntervalMs = 100;

  // `events` gets the key-frame requests; `resends` the plain RTP packets to send again.
  void handle(std::string_view compound, const std::vector<RtpWriter*>& writers, std::uint64_t now_ms,
              std::vector<StackEvent>& events, std::vector<std::string>& resends);

  std::optional<double> round_trip_ms() const { return round_trip_ms_; }
  // The video stream's running figures: PLI, FIR and NACK counts, loss.
  const StackEvent& video() const { return video_; }

 private:
  std::optional<double> round_trip_ms_;
  StackEvent video_{.kind = StackEvent::Kind::EgressStatistics};
};

}  // namespace korvanel::webrtc
