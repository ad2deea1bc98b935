/*
 * Encodes and decodes DCEP control messages. dcep_kind classifies a message by its first byte
 * alone. parse_dcep_open reads the fixed 12-byte open header and then the label and protocol that
 * follow it. write_dcep_open and write_dcep_ack build messages in the other direction. The channel
 * type byte holds the reliability mode in its low bits and unordered delivery in bit 0x80.
 */
#include "webrtc/dcep.hpp"

#include "webrtc/wire.hpp"

namespace korvanel::webrtc {
namespace {

using wire::put_u16;
using wire::put_u32;
using wire::read_u16;
using wire::read_u32;

constexpr std::uint8_t kMessageOpen = 0x03;
constexpr std::uint8_t kMessageAck = 0x02;

constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kPartialRexmit = 0x01;
constexpr std::uint8_t kPartialTimed = 0x02;
constexpr std::uint8_t kUnorderedBit = 0x80;

}  // namespace

std::optional<DcepKind> dcep_kind(std::string_view message) {
  if (message.empty()) return std::nullopt;
  if (std::uint8_t(message[0]) == kMessageOpen) return DcepKind::Open;
  if (std::uint8_t(message[0]) == kMessageAck) return DcepKind::Ack;
  return std::nullopt;
}

Result<DcepOpen> parse_dcep_open(std::string_view m) {
  constexpr std::size_t kHeader = 12;
  // A message whose first byte is not the open type gets the same "too short" text.
  if (m.size() < kHeader || std::uint8_t(m[0]) != kMessageOpen) return fail("DCEP open message is too short");
  std::uint8_t type = std::uint8_t(m[1]);
  DcepOpen open;
  open.priority = read_u16(m, 2);
  std::uint32_t parameter = read_u32(m, 4);
  std::size_t label_length = read_u16(m, 8);
  std::size_t protocol_length = read_u16(m, 10);
  // The header holds the channel type at offset 1, priority at 2, the reliability parameter at 4,
  // the label length at 8 and the protocol length at 10. The label and protocol lengths are
  // checked together: label "chat" with an empty protocol needs at least 16 bytes. Extra trailing
  // bytes are ignored.
  if (m.size() < kHeader + label_length + protocol_length) return fail("DCEP open message is truncated");
  open.reliability.ordered = (type & kUnorderedBit) == 0;
  // Masking off 0x80 leaves the mode, so 0x81 is unordered with a retransmit limit; for a reliable
  // channel the parameter is read but unused.
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kPartialRexmit:
      open.reliability.max_retransmits = parameter;
      break;
    case kPartialTimed:
      open.reliability.max_lifetime_ms = parameter;
      break;
    default:
      return fail("DCEP open message has an unknown channel type");
  }
  open.label = std::string(m.substr(kHeader, label_length));
  open.protocol = std::string(m.substr(kHeader + label_length, protocol_length));
  return open;
}

std::string write_dcep_open(const DcepOpen& open) {
  std::uint8_t type = kReliable;
  std::uint32_t parameter = 0;
  // When both limits are set, max_retransmits wins and max_lifetime_ms is not sent.
  if (open.reliability.max_retransmits) {
    type = kPartialRexmit;
    parameter = *open.reliability.max_retransmits;
  } else if (open.reliability.max_lifetime_ms) {
    type = kPartialTimed;
    parameter = *open.reliability.max_lifetime_ms;
  }
  if (!open.reliability.ordered) type |= kUnorderedBit;
  std::string out;
  out.push_back(char(kMessageOpen));
  out.push_back(char(type));
  put_u16(out, open.priority);
  put_u32(out, parameter);
  put_u16(out, std::uint16_t(open.label.size()));
  put_u16(out, std::uint16_t(open.protocol.size()));
  out += open.label;
  out += open.protocol;
  return out;
}

std::string write_dcep_ack() { return std::string(1, char(kMessageAck)); }

}  // namespace korvanel::webrtc
