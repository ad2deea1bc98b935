/*
 * Runs one session's transport. create makes the certificate, a controlled ICE agent with random
 * credentials, and random SSRCs. accept_offer builds DTLS once and feeds the offer's credentials
 * and candidates into ICE. receive sorts datagrams by their first byte into ICE, DTLS or SRTP.
 * pump_ice and pump_dtls move what the agents produced into the transmit and event queues, and
 * create SRTP from the DTLS keys once the handshake ends. poll_output drains those queues before
 * it reports a deadline.
 */
#include "webrtc/peer_connection.hpp"

#include <cstring>

#include "base/random.hpp"

namespace korvanel::webrtc {
namespace {

// Byte order does not matter here, since all eight bytes are random.
std::uint64_t random_u64() {
  std::string b = random_bytes(8);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), 8);
  return v;
}

// ICE credentials from the characters RFC 8839 allows (ice-char).
std::string ice_token(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes = random_bytes(length);
  std::string out;
  // 256 is a multiple of 64, so every character is equally likely; create asks for 8 for a ufrag
  // and 24 for a password.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 64]);
  return out;
}

}  // namespace

void warm_up_stack() { (void)srtp_gcm_available(); }

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(StackOptions options) {
  warm_up_stack();
  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->options_ = options;
  auto cert = DtlsCertificate::generate();
  if (!cert) return fail(cert.error());
  pc->certificate_ = *cert;
  pc->ice_ = std::make_unique<IceAgent>(ice_token(8), ice_token(24), random_u64(), false, options.ice);
  pc->cname_ = ice_token(16);
  pc->stream_id_ = "korvanel-" + random_hex(8);
  // The forced low bits keep both SSRCs nonzero: video is always odd, and audio always has bit 1
  // set.
  pc->video_ssrc_ = std::uint32_t(random_u64()) | 1;
  pc->audio_ssrc_ = std::uint32_t(random_u64() >> 32) | 2;
  // Shifting by two keeps the session id below 2^62.
  pc->session_id_ = random_u64() >> 2;
  return pc;
}

Status PeerConnection::add_local_candidate(const Endpoint& address, CandidateType type, const Endpoint& base,
                                           std::optional<Endpoint> related) {
  IceCandidate c;
  // Foundations run "1", "2", ... in the order candidates are added, and the local preference
  // falls by one each time: the first gets 65535, the second 65534.
  c.foundation = std::to_string(ice_->local_candidates().size() + 1);
  c.address = address;
  c.type = type;
  std::uint16_t pref = std::uint16_t(65535 - ice_->local_candidates().size());
  c.priority = candidate_priority(type, pref, 1);
  if (type != CandidateType::Host) c.related = related.value_or(base);
  if (auto s = ice_->add_local_candidate(c, base); !s) return s;
  // Before an offer, the candidate is not announced as an event; it reaches the peer through the
  // answer's candidate list.
  if (offer_) events_.push_back({.kind = StackEvent::Kind::LocalCandidate, .candidate = format_candidate(c)});
  pump_ice();
  return {};
}

