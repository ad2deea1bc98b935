/*
 * Wraps one PeerConnection and layers data channels, RTP writers and RTCP on top of it. Each input
 * (receive, tick) goes to the transport first and then through pump. pump starts the SCTP
 * association once DTLS is secure, feeds DTLS application data into it, queues its events as
 * StackEvents and sends its packets back out through DTLS. It then handles incoming RTCP and, once
 * connected, sends sender reports and statistics when due. poll_output hands out transport output
 * before queued events and only then a deadline, and now_ only moves forward, holding the largest
 * time ever passed in.
 */
#include "webrtc/stack.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "base/random.hpp"

namespace korvanel::webrtc {
namespace {

// Four random bytes in host byte order; used for a writer's first RTP timestamp and, cut to 16
// bits, its first sequence number.
std::uint32_t random_u32() {
  std::string b = random_bytes(4);
  std::uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return v;
}

std::vector<RtpFormat> formats_of(const SdpMedia& m) {
  std::vector<RtpFormat> out;
  for (const auto& c : m.codecs)
    out.push_back({.payload_type = c.payload_type, .name = c.name, .clock_rate = c.clock_rate,
                   .channels = c.channels, .fmtp = c.fmtp});
  return out;
}

}  // namespace

Result<std::unique_ptr<WebRtcStack>> WebRtcStack::create(StackOptions options) {
  // We answer with what our SCTP side puts back together, no more.
  options.max_message_size = kMaxReceivedMessage;
  auto pc = PeerConnection::create(options);
  if (!pc) return fail(pc.error());
  std::unique_ptr<WebRtcStack> stack(new WebRtcStack());
  stack->pc_ = std::move(*pc);
  return stack;
}

WebRtcStack::~WebRtcStack() = default;

Result<SdpAnswer> WebRtcStack::accept_offer(std::string_view sdp, std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  // Writers and mids are set up only for the first offer; a later offer still gets its answer, but
  // the writers and mids built for the first one stay as they are.
  bool first = !pc_->offer();
  auto answer = pc_->accept_offer(sdp, now_ms);
  if (!answer) return answer;
  if (first) {
    data_mid_ = answer->data_mid;
    // Our own answer says which formats each section carries.
    auto ours = parse_sdp_offer(answer->sdp);
    if (!ours) return fail("Our answer does not read back: " + ours.error());
    for (const auto& m : ours->media) {
      // A section that is neither the answer's video mid nor its audio mid, such as the data
      // section, gets no writer.
      bool video = answer->video_mid && m.mid == *answer->video_mid;
      bool audio = answer->audio_mid && m.mid == *answer->audio_mid;
      if (!video && !audio) continue;
      // Each writer starts at a random RTP timestamp and sequence number, with the transport's
      // SSRC for its kind and the section's formats in answer order.
      writers_[m.mid] = std::make_unique<RtpWriter>(m.mid, m.kind, video ? pc_->video_ssrc() : pc_->audio_ssrc(),
                                                    formats_of(m), random_u32(), std::uint16_t(random_u32()));
      if (video) video_mid_ = m.mid;
    }
  }
  return answer;
}

// The first application section of the offer decides. No offer, no such section or no attribute
// gives 65536; a=max-message-size:262144 gives 262144, and 0 gives kMaxReceivedMessage.
std::uint64_t WebRtcStack::peer_max_message() const {
  const auto& offer = pc_->offer();
  if (!offer) return 65536;
  for (const auto& m : offer->media) {
    if (m.kind != "application") continue;
    // Absent means 64 KiB; 0 means "any size", which our own send queue bounds (RFC 8841 6).
    if (!m.max_message_size) return 65536;
    return *m.max_message_size == 0 ? kMaxReceivedMessage : *m.max_message_size;
  }
  return 65536;
}

// Called from pump only once an offer exists, so offer is not empty here. The port is the offer's
// sctp-port on our data mid, or 5000 when it is omitted, and the transport's DTLS role is passed
// along.
Status WebRtcStack::start_sctp() {
  const auto& offer = pc_->offer();
  std::optional<std::uint16_t> port;
  for (const auto& m : offer->media)
    if (data_mid_ && m.mid == *data_mid_) port = m.sctp_port.value_or(5000);
  // No data section in our answer: a session of media only.
  if (!port) return {};
  SctpOptions o{.dtls_client = pc_->dtls_client(), .remote_port = *port, .peer_max_message = peer_max_message()};
  auto a = SctpAssociation::create(o, now_);
  if (!a) return fail(a.error());
  sctp_ = std::move(*a);
  return {};
}

Status WebRtcStack::receive(std::string_view d, const Endpoint& from, const Endpoint& local, std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  if (auto s = pc_->receive(d, from, local, now_ms); !s) return s;
  return pump();
}

Status WebRtcStack::tick(std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  if (auto s = pc_->tick(now_ms); !s) return s;
  // SCTP gets now_ rather than now_ms, so its timers never see time go backwards.
  if (sctp_) sctp_->tick(now_);
  return pump();
}

Status WebRtcStack::pump() {
  // The association is started before application data is drained: while sctp_ is empty the loop
  // below polls data and drops it, so starting first keeps the first DTLS records after the
  // handshake.
  if (!sctp_ && pc_->secure() && pc_->offer())
    if (auto s = start_sctp(); !s) return s;
  while (auto data = pc_->poll_application_data())
    if (sctp_) sctp_->receive(*data, now_);
  if (sctp_) {
    while (auto e = sctp_->poll_event()) {
      // Every SCTP event starts as a message and becomes Open or Closed only for those kinds;
      // label, binary flag and data are carried whatever the kind.
      StackEvent out{.kind = StackEvent::Kind::DataChannelMessage, .channel_id = e->id};
      if (e->kind == DataChannelEvent::Kind::Open) out.kind = StackEvent::Kind::DataChannelOpen;
      if (e->kind == DataChannelEvent::Kind::Closed) out.kind = StackEvent::Kind::DataChannelClosed;
      out.label = std::move(e->label);
      out.binary = e->binary;
      out.data = std::move(e->data);
      push(std::move(out));
    }
    // Output is flushed after the events are queued; the first failed send ends pump with its
    // error and skips RTCP and reports for this round.
    while (auto p = sctp_->poll_transmit())
      if (auto s = pc_->send_application_data(*p); !s) return s;
  }
  while (auto p = pc_->poll_rtcp()) handle_rtcp(*p);
  // Reports and statistics wait for the connected state; their deadlines start at 0, so the first
  // ones go out on the first pump after connecting.
  if (pc_->connected()) {
    if (now_ >= next_report_) send_reports();
    if (now_ >= next_statistics_) emit_statistics();
  }
  return {};
}

// Feedback is handled against all writers in mid order; it may queue events and produce
// retransmissions, whose send errors are ignored.
void WebRtcStack::handle_rtcp(std::string_view packet) {
  std::vector<RtpWriter*> writers;
  for (auto& [mid, w] : writers_) writers.push_back(w.get());
  std::vector<StackEvent> events;
  std::vector<std::string> resends;
  feedback_.handle(packet, writers, now_, events, resends);
  for (auto& e : events) push(std::move(e));
  for (auto& p : resends) (void)pc_->send_rtp(std::move(p));
}

void WebRtcStack::send_reports() {
  next_report_ = now_ + kStatisticsIntervalMs;
  for (auto& [mid, w] : writers_) {
    if (!w->has_sent()) continue;
    // The RTP time that goes with now, from the last frame and its instant.
    std::uint64_t since = now_ > w->last_wall_ms() ? now_ - w->last_wall_ms() : 0;
    std::uint32_t rtp = w->last_rtp_timestamp() + std::uint32_t(since * w->clock_rate() / 1000);
    SenderInfo info{.ssrc = w->ssrc(), .ntp = ntp_time(now_), .rtp_timestamp = rtp,
                    .packets = std::uint32_t(w->packets_sent()), .octets = std::uint32_t(w->octets_sent())};
    (void)pc_->send_rtcp(write_sender_report(info, pc_->cname()));
  }
}

void WebRtcStack::emit_statistics() {
  // Peer statistics go out every time. Egress statistics go out only when a video mid was
  // negotiated; they are built on the feedback's video figures with our own counters written over
  // them.
  next_statistics_ = now_ + kStatisticsIntervalMs;
  push({.kind = StackEvent::Kind::PeerStatistics, .bytes_received = pc_->bytes_received(),
        .bytes_sent = pc_->bytes_sent(), .round_trip_ms = feedback_.round_trip_ms()});
  if (!video_mid_) return;
  const RtpWriter& w = *writers_.at(*video_mid_);
  StackEvent e = feedback_.video();
  e.kind = StackEvent::Kind::EgressStatistics;
  e.mid = *video_mid_;
  e.bytes_sent = pc_->bytes_sent();
  e.packets_sent = w.packets_sent();
  e.round_trip_ms = feedback_.round_trip_ms();
  push(std::move(e));
}

StackOutput WebRtcStack::poll_output() {
  // Transport output always comes first; queued events are handed out only when the transport has
  // nothing but a deadline.
  StackOutput out = pc_->poll_output();
  if (!std::holds_alternative<StackDeadline>(out)) return out;
  if (!events_.empty()) {
    StackEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // The deadline is the earliest of the transport, SCTP and, when connected, report and statistics
  // times, but never before now_: transport 1500, SCTP 1200 and now_ 1300 give 1300.
  std::uint64_t at = std::get<StackDeadline>(out).at_ms;
  if (sctp_) at = std::min(at, sctp_->next_deadline());
  if (pc_->connected()) at = std::min({at, next_report_, next_statistics_});
  return StackDeadline{std::max(at, now_)};
}

Status WebRtcStack::send_channel(std::uint16_t id, bool binary, std::string_view data) {
  if (!sctp_) return fail(std::string(kChannelGone));
  if (data.size() > sctp_->peer_max_message())
    return fail(fmt::format("The message of {} bytes is larger than the {} bytes the peer accepts", data.size(),
                            sctp_->peer_max_message()));
  // SCTP only queues the message; the loop below flushes its packets through DTLS at once instead
  // of waiting for the next pump.
  switch (sctp_->send(id, binary, data)) {
    case ChannelSend::Accepted: break;
    case ChannelSend::WouldBlock: return fail(std::string(kChannelWouldBlock));
    case ChannelSend::ChannelGone: return fail(std::string(kChannelGone));
    case ChannelSend::NotAccepted: return fail(std::string(kChannelNotAccepted));
  }
  while (auto p = sctp_->poll_transmit())
    if (auto s = pc_->send_application_data(*p); !s) return s;
  return {};
}

std::uint64_t WebRtcStack::buffered_amount(std::uint16_t id) const { return sctp_ ? sctp_->buffered_amount(id) : 0; }

std::optional<std::string> WebRtcStack::channel_label(std::uint16_t id) const {
  return sctp_ ? sctp_->label(id) : std::nullopt;
}

Status WebRtcStack::close_channel(std::uint16_t id) {
  // An id SCTP has no label for counts as gone; pump then sends the closing packets.
  if (!sctp_ || !sctp_->label(id)) return fail(std::string(kChannelGone));
  sctp_->close_channel(id);
  return pump();
}

Result<std::uint16_t> WebRtcStack::open_channel(std::string label, ChannelReliability reliability) {
  if (!sctp_) return fail("The data-channel association is not up yet");
  auto id = sctp_->open_channel(std::move(label), reliability);
  if (!id) return id;
  // pump sends the channel's open message now; if that fails, the open fails even though SCTP
  // already gave out the id.
  if (auto s = pump(); !s) return fail(s.error());
  return id;
}

RtpWriter* WebRtcStack::writer(std::string_view mid) {
  auto it = writers_.find(mid);
  return it == writers_.end() ? nullptr : it->second.get();
}

Status WebRtcStack::write_media(std::string_view mid, int payload_type, std::uint64_t wall_ms, std::uint64_t timestamp,
                                std::string_view payload) {
  RtpWriter* w = writer(mid);
  if (!w) return fail(fmt::format("No media was negotiated on mid {}", mid));
  // Packetizing uses now_; packets go out in order, and the first failed send returns, leaving the
  // frame's later packets unsent.
  auto packets = w->write(payload_type, wall_ms, timestamp, payload, now_);
  if (!packets) return fail(packets.error());
  for (auto& p : *packets)
    if (auto s = pc_->send_rtp(std::move(p)); !s) return s;
  return {};
}

}  // namespace korvanel::webrtc
