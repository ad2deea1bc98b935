/*
 * Reads the RTCP compound packets a viewer sends and writes the sender report this side sends.
 * parse_rtcp walks a compound one packet at a time by its length word and strips padding. It
 * passes report blocks to read_blocks and reads feedback FCI in inline loops, gathering everything
 * into one RtcpSummary. The first packet that fails a check sets truncated and stops the walk,
 * keeping whatever came before it. ntp_time and round_trip_ms work with the NTP form whose middle
 * bits the peer echoes back as LSR, and write_sender_report emits an SR and an SDES together as
 * one compound.
 */
#include "webrtc/rtcp.hpp"

#include "webrtc/wire.hpp"

namespace korvanel::webrtc {
namespace {

using wire::put_u16;
using wire::put_u32;
using wire::read_u16;
using wire::read_u32;

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kSdes = 202;
constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB
// NACK and PLI share format value 1; they are told apart only by packet type, 205 or 206.
constexpr std::uint8_t kFmtNack = 1;
constexpr std::uint8_t kFmtPli = 1;
constexpr std::uint8_t kFmtFir = 4;
// Six 32-bit words: SSRC, loss fraction with cumulative loss, highest sequence, jitter, LSR and
// DLSR.
constexpr std::size_t kReportBlock = 24;

// Precondition: body holds at least count * 24 bytes, which parse_rtcp checks before calling, so
// no substr comes up short. Blocks are appended to out.reports in wire order.
void read_blocks(std::string_view body, std::size_t count, RtcpSummary& out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view b = body.substr(i * kReportBlock, kReportBlock);
    ReportBlock r;
    r.ssrc = read_u32(b, 0);
    // The top byte of the second word is the loss in 1/256ths: 64 gives 0.25.
    r.fraction_lost = std::uint8_t(b[4]) / 256.0;
    // Cumulative loss is a signed 24-bit number: duplicates can make it negative.
    std::uint32_t lost = read_u32(b, 4) & 0xFFFFFF;
    // Sign extension by hand: 0xFFFFFF has bit 23 set, so it becomes 0xFFFFFF - 0x1000000 = -1.
    r.cumulative_lost = (lost & 0x800000) ? std::int32_t(lost) - 0x1000000 : std::int32_t(lost);
    r.highest_sequence = read_u32(b, 8);
    r.jitter = read_u32(b, 12);
    r.last_sr = read_u32(b, 16);
    r.delay_since_last_sr = read_u32(b, 20);
    out.reports.push_back(r);
  }
}

}  // namespace

RtcpSummary parse_rtcp(std::string_view s) {
  RtcpSummary out;
  while (!s.empty()) {
    // Each packet needs its 4-byte header and version 2 in the top two bits.
    if (s.size() < 4 || (std::uint8_t(s[0]) >> 6) != 2) {
      out.truncated = true;
      break;
    }
    // Low five bits: the report count for SR/RR, or the feedback format (FMT) for RTPFB/PSFB.
    std::uint8_t count = std::uint8_t(s[0]) & 0x1F;
    std::uint8_t type = std::uint8_t(s[1]);
    // The length word counts 32-bit words minus one, header included: a value of 1 means 8 bytes.
    std::size_t length = (std::size_t(read_u16(s, 2)) + 1) * 4;
    if (length > s.size()) {
      out.truncated = true;
      break;
    }
    std::string_view packet = s.substr(0, length);
    s.remove_prefix(length);
    // 0x20 is the padding bit. A header-only packet has no room for padding, so the bit is ignored
    // there.
    if ((std::uint8_t(packet[0]) & 0x20) && length > 4) {
      // Padding: the last byte says how much to leave out.
      std::size_t pad = std::uint8_t(packet[length - 1]);
      // A pad of zero, or one reaching into the 4-byte header, is malformed. For length 12, pad
      // may be 1 to 8.
      if (pad == 0 || pad > length - 4) {
        out.truncated = true;
        break;
      }
      packet = packet.substr(0, length - pad);
    }
    std::string_view body = packet.substr(4);
    if (type == kSenderReport || type == kReceiverReport) {
      // An SR carries the sender SSRC plus 20 bytes of sender info before its blocks, while an RR
      // carries only the SSRC.
      std::size_t skip = type == kSenderReport ? 24 : 4;  // sender SSRC (and sender info)
      if (body.size() < skip + count * kReportBlock) {
        out.truncated = true;
        break;
      }
      read_blocks(body.substr(skip), count, out);
    } else if (type == kTransportFeedback || type == kPayloadFeedback) {
      if (body.size() < 8) {
        out.truncated = true;
        break;
      }
      // The feedback body is the sender SSRC at 0, the media SSRC at 4, then the FCI.
      std::uint32_t media = read_u32(body, 4);
      std::string_view fci = body.substr(8);
      if (type == kPayloadFeedback && count == kFmtPli) {
        out.pli.push_back(media);
      } else if (type == kPayloadFeedback && count == kFmtFir) {
        // FIR names its targets in the FCI, 8 bytes each (RFC 5104 4.3.1).
        for (std::size_t at = 0; at + 8 <= fci.size(); at += 8) out.fir.push_back(read_u32(fci, at));
      } else if (type == kTransportFeedback && count == kFmtNack) {
        // Counts NACK packets, not lost packets.
        ++out.nack_packets;
        for (std::size_t at = 0; at + 4 <= fci.size(); at += 4) {
          std::uint16_t pid = read_u16(fci, at);
          std::uint16_t blp = read_u16(fci, at + 2);
          // Each FCI entry names PID as lost, and bit i of BLP marks PID+i+1 lost. PID 100 with
          // BLP 0x0005 yields 100, 101 and 103, and PID 65535 with bit 0 set yields 0.
          out.nacks.push_back({media, pid});
          for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit)) out.nacks.push_back({media, std::uint16_t(pid + bit + 1)});
        }
      }
    }
    // SDES, BYE, APP and the feedback we do not act on are skipped whole.
  }
  return out;
}