Result<SdpAnswer> PeerConnection::accept_offer(std::string_view sdp, std::uint64_t now_ms) {
  now_ = now_ms;
  auto offer = parse_sdp_offer(sdp);
  if (!offer) return fail(offer.error());
  // A repeated offer must keep the fingerprint and the DTLS role. New ICE credentials restart ICE
  // with fresh local ones before the remote ones are set below, and the DTLS transport from the
  // first offer stays.
  if (offer_) {
    if (offer->fingerprint != offer_->fingerprint)
      return fail("A new offer changed the DTLS fingerprint of the session");
    if (answer_is_dtls_client(*offer) != answer_is_dtls_client(*offer_))
      return fail("A new offer changed the DTLS role of the session");
    if (offer->ice_ufrag != offer_->ice_ufrag || offer->ice_pwd != offer_->ice_pwd)
      ice_->restart(ice_token(8), ice_token(24));
  } else {
    auto dtls = DtlsTransport::create(certificate_, answer_is_dtls_client(*offer), offer->fingerprint);
    if (!dtls) return fail(dtls.error());
    dtls_ = std::move(*dtls);
  }
  ice_->set_remote_credentials(offer->ice_ufrag, offer->ice_pwd);
  // With BUNDLE every section's candidates describe the one transport.
  for (const auto& m : offer->media)
    for (const auto& line : m.candidates)
      if (auto c = parse_candidate(line)) (void)ice_->add_remote_candidate(*c);

  SdpAnswerParams params;
  params.ice_ufrag = ice_->local_ufrag();
  params.ice_pwd = ice_->local_pwd();
  params.fingerprint = certificate_->fingerprint();
  for (const auto& c : ice_->local_candidates()) params.candidates.push_back(format_candidate(c));
  params.session_id = session_id_;
  params.cname = cname_;
  params.stream_id = stream_id_;
  params.video_ssrc = video_ssrc_;
  params.audio_ssrc = audio_ssrc_;
  params.max_message_size = options_.max_message_size;
  auto answer = write_sdp_answer(*offer, params);
  if (!answer) return fail(answer.error());
  // MediaAdded is queued only for the first offer, so a renegotiation does not announce the same
  // media twice.
  bool first = !offer_;
  offer_ = std::move(*offer);
  if (first) {
    if (answer->video_mid) events_.push_back({.kind = StackEvent::Kind::MediaAdded, .media_kind = "video", .mid = *answer->video_mid});
    if (answer->audio_mid) events_.push_back({.kind = StackEvent::Kind::MediaAdded, .media_kind = "audio", .mid = *answer->audio_mid});
  }
  pump_ice();
  return answer;
}

Status PeerConnection::add_remote_candidate(std::string_view line) {
  auto c = parse_candidate(line);
  if (!c) return fail(c.error());
  // An unusable one (TCP, another component or generation) is left out
  // quietly: the viewer trickles every candidate it has.
  (void)ice_->add_remote_candidate(*c);
  pump_ice();
  return {};
}

Status PeerConnection::receive(std::string_view d, const Endpoint& from, const Endpoint& local, std::uint64_t now_ms) {
  // An older timestamp leaves now_ where it was, so time inside the stack never goes backwards.
  now_ = std::max(now_, now_ms);
  bytes_received_ += d.size();
  if (d.empty()) {
    ++dropped_;
    return {};
  }
  auto first = std::uint8_t(d[0]);
  // First byte 0 to 3 means STUN, 20 to 63 DTLS, 128 to 191 RTP or RTCP; any other value is
  // dropped. STUN comes before the route check because ICE checks are what produce a route.
  if (first <= 3) {
    auto m = parse_stun(d);
    if (!m) {
      ++dropped_;
      return {};
    }
    ice_->receive(*m, from, local, now_);
    pump_ice();
    return pump_dtls();
  }
  // DTLS and SRTP only on the pair ICE chose: nothing else has proved it
  // knows the ICE password.
  auto route = ice_->selected();
  // Before the first offer there is no dtls_, so every non-STUN datagram is dropped.
  if (!route || route->remote != from || route->local != local || !dtls_) {
    ++dropped_;
    return {};
  }
  if (first >= 20 && first <= 63) {
    if (auto s = dtls_->receive(d, now_); !s) return s;
    return pump_dtls();
  }
  if (first >= 128 && first <= 191 && srtp_) {
    std::string packet(d);
    // A second byte of 192 to 223 is an RTCP packet type, e.g. 200 for a sender report; anything
    // else is treated as RTP, which is only counted here.
    bool rtcp = d.size() > 1 && std::uint8_t(d[1]) >= 192 && std::uint8_t(d[1]) <= 223;
    auto s = rtcp ? srtp_->unprotect_rtcp(packet) : srtp_->unprotect_rtp(packet);
    if (!s) {
      ++dropped_;
      return {};
    }
    ++srtp_received_;
    if (rtcp) {
      // At most 256 unread RTCP packets are held; the next one pushes out the oldest.
      constexpr std::size_t kRtcpBacklog = 256;
      if (rtcp_in_.size() >= kRtcpBacklog) rtcp_in_.pop_front();
      rtcp_in_.push_back(std::move(packet));
    }
    return {};
  }
  ++dropped_;
  return {};
}

