/*
 * Turns encoded frames into plain RTP packets and keeps them for retransmission. split_annex_b
 * cuts an H.264 byte stream into NAL units. H264Packetizer turns those units into single-NAL or
 * FU-A payloads, putting stored SPS/PPS ahead of an IDR that comes without them. RtpWriter::write
 * adds an RTP header to each payload, advances the sequence number, updates the sender-report
 * counters and stores a copy through remember. That history is bounded by bytes and by age, and
 * its sequence numbers run consecutively, so resend can index it directly when a NACK arrives;
 * audio always goes as one packet per frame.
 */
#include "webrtc/rtp.hpp"

#include "webrtc/wire.hpp"

#include "webrtc/srtp.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvanel::webrtc {
namespace {

using wire::put_u16;
using wire::put_u32;
using wire::read_u16;
using wire::read_u32;

constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalFuA = 28;

// Reads the low five bits of the first byte. Needs a non-empty NAL, and split_annex_b never yields
// an empty one.
std::uint8_t nal_type(std::string_view nal) { return std::uint8_t(nal[0]) & 0x1F; }

// std::ranges::equal also compares lengths, so "H264" never matches a longer name.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::vector<std::string_view> split_annex_b(std::string_view s) {
  std::vector<std::string_view> out;
  // Start codes found by their 0x01 (memchr runs far ahead of a byte loop;
  // in coded slices a 0x01 is rare), checked for the two zeros before it.
  std::size_t begin = std::string_view::npos;
  // Starting at 2 guarantees two bytes before any 0x01 found, so the reads at one-1 and one-2 stay
  // in range.
  std::size_t at = 2;
  while (at < s.size()) {
    const void* hit = std::memchr(s.data() + at, 1, s.size() - at);
    if (!hit) break;
    std::size_t one = std::size_t(static_cast<const char*>(hit) - s.data());
    at = one + 1;
    // A 0x01 without 00 00 before it is payload data, and the search goes on after it.
    if (s[one - 1] != 0 || s[one - 2] != 0) continue;
    if (begin != std::string_view::npos) {
      // Position of the first of the two zeros of this start code.
      std::size_t end = one - 2;
      // Trailing zeros belong to the next start code (00 00 00 01) or are padding.
      while (end > begin && s[end - 1] == 0) --end;
      if (end > begin) out.push_back(s.substr(begin, end - begin));
    }
    // Trace of 00 00 00 01 67 AA 00 00 01 68 BB: the first 0x01 at 3 sets begin 4, and the 0x01 at
    // 8 ends "67 AA". The last NAL, "68 BB", is taken after the loop. Bytes before the first start
    // code are never emitted.
    begin = one + 1;
    // Skipping two bytes keeps the next start code's zeros at or after begin.
    at = begin + 2;
  }
  if (begin != std::string_view::npos && begin < s.size()) {
    std::size_t end = s.size();
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) out.push_back(s.substr(begin, end - begin));
  }
  return out;
}

// A NAL that fits goes alone with no prefix. Otherwise its header byte is dropped and rebuilt from
// the indicator and FU header, and the rest is cut into chunks of max_payload_ - 2. With 1188 and
// a 3000-byte NAL, the 2999-byte body goes as 1186, 1186 and 627 bytes, the first with S (0x80)
// and the last with E (0x40).
void H264Packetizer::add_nal(std::string_view nal) {
  if (nal.size() <= max_payload_) {
    payloads_.push_back({{}, 0, nal});
    return;
  }
  // FU-A (RFC 6184 5.8): the indicator keeps F and NRI, the header the type.
  char indicator = char((std::uint8_t(nal[0]) & 0xE0) | kNalFuA);
  std::uint8_t type = nal_type(nal);
  std::string_view body = nal.substr(1);
  std::size_t chunk = max_payload_ - 2;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::size_t n = std::min(chunk, body.size() - at);
    std::uint8_t header = type;
    if (at == 0) header |= 0x80;
    if (at + n == body.size()) header |= 0x40;
    payloads_.push_back({{indicator, char(header)}, 2, body.substr(at, n)});
  }
}

// The first pass keeps copies of the latest SPS/PPS, because the access unit's views end with the
// call. The second pass emits every NAL, putting the stored sets once before the first IDR only
// when this unit lacks one of them and both have been seen. Bodies may view sps_ and pps_, which
// the next call can replace.
const std::vector<H264Packetizer::Payload>& H264Packetizer::payloads(std::string_view access_unit) {
  nals_ = split_annex_b(access_unit);
  payloads_.clear();
  bool has_sps = false, has_pps = false;
  for (auto nal : nals_) {
    if (nal_type(nal) == kNalSps) sps_ = std::string(nal), has_sps = true;
    if (nal_type(nal) == kNalPps) pps_ = std::string(nal), has_pps = true;
  }
  bool parameters_sent = false;
  for (auto nal : nals_) {
    if (nal_type(nal) == kNalIdr && !parameters_sent && (!has_sps || !has_pps) && !sps_.empty() && !pps_.empty()) {
      add_nal(sps_);
      add_nal(pps_);
      parameters_sent = true;
    }
    add_nal(nal);
  }
  return payloads_;
}

// Copies each prefix and body into an owned string, so the result outlives the access unit.
std::vector<std::string> H264Packetizer::packetize(std::string_view access_unit) {
  std::vector<std::string> out;
  for (const auto& p : payloads(access_unit))
    out.push_back(std::string(p.prefix, p.prefix_size) + std::string(p.body));
  return out;
}

