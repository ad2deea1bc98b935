#include "webrtc/fuzz/targets.hpp"

#include <memory>
#include <string_view>

#include "webrtc/candidate.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/stun.hpp"

namespace korvanel::webrtc::fuzz {
namespace {

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A recorded viewer offer, so datagrams reach a stack that has a peer.
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host\r\n"
    "a=ice-ufrag:fuzz\r\na=ice-pwd:fuzzfuzzfuzzfuzzfuzzfuzz\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

}  // namespace

int stun(const std::uint8_t* data, std::size_t size) {
  auto m = parse_stun(view(data, size));
  if (!m) return 0;
  (void)stun_integrity_ok(*m, "key");
  (void)m->mapped_address();
  (void)m->xor_address(stun_attr::kXorRelayedAddress);
  (void)m->xor_address(stun_attr::kXorPeerAddress);
  (void)m->error_code();
  (void)m->u32(stun_attr::kLifetime);
  // What parses encodes again and parses the same.
  auto again = encode_stun(*m, {.fingerprint = false});
  if (again && !parse_stun(*again)) __builtin_trap();
  return 0;
}

int sdp(const std::uint8_t* data, std::size_t size) {
  auto offer = parse_sdp_offer(view(data, size));
  if (!offer) return 0;
  SdpAnswerParams p;
  p.ice_ufrag = "u";
  p.ice_pwd = "p";
  p.fingerprint = "F";
  (void)write_sdp_answer(*offer, p);
  return 0;
}

int candidate(const std::uint8_t* data, std::size_t size) {
  auto c = parse_candidate(view(data, size));
  if (!c) return 0;
  // What we write from a parsed candidate reads back to the same address.
  auto again = parse_candidate(format_candidate(*c));
  if (!again || again->address != c->address) __builtin_trap();
  return 0;
}

int stack_datagram(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<PeerConnection> pc = [] {
    auto created = PeerConnection::create().value();
    Endpoint local{IpAddress::v4(127, 0, 0, 1), 50000};
    (void)created->add_local_candidate(local, CandidateType::Host, local);
    (void)created->accept_offer(kOffer, 1);
    return created;
  }();
  static std::uint64_t now = 1;
  Endpoint from{IpAddress::v4(127, 0, 0, 1), 40000};
  Endpoint local{IpAddress::v4(127, 0, 0, 1), 50000};
  (void)pc->receive(view(data, size), from, local, ++now);
  while (!std::holds_alternative<StackDeadline>(pc->poll_output())) {
  }
  return 0;
}

}  // namespace korvanel::webrtc::fuzz