Status PeerConnection::tick(std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  ice_->tick(now_);
  pump_ice();
  // DTLS timers only run once the handshake has started.
  if (dtls_ && dtls_->started())
    if (auto s = dtls_->tick(now_); !s) return s;
  return pump_dtls();
}

void PeerConnection::pump_ice() {
  while (auto t = ice_->poll_transmit()) transmits_.push_back({t->source, t->destination, std::move(t->data)});
  while (auto e = ice_->poll_event()) {
    if (e->kind == IceEvent::Kind::StateChanged)
      events_.push_back({.kind = StackEvent::Kind::IceStateChanged, .ice_state = e->state});
    else
      events_.push_back({.kind = StackEvent::Kind::SelectedPairChanged, .ice_state = ice_->state(),
                         .local = e->local, .remote = e->remote});
  }
}

Status PeerConnection::pump_dtls() {
  if (!dtls_) return {};
  auto route = ice_->selected();
  // We are the DTLS client: the handshake starts once ICE has a pair.
  if (route && !dtls_->started() && answer_is_dtls_client(*offer_))
    if (auto s = dtls_->start(now_); !s) return s;
  while (auto d = dtls_->poll_transmit()) {
    if (!route) continue;  // DTLS retransmits once a pair exists
    transmits_.push_back({route->local, route->remote, std::move(*d)});
  }
  // SRTP is built once, from the finished handshake's keys, and SecureTransportReady is queued at
  // that moment.
  if (dtls_->connected() && !srtp_) {
    auto s = SrtpSession::create(*dtls_->srtp_keys());
    if (!s) return fail(s.error());
    srtp_ = std::move(*s);
    events_.push_back({.kind = StackEvent::Kind::SecureTransportReady, .ice_state = ice_->state()});
  }
  return {};
}

StackOutput PeerConnection::poll_output() {
  if (!transmits_.empty()) {
    StackTransmit t = std::move(transmits_.front());
    transmits_.pop_front();
    // Bytes are counted when a datagram is polled, so queued datagrams are not yet in bytes_sent.
    bytes_sent_ += t.data.size();
    return t;
  }
  if (!events_.empty()) {
    StackEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // The earlier deadline wins: ICE at 1200 and DTLS at 1150 give 1150.
  std::optional<std::uint64_t> d = ice_->next_deadline();
  if (dtls_)
    if (auto dd = dtls_->next_deadline()) d = d ? std::min(*d, *dd) : *dd;
  // Idle: come back within a second anyway (consent and retransmissions
  // are all the agent can be waiting for).
  return StackDeadline{d.value_or(now_ + 1000)};
}

Status PeerConnection::send_rtp(std::string packet) {
  auto route = ice_->selected();
  // Without a selected pair and SRTP keys the packet is refused, not queued for later.
  if (!route || !srtp_) return fail("The secure transport is not established yet");
  if (auto s = srtp_->protect_rtp(packet); !s) return s;
  transmits_.push_back({route->local, route->remote, std::move(packet)});
  return {};
}

Status PeerConnection::send_rtcp(std::string packet) {
  auto route = ice_->selected();
  if (!route || !srtp_) return fail("The secure transport is not established yet");
  if (auto s = srtp_->protect_rtcp(packet); !s) return s;
  transmits_.push_back({route->local, route->remote, std::move(packet)});
  return {};
}

std::optional<std::string> PeerConnection::poll_rtcp() {
  if (rtcp_in_.empty()) return std::nullopt;
  std::string p = std::move(rtcp_in_.front());
  rtcp_in_.pop_front();
  return p;
}

std::optional<std::string> PeerConnection::poll_application_data() {
  if (!dtls_) return std::nullopt;
  return dtls_->poll_application_data();
}

Status PeerConnection::send_application_data(std::string_view data) {
  if (!dtls_) return fail("The secure transport is not established yet");
  if (auto s = dtls_->send_application_data(data); !s) return s;
  return pump_dtls();
}

bool PeerConnection::connected() const {
  auto s = ice_->state();
  // An agent that has gone Disconnected makes this false even while DTLS stays connected.
  return (s == IceState::Connected || s == IceState::Completed) && dtls_ && dtls_->connected();
}

}  // namespace korvanel::webrtc
