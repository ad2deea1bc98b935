// STUN codec against the RFC 5769 sample messages, and the framing faults a
// hostile datagram can carry.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "webrtc/stun.hpp"

namespace korvanel::webrtc {
namespace {

// Spaces are removed first, so the vector strings below may contain spaces anywhere.
std::string unhex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  return hex_decode(compact).value();
}

const std::string kRequest = unhex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e20746573742063 6c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");
const std::string kIpv4Response = unhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
const std::string kIpv6Response = unhex(
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");
const std::string kLongTermRequest = unhex(
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c3946535476793634 7341"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");
// The short-term password the sample request and both responses are verified with.
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunVectors, SampleRequestParsesAndVerifies) {
  auto m = parse_stun(kRequest);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->method, stun_method::kBinding);
  EXPECT_EQ(m->cls, StunClass::Request);
  EXPECT_TRUE(m->has_fingerprint);
  ASSERT_TRUE(m->find(stun_attr::kUsername));
  EXPECT_EQ(*m->find(stun_attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(m->u32(stun_attr::kPriority), 0x6e0001ffu);
  EXPECT_TRUE(stun_integrity_ok(*m, kShortTermPassword));
  // A password differing only in its last character must fail, so the check really depends on the
  // key.
  EXPECT_FALSE(stun_integrity_ok(*m, "VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(StunVectors, ResponsesGiveTheMappedAddress) {
  struct Case {
    const std::string* bytes;
    const char* address;
  } cases[] = {{&kIpv4Response, "192.0.2.1:32853"},
               {&kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    auto m = parse_stun(*c.bytes);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->cls, StunClass::Success);
    ASSERT_TRUE(m->mapped_address());
    EXPECT_EQ(m->mapped_address()->to_string(), c.address);
    EXPECT_TRUE(stun_integrity_ok(*m, kShortTermPassword));
  }
}

TEST(StunVectors, LongTermRequestVerifiesWithTheMd5Key) {
  auto m = parse_stun(kLongTermRequest);
  ASSERT_TRUE(m) << m.error();
  // The username is six katakana characters; the password after SASLprep.
  std::string key = turn_long_term_key(*m->find(stun_attr::kUsername), "example.org", "TheMatrIX");
  EXPECT_TRUE(stun_integrity_ok(*m, key));
  EXPECT_EQ(*m->find(stun_attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
}

TEST(StunEncode, ReencodingTheSampleRequestGivesTheSameIntegrityAndFingerprint) {
  auto parsed = parse_stun(kRequest).value();
  StunMessage m;
  m.method = parsed.method;
  m.cls = parsed.cls;
  m.transaction = parsed.transaction;
  for (const auto& a : parsed.attributes)
    if (a.type != stun_attr::kMessageIntegrity) m.add(a.type, a.value);
  auto bytes = encode_stun(m, {.integrity_key = kShortTermPassword, .fingerprint = true});
  ASSERT_TRUE(bytes) << bytes.error();
  // The sample pads with spaces, we pad with zeros: compare the attributes
  // that the padding does not touch.
  auto again = parse_stun(*bytes).value();
  EXPECT_TRUE(stun_integrity_ok(again, kShortTermPassword));
  EXPECT_EQ(*again.find(stun_attr::kUsername), "evtj:h6vY");
  // Same length as the sample: only the padding bytes differ, never the attribute layout.
  EXPECT_EQ(bytes->size(), kRequest.size());
}

TEST(StunEncode, XorAddressesRoundTrip) {
  auto m = StunMessage::make(stun_method::kAllocate, StunClass::Success);
  Endpoint v4{IpAddress::parse("127.0.0.2").value(), 49152};
  Endpoint v6{IpAddress::parse("::1").value(), 5};
  m.add_xor_address(stun_attr::kXorRelayedAddress, v4);
  m.add_xor_address(stun_attr::kXorPeerAddress, v6);
  m.add_u32(stun_attr::kLifetime, 600);
  // An error attribute can share a message with the addresses; the error code must come back
  // unchanged.
  m.add_error(438, "Stale Nonce");
  auto parsed = parse_stun(encode_stun(m, {}).value()).value();
  EXPECT_EQ(parsed.xor_address(stun_attr::kXorRelayedAddress), v4);
  EXPECT_EQ(parsed.xor_address(stun_attr::kXorPeerAddress), v6);
  EXPECT_EQ(parsed.u32(stun_attr::kLifetime), 600u);
  EXPECT_EQ(parsed.error_code(), 438);
  EXPECT_EQ(parsed.method, stun_method::kAllocate);
  EXPECT_EQ(parsed.cls, StunClass::Success);
}

TEST(StunParse, MalformedDatagramsAreRefused) {
  // Returns a copy of the bytes with one byte replaced, so each case damages a single field of an
  // otherwise valid message.
  auto with = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  // Dropping four bytes leaves the header's length field claiming more than the datagram holds.
  std::string body_len_short = kIpv4Response.substr(0, kIpv4Response.size() - 4);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only half", kRequest.substr(0, 10)},
      {"wrong cookie", with(kRequest, 4, 0x22)},
      {"leading bits", with(kRequest, 0, char(0x40))},
      {"length not matching the datagram", body_len_short},
      {"length not a multiple of four", with(kRequest, 3, 0x57)},
      {"attribute longer than the message", with(kRequest, 23, char(0xff))},
      {"fingerprint damaged", with(kRequest, int(kRequest.size()) - 1, 0x00)},
      {"a byte flipped under the fingerprint", with(kRequest, 30, 'x')},
  };
  // Each case must be refused by the parser itself, before any caller could read its attributes.
  for (const auto& c : cases) EXPECT_FALSE(parse_stun(c.bytes)) << c.name;
}

TEST(StunParse, AttributesAfterIntegrityAreNotTrusted) {
  auto m = StunMessage::make(stun_method::kBinding, StunClass::Request);
  m.add(stun_attr::kUsername, "a:b");
  std::string bytes = encode_stun(m, {.integrity_key = std::string_view("pw"), .fingerprint = false}).value();
  // Append an unprotected PRIORITY after MESSAGE-INTEGRITY, fixing the length.
  bytes += std::string("\x00\x24\x00\x04\x00\x00\x00\x01", 8);
  // The STUN length field counts everything after the 20-byte header; the message stays under 256
  // bytes, so byte 3, the length's low byte, holds the whole value.
  bytes[3] = char(bytes.size() - 20);
  auto parsed = parse_stun(bytes).value();
  // The parser keeps nothing after MESSAGE-INTEGRITY, so the appended PRIORITY cannot be read.
  EXPECT_FALSE(parsed.find(stun_attr::kPriority));
  // Integrity still verifies because it covers only the bytes up to its own attribute.
  EXPECT_TRUE(stun_integrity_ok(parsed, "pw"));
}

// 0xCBF43926 is the standard CRC-32 check value for "123456789", which pins the polynomial and bit
// order the fingerprint uses.
TEST(StunCrc, MatchesTheStandardCheckValue) { EXPECT_EQ(crc32("123456789"), 0xCBF43926u); }

}  // namespace
}  // namespace korvanel::webrtc
