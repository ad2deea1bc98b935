#pragma once
// RTCP as a sender of media (RFC 3550, RFC 4585, RFC 5104): the sender
// report with the SDES CNAME we send, and what we read from the viewer's
// compound packets: receiver reports (loss and the LSR/DLSR that give the
// round trip), PLI and FIR key-frame requests and generic NACKs. Every
// length is checked; a packet that does not add up ends the reading of its
// compound, keeping what came before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::webrtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;         // the source reported on (ours)
  double fraction_lost = 0;       // since the previous report, 0..1
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;      // middle 32 bits of the NTP time of our last SR
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

struct RtcpSummary {
  std::vector<ReportBlock> reports;
  std::vector<std::uint32_t> pli;  // media SSRCs a picture loss was reported for
  std::vector<std::uint32_t> fir;  // media SSRCs a full intra request names
  struct Nack {
    std::uint32_t ssrc;
    std::uint16_t sequence;
  };
  std::vector<Nack> nacks;  // one entry per lost packet
  std::size_t nack_packets = 0;
  bool truncated = false;   // something past the good part was dropped
};

RtcpSummary parse_rtcp(std::string_view compound);

// NTP time (RFC 5905) of a Unix time in ms, and its middle 32 bits.
std::uint64_t ntp_time(std::uint64_t unix_ms);
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return std::uint32_t(ntp >> 16); }

// The round trip a report block gives, arriving at `arrival_ntp_middle`;
// none when the peer has not seen a report of ours yet.
std::optional<double> round_trip_ms(const ReportBlock& block, std::uint32_t arrival_ntp_middle);

struct SenderInfo {
  std::uint32_t ssrc;
  std::uint64_t ntp;
  std::uint32_t rtp_timestamp;
  std::uint32_t packets;
  std::uint32_t octets;
};

// SR then SDES with the CNAME, as one compound packet.
std::string write_sender_report(const SenderInfo& sender, std::string_view cname);

}  // namespace korvanel::webrtc
