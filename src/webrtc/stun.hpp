#pragma once
// STUN messages (RFC 5389): framing, the attributes ICE and TURN use,
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT. Every length read from the
// wire is checked before it is used; a message that breaks the framing is
// refused whole rather than read in part.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webrtc/address.hpp"

namespace korvanel::webrtc {

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace stun_method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
}  // namespace stun_method

namespace stun_attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace stun_attr

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
using TransactionId = std::array<std::uint8_t, 12>;

struct StunAttribute {
  std::uint16_t type = 0;
  std::string value;
};

struct StunMessage {
  std::uint16_t method = stun_method::kBinding;
  StunClass cls = StunClass::Request;
  TransactionId transaction{};
  std::vector<StunAttribute> attributes;

  // Set by the parser: the bytes as received and where MESSAGE-INTEGRITY
  // starts, so the integrity can be checked against the exact wire form.
  std::string raw;
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;

  static StunMessage make(std::uint16_t method, StunClass cls);  // fresh random transaction id

  const std::string* find(std::uint16_t type) const;
  void add(std::uint16_t type, std::string value);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_u64(std::uint16_t type, std::uint64_t value);
  void add_xor_address(std::uint16_t type, const Endpoint& endpoint);
  void add_error(int code, std::string_view reason);

  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<Endpoint> xor_address(std::uint16_t type) const;
  std::optional<Endpoint> plain_address(std::uint16_t type) const;
  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
  std::optional<Endpoint> mapped_address() const;
  // Class * 100 + number, when an ERROR-CODE attribute is present and well formed.
  std::optional<int> error_code() const;
};

// Message type on the wire from method and class.
std::uint16_t stun_message_type(std::uint16_t method, StunClass cls);

// A cheap look at the first bytes: could this datagram be STUN at all
// (first two bits zero, the magic cookie in place)?
bool looks_like_stun(std::string_view datagram);

// Parses a whole datagram. Refuses a wrong cookie, a length that does not
// match the datagram, an attribute running past the end, FINGERPRINT that is
// not last or does not match. Attributes after MESSAGE-INTEGRITY other than
// FINGERPRINT are ignored, as RFC 5389 asks.
Result<StunMessage> parse_stun(std::string_view datagram);

// Checks MESSAGE-INTEGRITY of a parsed message under `key` (the short-term
// password, or the long-term MD5 key), in constant time.
bool stun_integrity_ok(const StunMessage& message, std::string_view key);

struct StunEncodeOptions {
  std::optional<std::string_view> integrity_key;
  bool fingerprint = true;
};

// Serializes the attributes in order, then MESSAGE-INTEGRITY when a key is
// given, then FINGERPRINT when asked. Fails when an attribute or the message
// would exceed the 16-bit lengths.
Result<std::string> encode_stun(const StunMessage& message, const StunEncodeOptions& options);

// CRC-32 (ISO-HDLC, the one zlib computes).
std::uint32_t crc32(std::string_view bytes);

// MD5(username ":" realm ":" credential): the long-term key of TURN.
std::string turn_long_term_key(std::string_view username, std::string_view realm, std::string_view credential);

}  // namespace korvanel::webrtc
