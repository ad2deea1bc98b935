#pragma once
// The Data Channel Establishment Protocol (RFC 8832): the DATA_CHANNEL_OPEN
// and DATA_CHANNEL_ACK messages carried on a stream with PPID 50, and the
// payload protocol identifiers of data-channel messages (RFC 8831).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::webrtc {

inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidText = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidTextEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

// How a channel delivers: ordered or not, and either fully reliable or
// given up after `max_retransmits` retransmissions.
struct ChannelReliability {
  bool ordered = true;
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_lifetime_ms;
};

struct DcepOpen {
  ChannelReliability reliability;
  std::uint16_t priority = 256;
  std::string label;
  std::string protocol;
};

// Whether a DCEP message (its first byte) is an open or an ack.
enum class DcepKind { Open, Ack };

std::optional<DcepKind> dcep_kind(std::string_view message);
// Refuses a short or inconsistent message, and a channel type that is not
// one of the six that RFC 8832 defines.
Result<DcepOpen> parse_dcep_open(std::string_view message);
std::string write_dcep_open(const DcepOpen& open);
std::string write_dcep_ack();

}  // namespace korvanel::webrtc
