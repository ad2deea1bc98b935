#pragma once
// ICE candidate lines ("candidate:..." with or without "a="), read by the
// grammar the viewer's trickled candidates follow and written for our own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "webrtc/address.hpp"

namespace korvanel::webrtc {

enum class CandidateType { Host, Srflx, Prflx, Relay };

std::string_view candidate_type_name(CandidateType type);

struct IceCandidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string protocol = "udp";  // lower case
  std::uint32_t priority = 0;
  Endpoint address;
  CandidateType type = CandidateType::Host;
  std::optional<Endpoint> related;  // only when both raddr and rport were given
  std::optional<std::string> ufrag;
};

// The error texts name the token that is wrong ("bad priority: ...").
Result<IceCandidate> parse_candidate(std::string_view line);

// "candidate:..." without the "a=" prefix.
std::string format_candidate(const IceCandidate& candidate);

// RFC 8445 priority: type preference, local preference, component.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference, std::uint16_t component);

// Parses an unsigned decimal number that fits in `max`; the error texts are
// the number parser's own (they appear after "bad ...: ").
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace korvanel::webrtc