RtpWriter::RtpWriter(std::string mid, std::string kind, std::uint32_t ssrc, std::vector<RtpFormat> formats,
                     std::uint32_t timestamp_offset, std::uint16_t first_sequence)
    : mid_(std::move(mid)), kind_(std::move(kind)), ssrc_(ssrc), formats_(std::move(formats)),
      timestamp_offset_(timestamp_offset), sequence_(first_sequence) {}

// Linear search returning the first match, or nullptr for a payload type not negotiated.
const RtpFormat* RtpWriter::format(int payload_type) const {
  for (const auto& f : formats_)
    if (f.payload_type == payload_type) return &f;
  return nullptr;
}

Result<std::vector<std::string>> RtpWriter::write(int payload_type, std::uint64_t wall_ms, std::uint64_t timestamp,
                                                  std::string_view payload, std::uint64_t now_ms) {
  const RtpFormat* f = format(payload_type);
  if (!f) return fail("Payload type " + std::to_string(payload_type) + " was not negotiated on mid " + mid_);
  if (payload.empty()) return fail("An empty frame has no RTP packets");
  bool h264 = iequals(f->name, "H264");
  // Non-H.264 payloads must fit one packet: 1188 bytes after the header.
  if (!h264 && payload.size() > kMaxRtpPacket - kRtpHeader) return fail("The audio frame does not fit one RTP packet");
  // The timestamp's low 32 bits plus the offset wrap mod 2^32.
  std::uint32_t ts = std::uint32_t(timestamp) + timestamp_offset_;
  std::vector<std::string> packets;
  packets.reserve(payload.size() / (kMaxRtpPacket - kRtpHeader - 2) + 4);
  // Each packet is built once, with room for SRTP's trailer so that
  // protecting it in place does not move it again.
  auto emit = [&](std::string_view prefix, std::string_view body) {
    std::string p;
    p.reserve(kRtpHeader + prefix.size() + body.size() + SrtpSession::kMaxTrailer);
    p.push_back(char(0x80));
    // Version 2; the marker bit starts clear and the payload type keeps 7 bits.
    p.push_back(char(payload_type & 0x7F));
    // Wraps 65535 to 0, which resend's modular offset relies on.
    std::uint16_t seq = sequence_++;
    put_u16(p, seq);
    put_u32(p, ts);
    put_u32(p, ssrc_);
    p.append(prefix);
    p.append(body);
    ++packets_;
    // The octet count includes the payload only, not the header, as the SR reports it.
    octets_ += prefix.size() + body.size();
    // Stored before p is moved into packets.
    remember(p, seq, now_ms);
    packets.push_back(std::move(p));
  };
  if (h264) {
    for (const auto& p : h264_.payloads(payload)) emit(std::string_view(p.prefix, p.prefix_size), p.body);
    // No start code in the payload means no NAL and so no packets.
    if (packets.empty()) return fail("The H.264 access unit holds no NAL unit");
    // The marker ends the access unit (RFC 6184 5.1).
    packets.back()[1] = char(packets.back()[1] | 0x80);
    // The stored copy gets the marker too, so a resend matches what was sent.
    history_.back().packet[1] = packets.back()[1];
  } else {
    emit({}, payload);
  }
  last_timestamp_ = ts;
  last_wall_ms_ = wall_ms;
  // Clock rate of the last format written; 90000 until the first write.
  last_clock_rate_ = std::uint32_t(f->clock_rate);
  return packets;
}

// Reuses a spare buffer when one is free, appends the packet, then evicts from the front while the
// history is over 4 MiB or its oldest entry is over a second old. Evicted buffers go back to
// spare_, up to 256.
void RtpWriter::remember(const std::string& packet, std::uint16_t sequence, std::uint64_t now_ms) {
  // The history's buffers are used again as it turns over: a key frame of
  // two hundred packets every few seconds costs no allocations here.
  std::string copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(packet);
  history_bytes_ += copy.size();
  history_.push_back({sequence, now_ms, std::nullopt, std::move(copy)});
  while (!history_.empty() &&
         (history_bytes_ > kHistoryBytes || history_.front().sent_ms + kHistoryMs < now_ms)) {
    history_bytes_ -= history_.front().packet.size();
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(history_.front().packet));
    history_.pop_front();
  }
}

// Finds the packet by its distance from the oldest stored sequence, in 16-bit arithmetic. With the
// front at 65530, sequence 3 gives offset 9. A sequence older than the front wraps to a large
// offset and fails the size check.
std::optional<std::string> RtpWriter::resend(std::uint16_t sequence, std::uint64_t now_ms,
                                             std::uint64_t min_interval_ms) {
  if (history_.empty()) return std::nullopt;
  // Sequence numbers in the history are consecutive (mod 2^16).
  std::uint16_t offset = std::uint16_t(sequence - history_.front().sequence);
  if (offset >= history_.size()) return std::nullopt;
  SentPacket& p = history_[offset];
  // Eviction runs only in write, so an entry can still be present yet too old.
  if (p.sent_ms + kHistoryMs < now_ms) return std::nullopt;
  // Refuses a second resend within min_interval_ms of the last one.
  if (p.resent_ms && *p.resent_ms + min_interval_ms > now_ms) return std::nullopt;
  p.resent_ms = now_ms;
  return p.packet;
}

}  // namespace korvanel::webrtc
