#pragma once
// RTP as we send it: one writer per negotiated media section, holding its
// payload formats, SSRC, sequence numbers and timestamp offset, with the
// payload formats of RFC 6184 (H.264: single NAL unit or FU-A), RFC 7587
// (Opus) and RFC 3551 (PCMU, PCMA). The writer keeps the packets of the
// last second so that a NACK can be answered by sending them again.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::webrtc {

// An RTP packet fits one 1,200-byte path with its SRTP tag to spare.
inline constexpr std::size_t kMaxRtpPacket = 1200;
inline constexpr std::size_t kRtpHeader = 12;

struct RtpFormat {
  int payload_type = 0;
  std::string name;  // "H264", "opus", "PCMU", "PCMA"
  int clock_rate = 0;
  std::optional<int> channels;
  std::string fmtp;
};

// The NAL units of an Annex B byte stream (start codes of 3 or 4 bytes).
std::vector<std::string_view> split_annex_b(std::string_view stream);

// RFC 6184 packetization mode 1 payloads for one access unit: a NAL unit
// that fits goes alone, a larger one as FU-A fragments. The SPS and PPS
// seen last go before an IDR that comes without them, so that a viewer
// joining at any key frame can decode it.
class H264Packetizer {
 public:
  // One payload: `prefix` (the FU-A indicator and header, or nothing) then
  // `body`, a view into the access unit or the stored parameter sets.
  struct Payload {
    char prefix[2];
    std::uint8_t prefix_size;
    std::string_view body;
    std::size_t size() const { return prefix_size + body.size(); }
  };

  explicit H264Packetizer(std::size_t max_payload = kMaxRtpPacket - kRtpHeader) : max_payload_(max_payload) {}
  // Valid until the next call; the access unit must outlive the views.
  const std::vector<Payload>& payloads(std::string_view access_unit);
  std::vector<std::string> packetize(std::string_view access_unit);

 private:
  void add_nal(std::string_view nal);
  std::size_t max_payload_;
  std::string sps_, pps_;
  std::vector<std::string_view> nals_;
  std::vector<Payload> payloads_;
};

struct SentPacket {
  std::uint16_t sequence;
  std::uint64_t sent_ms;
  std::optional<std::uint64_t> resent_ms;
  std::string packet;  // plain RTP
};

class RtpWriter {
 public:
  // The sent-packet history: a second of packets, and never more bytes than this.
  static constexpr std::uint64_t kHistoryMs = 1000;
  static constexpr std::size_t kHistoryBytes = 4 * 1024 * 1024;

  RtpWriter(std::string mid, std::string kind, std::uint32_t ssrc, std::vector<RtpFormat> formats,
            std::uint32_t timestamp_offset, std::uint16_t first_sequence);

  const std::string& mid() const { return mid_; }
  const std::string& kind() const { return kind_; }
  std::uint32_t ssrc() const { return ssrc_; }
  const std::vector<RtpFormat>& formats() const { return formats_; }
  const RtpFormat* format(int payload_type) const;

  // The plain RTP packets of one frame. `timestamp` counts the format's
  // clock from the stream's start; its low 32 bits plus the writer's random
  // offset go on the wire. `wall_ms` (the frame's instant) is what the
  // sender report pairs with the RTP timestamp.
  Result<std::vector<std::string>> write(int payload_type, std::uint64_t wall_ms, std::uint64_t timestamp,
                                         std::string_view payload, std::uint64_t now_ms);

  // A packet the peer asked for again: the stored one, at most once within
  // `min_interval_ms` (the round trip), and only while the history has it.
  std::optional<std::string> resend(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t min_interval_ms);

  std::uint64_t packets_sent() const { return packets_; }
  std::uint64_t octets_sent() const { return octets_; }
  bool has_sent() const { return packets_ > 0; }
  // The last frame's RTP timestamp (on the wire) and its instant.
  std::uint32_t last_rtp_timestamp() const { return last_timestamp_; }
  std::uint64_t last_wall_ms() const { return last_wall_ms_; }
  std::uint32_t clock_rate() const { return last_clock_rate_; }
  std::size_t history_bytes() const { return history_bytes_; }

 private:
  void remember(const std::string& packet, std::uint16_t sequence, std::uint64_t now_ms);
  static constexpr std::size_t kSpareBuffers = 256;

  std::string mid_, kind_;
  std::uint32_t ssrc_;
  std::vector<RtpFormat> formats_;
  std::uint32_t timestamp_offset_;
  std::uint16_t sequence_;
  H264Packetizer h264_;
  std::uint64_t packets_ = 0, octets_ = 0;
  std::uint32_t last_timestamp_ = 0;
  std::uint64_t last_wall_ms_ = 0;
  std::uint32_t last_clock_rate_ = 90000;
  std::deque<SentPacket> history_;
  std::size_t history_bytes_ = 0;
  std::vector<std::string> spare_;
};

}  // namespace korvanel::webrtc
