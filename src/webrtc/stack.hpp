#pragma once
// The WebRTC stack of one remote-desktop session as its loop drives it:
// the transport (`PeerConnection`: ICE, DTLS, SRTP), the data channels on
// SCTP over DTLS, the RTP writers of the negotiated media and the RTCP
// that reports on them. Sans-IO like its parts: the loop hands in
// datagrams and ticks and takes out datagrams to send, events and the
// time of the next tick; it never blocks.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "webrtc/media_feedback.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/sctp.hpp"

namespace korvanel::webrtc {

// The name this stack goes by in session notes, the viewer and the status
// command.
inline constexpr std::string_view kStackImplementation = "native";

// Error texts of a data-channel send, for the caller to tell apart.
inline constexpr std::string_view kChannelGone = "RTC channel is no longer available";
inline constexpr std::string_view kChannelNotAccepted = "RTC channel did not accept the payload";
inline constexpr std::string_view kChannelWouldBlock = "RTC channel would block";

// Peer statistics come this often.
inline constexpr std::uint64_t kStatisticsIntervalMs = 1000;

class WebRtcStack {
 public:
  static Result<std::unique_ptr<WebRtcStack>> create(StackOptions options = {});
  ~WebRtcStack();

  Status add_local_candidate(const Endpoint& address, CandidateType type, const Endpoint& base,
                             std::optional<Endpoint> related = std::nullopt) {
    return pc_->add_local_candidate(address, type, base, related);
  }
  Result<SdpAnswer> accept_offer(std::string_view sdp, std::uint64_t now_ms);
  Status add_remote_candidate(std::string_view line) { return pc_->add_remote_candidate(line); }
  Status receive(std::string_view datagram, const Endpoint& from, const Endpoint& local, std::uint64_t now_ms);
  Status tick(std::uint64_t now_ms);
  StackOutput poll_output();

  IceState ice_state() const { return pc_->ice_state(); }
  bool connected() const { return pc_->connected(); }
  PeerConnection& transport() { return *pc_; }

  // Data channels. A message larger than the viewer's a=max-message-size
  // is refused here, before it reaches SCTP.
  Status send_channel(std::uint16_t id, bool binary, std::string_view data);
  Status send_channel_text(std::uint16_t id, std::string_view text) { return send_channel(id, false, text); }
  std::uint64_t buffered_amount(std::uint16_t id) const;
  std::optional<std::string> channel_label(std::uint16_t id) const;
  Status close_channel(std::uint16_t id);
  // A channel of ours; the peer's channels open by themselves.
  Result<std::uint16_t> open_channel(std::string label, ChannelReliability reliability);
  std::uint64_t peer_max_message() const;

  // The RTP writer of a negotiated media section, by its mid.
  RtpWriter* writer(std::string_view mid);
  // Writes one frame (an access unit, an audio block) on the mid's writer.
  Status write_media(std::string_view mid, int payload_type, std::uint64_t wall_ms, std::uint64_t timestamp,
                     std::string_view payload);

 private:
  WebRtcStack() = default;
  Status pump();
  Status start_sctp();
  void handle_rtcp(std::string_view packet);
  void send_reports();
  void emit_statistics();
  void push(StackEvent e) { events_.push_back(std::move(e)); }

  std::unique_ptr<PeerConnection> pc_;
  std::unique_ptr<SctpAssociation> sctp_;
  std::map<std::string, std::unique_ptr<RtpWriter>, std::less<>> writers_;
  std::optional<std::string> video_mid_, data_mid_;
  std::uint64_t now_ = 0;
  std::uint64_t next_report_ = 0, next_statistics_ = 0;
  MediaFeedback feedback_;
  std::deque<StackEvent> events_;
};

}  // namespace korvanel::webrtc