// The high 32 bits hold seconds since 1900 and the low 32 bits the fraction of a second. For 1500
// ms the fraction is (500 << 32) / 1000 = 2^31, half a second.
std::uint64_t ntp_time(std::uint64_t unix_ms) {
  constexpr std::uint64_t kNtpEpochOffset = 2'208'988'800ull;  // 1900 to 1970 in seconds
  std::uint64_t seconds = unix_ms / 1000 + kNtpEpochOffset;
  std::uint64_t fraction = ((unix_ms % 1000) << 32) / 1000;
  return seconds << 32 | fraction;
}

// Arrival, LSR and DLSR are all in 1/65536 s, so RTT = A - LSR - DLSR in wrapping 32-bit
// arithmetic. An LSR of 0 means the peer has had no SR. For example, 3277 units gives 3277 * 1000
// / 65536 ≈ 50 ms.
std::optional<double> round_trip_ms(const ReportBlock& block, std::uint32_t arrival) {
  if (block.last_sr == 0) return std::nullopt;
  std::uint32_t rtt = arrival - block.last_sr - block.delay_since_last_sr;
  // A clock step or a made-up block can put it "negative": no figure then.
  if (rtt > 0x80000000u) return std::nullopt;
  return rtt * 1000.0 / 65536.0;
}

std::string write_sender_report(const SenderInfo& sender, std::string_view cname) {
  std::string out;
  out.push_back(char(0x80));
  out.push_back(char(kSenderReport));
  // Length 6 means 7 words, 28 bytes: header, SSRC, two NTP words, RTP timestamp, packet count and
  // octet count, with no report blocks.
  put_u16(out, 6);
  put_u32(out, sender.ssrc);
  put_u32(out, std::uint32_t(sender.ntp >> 32));
  put_u32(out, std::uint32_t(sender.ntp));
  put_u32(out, sender.rtp_timestamp);
  put_u32(out, sender.packets);
  put_u32(out, sender.octets);
  // SDES: one chunk, the CNAME item, a null item, padded to 32 bits.
  std::string chunk;
  put_u32(chunk, sender.ssrc);
  // An SDES item length is one byte, so the CNAME is cut at 255.
  std::size_t name = std::min<std::size_t>(cname.size(), 255);
  chunk.push_back(char(1));
  chunk.push_back(char(name));
  chunk.append(cname.substr(0, name));
  chunk.push_back(char(0));
  while (chunk.size() % 4) chunk.push_back(char(0));
  // Version 2 with a source count of one chunk.
  out.push_back(char(0x81));
  out.push_back(char(kSdes));
  // Chunk words plus the header word, minus one, equals chunk.size() / 4. A CNAME "ab" gives a
  // chunk of 9 bytes padded to 12, so the length is 3.
  put_u16(out, std::uint16_t(chunk.size() / 4));
  out += chunk;
  return out;
}

}  // namespace korvanel::webrtc
