#pragma once
// The sans-IO WebRTC stack of one session, answering the viewer's offer:
// ICE (controlled), DTLS (our certificate, the peer checked against its
// fingerprint) and SRTP over one bundled transport. Datagrams (with their
// source and the local address they reached) and ticks go in; datagrams to
// send, events and the next deadline come out. Nothing here touches a
// socket or a clock; the session thread drives it alone.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "webrtc/dtls.hpp"
#include "webrtc/ice.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/srtp.hpp"

namespace korvanel::webrtc {

struct StackTransmit {
  Endpoint source;  // a relayed address means: through the TURN server
  Endpoint destination;
  std::string data;
};

struct StackEvent {
  // LocalCandidate: one added after the answer, for the peer to be told.
  // The data-channel, statistics and key-frame kinds come from the
  // `WebRtcStack` facade, which runs SCTP and RTCP over this transport.
  enum class Kind {
    IceStateChanged, SelectedPairChanged, SecureTransportReady, MediaAdded, LocalCandidate,
    DataChannelOpen, DataChannelMessage, DataChannelClosed, PeerStatistics, EgressStatistics, KeyframeRequest,
  };
  Kind kind;
  IceState ice_state = IceState::New;
  Endpoint local, remote;     // SelectedPairChanged
  std::string media_kind;     // MediaAdded: "video" or "audio"; KeyframeRequest: "PLI" or "FIR"
  std::string mid;            // MediaAdded, KeyframeRequest, EgressStatistics
  std::string candidate;      // LocalCandidate: "candidate:..."
  std::uint16_t channel_id = 0;  // DataChannel*
  std::string label;             // DataChannelOpen
  bool binary = false;           // DataChannelMessage
  std::string data;              // DataChannelMessage
  // PeerStatistics: bytes of every datagram each way; EgressStatistics: the
  // video stream's RTP bytes and what the viewer's RTCP said about it.
  std::uint64_t bytes_received = 0, bytes_sent = 0;
  std::optional<double> round_trip_ms;
  std::uint64_t pli_count = 0, fir_count = 0, nack_count = 0;
  std::uint64_t packets_sent = 0, packets_lost = 0;
  double fraction_lost = 0;
};

struct StackDeadline {
  std::uint64_t at_ms;
};

using StackOutput = std::variant<StackTransmit, StackEvent, StackDeadline>;

struct StackOptions {
  IceTimings ice;
  // What our SCTP side will take in one message; answered as-is.
  std::uint64_t max_message_size = 65536;
};

// Process-wide set-up of libsrtp2 (its cipher self-tests) and OpenSSL,
// done once; it costs a few hundred milliseconds on a loaded machine, which
// the first session's answer should not wait for. `PeerConnection::create`
// calls it; a program may call it early to take it off the first session.
void warm_up_stack();

class PeerConnection {
 public:
  static Result<std::unique_ptr<PeerConnection>> create(StackOptions options = {});

  // `base` is the address a candidate sends from: the socket's for host and
  // server-reflexive ones, the relayed address itself for a relayed one.
  // `related` (raddr/rport) defaults to the base.
  Status add_local_candidate(const Endpoint& address, CandidateType type, const Endpoint& base,
                             std::optional<Endpoint> related = std::nullopt);
  std::size_t local_candidate_count() const { return ice_->local_candidates().size(); }

  // Reads the offer and gives our answer. A later offer with new ICE
  // credentials restarts ICE and keeps the DTLS session; it may not change
  // the peer's fingerprint.
  Result<SdpAnswer> accept_offer(std::string_view sdp, std::uint64_t now_ms);
  // A trickled "candidate:..." line; the errors are the grammar's.
  Status add_remote_candidate(std::string_view line);

  // A datagram that is not STUN, DTLS or SRTP, or does not parse, is
  // dropped. The errors are fatal (a refused certificate among them).
  Status receive(std::string_view datagram, const Endpoint& from, const Endpoint& local, std::uint64_t now_ms);
  Status tick(std::uint64_t now_ms);
  // Datagrams first, then events, then the deadline of the next tick.
  StackOutput poll_output();

  // Protects and sends an RTP (RTCP) packet on the selected pair.
  Status send_rtp(std::string packet);
  Status send_rtcp(std::string packet);
  // RTCP the peer sent, unprotected; the oldest go when nobody takes them.
  std::optional<std::string> poll_rtcp();
  // SCTP rides on DTLS application data once the handshake is done.
  std::optional<std::string> poll_application_data();
  Status send_application_data(std::string_view data);
  bool dtls_client() const { return offer_ && answer_is_dtls_client(*offer_); }
  const std::optional<SdpOffer>& offer() const { return offer_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint32_t video_ssrc() const { return video_ssrc_; }
  std::uint32_t audio_ssrc() const { return audio_ssrc_; }
  const std::string& cname() const { return cname_; }

  IceState ice_state() const { return ice_->state(); }
  // ICE connected (or completed) and DTLS established.
  bool connected() const;
  // DTLS established: SRTP keys exist and application data flows.
  bool secure() const { return dtls_ && dtls_->connected(); }
  const std::string& local_fingerprint() const { return certificate_->fingerprint(); }
  std::uint64_t dropped_datagrams() const { return dropped_; }
  std::uint64_t srtp_packets_received() const { return srtp_received_; }

 private:
  PeerConnection() = default;
  void pump_ice();
  Status pump_dtls();

  StackOptions options_;
  std::shared_ptr<DtlsCertificate> certificate_;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::optional<SrtpSession> srtp_;
  std::optional<SdpOffer> offer_;
  std::string cname_, stream_id_;
  std::uint32_t video_ssrc_ = 0, audio_ssrc_ = 0;
  std::uint64_t session_id_ = 0;
  std::uint64_t now_ = 0;
  std::deque<StackTransmit> transmits_;
  std::deque<StackEvent> events_;
  std::uint64_t dropped_ = 0;
  std::uint64_t srtp_received_ = 0;
  std::uint64_t bytes_received_ = 0, bytes_sent_ = 0;
  std::deque<std::string> rtcp_in_;
};

}  // namespace korvanel::webrtc
