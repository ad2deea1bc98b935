/*
 * Turns one compound RTCP packet from the viewer into effects on our outgoing streams. It parses
 * the packet once, matches each report, PLI, FIR and NACK to the writer with that SSRC, and skips
 * entries no writer owns. The round trip kept across calls sets how soon a NACKed packet may go
 * again, and the video figures accumulate in one EgressStatistics event.
 */
#include "webrtc/media_feedback.hpp"

#include <algorithm>

namespace korvanel::webrtc {

void MediaFeedback::handle(std::string_view compound, const std::vector<RtpWriter*>& writers, std::uint64_t now_ms,
                           std::vector<StackEvent>& events, std::vector<std::string>& resends) {
  RtcpSummary summary = parse_rtcp(compound);
  auto writer_of = [&](std::uint32_t ssrc) -> RtpWriter* {
    for (RtpWriter* w : writers)
      if (w->ssrc() == ssrc) return w;
    return nullptr;
  };
  for (const auto& block : summary.reports) {
    RtpWriter* w = writer_of(block.ssrc);
    if (!w) continue;
    // Each matching report block overwrites the round trip, so the last usable block in the packet
    // wins.
    if (auto rtt = webrtc::round_trip_ms(block, ntp_middle(ntp_time(now_ms)))) round_trip_ms_ = rtt;
    if (w->kind() == "video") {
      video_.fraction_lost = block.fraction_lost;
      // A negative cumulative loss is clamped to zero instead of wrapping to a huge unsigned
      // count.
      video_.packets_lost = std::uint64_t(std::max<std::int32_t>(block.cumulative_lost, 0));
    }
  }
  auto keyframe = [&](std::uint32_t ssrc, const char* kind, std::uint64_t& count) {
    RtpWriter* w = writer_of(ssrc);
    if (!w || w->kind() != "video") return;
    ++count;
    events.push_back({.kind = StackEvent::Kind::KeyframeRequest, .media_kind = kind, .mid = w->mid()});
  };
  for (auto ssrc : summary.pli) keyframe(ssrc, "PLI", video_.pli_count);
  for (auto ssrc : summary.fir) keyframe(ssrc, "FIR", video_.fir_count);
  bool counted = false;
  // The round trip is truncated and one millisecond added: 37.6 ms gives a 38 ms resend interval.
  std::uint64_t interval = round_trip_ms_ ? std::uint64_t(*round_trip_ms_) + 1 : kDefaultResendIntervalMs;
  for (const auto& n : summary.nacks) {
    RtpWriter* w = writer_of(n.ssrc);
    if (!w) continue;
    // The packet's NACK total is added once per compound, the first time a NACK names a video
    // writer, so several video NACK entries do not multiply it.
    if (!counted && w->kind() == "video") {
      video_.nack_count += summary.nack_packets;
      counted = true;
    }
    if (auto again = w->resend(n.sequence, now_ms, interval)) resends.push_back(std::move(*again));
  }
}

}  // namespace korvanel::webrtc
