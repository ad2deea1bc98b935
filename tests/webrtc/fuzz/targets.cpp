/*
 * Fuzz targets that hand arbitrary bytes to the parsers and to a peer connection, always returning
 * 0. When a round-trip or size property is broken they call __builtin_trap, so the fuzzer or
 * sanitizer run reports the input. stun, candidate and media_packets re-parse what they write. sdp
 * and the stun accessors only have to run without crashing. stack_datagram and rtcp keep static
 * state across calls, so later inputs reach a connection that already accepted an offer, or a
 * writer that already has packets to resend.
 */
#include "webrtc/fuzz/targets.hpp"

#include <memory>
#include <string_view>

#include "webrtc/candidate.hpp"
#include "webrtc/dcep.hpp"
#include "webrtc/media_feedback.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/stun.hpp"

namespace korvanel::webrtc::fuzz {
namespace {

// The view does not copy; it is valid only while the caller's buffer lives.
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
  // Input that does not parse is not an error; the target just returns.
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
  // Only writing an answer from any parsed offer is exercised; its output is not checked.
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
  // Only the address has to survive the round trip; other fields may differ.
  if (!again || again->address != c->address) __builtin_trap();
  return 0;
}

int stack_datagram(const std::uint8_t* data, std::size_t size) {
  // The connection is built once per process, so state left by earlier inputs carries into later
  // ones.
  static std::unique_ptr<PeerConnection> pc = [] {
    auto created = PeerConnection::create().value();
    Endpoint local{IpAddress::v4(127, 0, 0, 1), 50000};
    (void)created->add_local_candidate(local, CandidateType::Host, local);
    (void)created->accept_offer(kOffer, 1);
    return created;
  }();
  // `now` goes up by one per input, so the stack's clock only moves forward.
  static std::uint64_t now = 1;
  Endpoint from{IpAddress::v4(127, 0, 0, 1), 40000};
  Endpoint local{IpAddress::v4(127, 0, 0, 1), 50000};
  (void)pc->receive(view(data, size), from, local, ++now);
  // Output is drained until the stack reports only its next deadline.
  while (!std::holds_alternative<StackDeadline>(pc->poll_output())) {
  }
  return 0;
}

int rtcp(const std::uint8_t* data, std::size_t size) {
  static RtpWriter video("0", "video", 0x11223344, {{.payload_type = 102, .name = "H264", .clock_rate = 90000}}, 0, 0);
  static MediaFeedback feedback;
  static std::uint64_t now = 1'700'000'000'000;
  // On the first call, 64 packets are written, so NACKs have sent packets to resend.
  if (!video.has_sent())
    for (int i = 0; i < 64; ++i) (void)video.write(102, now, std::uint64_t(i), std::string("\0\0\1\x41", 4) + "x", now);
  std::vector<StackEvent> events;
  std::vector<std::string> resends;
  feedback.handle(view(data, size), {&video}, ++now, events, resends);
  // Resends are packets we sent, never bytes the peer chose.
  for (const auto& r : resends)
    if (r.size() != kRtpHeader + 2) __builtin_trap();
  return 0;
}

int media_packets(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = view(data, size);
  // A parsed DCEP open must write and parse back to the same label and protocol.
  if (auto open = parse_dcep_open(bytes)) {
    auto again = parse_dcep_open(write_dcep_open(*open));
    if (!again || again->label != open->label || again->protocol != open->protocol) __builtin_trap();
  }
  // With a limit of 100, no payload may exceed 100 bytes or have an empty body, whatever the
  // input.
  H264Packetizer packetizer(100);
  for (const auto& p : packetizer.payloads(bytes))
    if (p.size() > 100 || p.body.empty()) __builtin_trap();
  return 0;
}

}  // namespace korvanel::webrtc::fuzz
