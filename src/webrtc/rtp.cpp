#include "webrtc/rtp.hpp"

#include <algorithm>
#include <cctype>

namespace korvanel::webrtc {
namespace {

constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalFuA = 28;

std::uint8_t nal_type(std::string_view nal) { return std::uint8_t(nal[0]) & 0x1F; }

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, std::uint16_t(v >> 16));
  put_u16(out, std::uint16_t(v));
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::vector<std::string_view> split_annex_b(std::string_view s) {
  std::vector<std::string_view> out;
  // Positions just after each start code (00 00 01; a 4-byte one ends the same way).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k];
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // Trailing zeros belong to the next start code (00 00 00 01) or are padding.
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) out.push_back(s.substr(begin, end - begin));
  }
  return out;
}

void H264Packetizer::add_nal(std::string_view nal, std::vector<std::string>& out) const {
  if (nal.size() <= max_payload_) {
    out.emplace_back(nal);
    return;
  }
  // FU-A (RFC 6184 5.8): the indicator keeps F and NRI, the header the type.
  std::uint8_t indicator = (std::uint8_t(nal[0]) & 0xE0) | kNalFuA;
  std::uint8_t type = nal_type(nal);
  std::string_view body = nal.substr(1);
  std::size_t chunk = max_payload_ - 2;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::size_t n = std::min(chunk, body.size() - at);
    std::uint8_t header = type;
    if (at == 0) header |= 0x80;
    if (at + n == body.size()) header |= 0x40;
    std::string p;
    p.reserve(n + 2);
    p.push_back(char(indicator));
    p.push_back(char(header));
    p.append(body.substr(at, n));
    out.push_back(std::move(p));
  }
}

std::vector<std::string> H264Packetizer::packetize(std::string_view access_unit) {
  std::vector<std::string_view> nals = split_annex_b(access_unit);
  bool has_sps = false, has_pps = false;
  for (auto nal : nals) {
    if (nal_type(nal) == kNalSps) sps_ = std::string(nal), has_sps = true;
    if (nal_type(nal) == kNalPps) pps_ = std::string(nal), has_pps = true;
  }
  std::vector<std::string> out;
  bool parameters_sent = false;
  for (auto nal : nals) {
    if (nal_type(nal) == kNalIdr && !parameters_sent && (!has_sps || !has_pps) && !sps_.empty() && !pps_.empty()) {
      add_nal(sps_, out);
      add_nal(pps_, out);
      parameters_sent = true;
    }
    add_nal(nal, out);
  }
  return out;
}

RtpWriter::RtpWriter(std::string mid, std::string kind, std::uint32_t ssrc, std::vector<RtpFormat> formats,
                     std::uint32_t timestamp_offset, std::uint16_t first_sequence)
    : mid_(std::move(mid)), kind_(std::move(kind)), ssrc_(ssrc), formats_(std::move(formats)),
      timestamp_offset_(timestamp_offset), sequence_(first_sequence) {}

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
  std::vector<std::string> payloads;
  if (iequals(f->name, "H264")) {
    payloads = h264_.packetize(payload);
    if (payloads.empty()) return fail("The H.264 access unit holds no NAL unit");
  } else {
    if (payload.size() > kMaxRtpPacket - kRtpHeader) return fail("The audio frame does not fit one RTP packet");
    payloads.emplace_back(payload);
  }
  std::uint32_t ts = std::uint32_t(timestamp) + timestamp_offset_;
  std::vector<std::string> packets;
  packets.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    bool marker = iequals(f->name, "H264") && i + 1 == payloads.size();
    std::string p;
    p.reserve(kRtpHeader + payloads[i].size() + 16);
    p.push_back(char(0x80));
    p.push_back(char((marker ? 0x80 : 0) | (payload_type & 0x7F)));
    std::uint16_t seq = sequence_++;
    put_u16(p, seq);
    put_u32(p, ts);
    put_u32(p, ssrc_);
    p += payloads[i];
    ++packets_;
    octets_ += payloads[i].size();
    remember(p, seq, now_ms);
    packets.push_back(std::move(p));
  }
  last_timestamp_ = ts;
  last_wall_ms_ = wall_ms;
  last_clock_rate_ = std::uint32_t(f->clock_rate);
  return packets;
}

void RtpWriter::remember(std::string packet, std::uint16_t sequence, std::uint64_t now_ms) {
  history_bytes_ += packet.size();
  history_.push_back({sequence, now_ms, std::nullopt, std::move(packet)});
  while (!history_.empty() &&
         (history_bytes_ > kHistoryBytes || history_.front().sent_ms + kHistoryMs < now_ms)) {
    history_bytes_ -= history_.front().packet.size();
    history_.pop_front();
  }
}

std::optional<std::string> RtpWriter::resend(std::uint16_t sequence, std::uint64_t now_ms,
                                             std::uint64_t min_interval_ms) {
  if (history_.empty()) return std::nullopt;
  // Sequence numbers in the history are consecutive (mod 2^16).
  std::uint16_t offset = std::uint16_t(sequence - history_.front().sequence);
  if (offset >= history_.size()) return std::nullopt;
  SentPacket& p = history_[offset];
  if (p.sent_ms + kHistoryMs < now_ms) return std::nullopt;
  if (p.resent_ms && *p.resent_ms + min_interval_ms > now_ms) return std::nullopt;
  p.resent_ms = now_ms;
  return p.packet;
}

}  // namespace korvanel::webrtc
