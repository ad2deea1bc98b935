// The whole stack on real UDP sockets on 127.0.0.1: our answering stack
// against an offering peer built from our own ICE agent and DTLS transport
// (the DTLS server, as a browser that offers actpass and gets setup:active).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_env.hpp"
#include "webrtc/loopback.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sctp.hpp"
#include "webrtc/stack.hpp"
#include "webrtc/udp_socket.hpp"

namespace korvanel::webrtc {
namespace {

using namespace std::chrono_literals;

using testing::loopback;

// Milliseconds from the monotonic steady clock, so the 10-second deadlines and the timestamps
// handed to the ICE, DTLS and stack ticks never jump with wall-clock changes.
std::uint64_t clock_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// Reads the whole fixture in binary mode, so the CRLF line endings of the recorded SDP reach the
// parser unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(korvanel::testing::source_dir() / "tests" / "webrtc" / "fixtures" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line of `sdp` that starts with `prefix` gets `value` after the prefix
// (or is removed when `value` is null).
std::string set_lines(std::string sdp, std::string_view prefix, const char* value) {
  std::string out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    // Strips a trailing CR so input with CRLF or bare LF lines matches the prefix the same way;
    // every line is written back with CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) {
      // With a null value the matching line is skipped, which drops every line with that prefix,
      // not only the first.
      if (!value) continue;
      line = std::string(prefix) + value;
    }
    out += line + "\r\n";
  }
  return out;
}

// The values after `prefix` on each line that has it.
std::vector<std::string> lines_after(const std::string& sdp, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    // Same CR handling as set_lines, so a returned value never ends in a stray CR that would
    // corrupt a ufrag, password or candidate.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The recorded viewer offer with the offering peer's own credentials,
// fingerprint and candidate.
std::string offer_for(const IceAgent& ice, const std::string& fingerprint, const Endpoint& candidate) {
  std::string sdp = fixture("chromium_viewer_offer_trickle.sdp");
  // Credentials and fingerprint are swapped in so the answering stack checks connectivity and the
  // DTLS certificate against this test peer rather than the recorded browser.
  sdp = set_lines(sdp, "a=ice-ufrag:", ice.local_ufrag().c_str());
  sdp = set_lines(sdp, "a=ice-pwd:", ice.local_pwd().c_str());
  sdp = set_lines(sdp, "a=fingerprint:sha-256 ", fingerprint.c_str());
  std::string line = "a=candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(candidate.port) + " typ host\r\n";
  auto at = sdp.find("a=ice-ufrag:");
  // Inserted right before the first a=ice-ufrag: line, which keeps the candidate inside the media
  // section that carries the credentials.
  sdp.insert(at, line);
  return sdp;
}

// The offering peer is driven by hand: it owns its socket, certificate, ICE agent and, after
// answer(), a DTLS transport, and step() does one non-blocking pass over them.
struct Offerer {
  UdpSocket socket = UdpSocket::bind(loopback()).value();
  Endpoint address = socket.local_endpoint().value();
  std::shared_ptr<DtlsCertificate> cert = DtlsCertificate::generate().value();
  IceAgent ice{"offr", "offerer-password-0123456", ~0ull, true};
  std::unique_ptr<DtlsTransport> dtls;
  std::string error;

  void answer(const std::string& sdp, const std::string& expected_fingerprint) {
    // at(0) throws when the answer has no ufrag or pwd line, which fails the test rather than
    // running ICE without remote credentials.
    ice.set_remote_credentials(lines_after(sdp, "a=ice-ufrag:").at(0), lines_after(sdp, "a=ice-pwd:").at(0));
    IceCandidate host;
    host.foundation = "1";
    host.address = address;
    host.priority = candidate_priority(CandidateType::Host, 65535, 1);
    ASSERT_TRUE(ice.add_local_candidate(host, address));
    for (const auto& c : lines_after(sdp, "a=candidate:"))
      ASSERT_TRUE(ice.add_remote_candidate(parse_candidate("candidate:" + c).value()));
    // The DTLS transport exists only after the answer arrives because it is created with the
    // fingerprint the answer announces; step() dereferences dtls, so answer() must come before any
    // step().
    dtls = DtlsTransport::create(cert, false, expected_fingerprint).value();
  }

  void step() {
    std::uint64_t now = clock_ms();
    ice.tick(now);
    (void)dtls->tick(now);
    char buf[2048];
    // A zero wait polls without blocking; the answerer's 1 ms wait is what paces the shared loop.
    auto d = socket.receive(buf, 0ms).value();
    if (d) {
      std::string_view bytes(buf, d->size);
      // A first byte of 0 to 3 is the STUN range; everything else on this socket is handed to
      // DTLS.
      if (std::uint8_t(bytes[0]) <= 3) {
        if (auto m = parse_stun(bytes)) ice.receive(*m, d->from, d->local, now);
      } else if (auto s = dtls->receive(bytes, now); !s && error.empty()) {
        error = s.error();
      }
    }
    while (auto t = ice.poll_transmit()) ASSERT_TRUE(socket.send_to(t->data, t->destination));
    // DTLS records go out only once ICE has selected a pair, and always to that pair's remote
    // endpoint; the loop drains every pending record, then breaks.
    auto route = ice.selected();
    while (route)
      if (auto out = dtls->poll_transmit()) ASSERT_TRUE(socket.send_to(*out, route->remote));
      else break;
  }
};

// The answering side as the session would use it: a PeerConnection behind a real socket, recording
// ICE state changes and whether the secure transport came up.
struct Answerer {
  UdpSocket socket = UdpSocket::bind(loopback()).value();
  Endpoint address = socket.local_endpoint().value();
  std::unique_ptr<PeerConnection> pc = PeerConnection::create().value();
  std::vector<IceState> states;
  bool secure = false;
  std::string error;

  // The same endpoint is given twice because this host candidate is both the advertised address
  // and the local socket it is bound to.
  Answerer() { EXPECT_TRUE(pc->add_local_candidate(address, CandidateType::Host, address)); }

  void step() {
    char buf[2048];
    // A 1 ms wait for a datagram; when none arrives the stack only ticks, so timers still run
    // between packets.
    auto d = socket.receive(buf, 1ms).value();
    std::uint64_t now = clock_ms();
    Status s = d ? pc->receive(std::string_view(buf, d->size), d->from, d->local, now) : pc->tick(now);
    if (!s && error.empty()) error = s.error();
    // Drains every pending output; the loop ends on the first output that is neither a transmit
    // nor an event.
    for (;;) {
      StackOutput out = pc->poll_output();
      if (auto* t = std::get_if<StackTransmit>(&out)) {
        ASSERT_TRUE(socket.send_to(t->data, t->destination));
      } else if (auto* e = std::get_if<StackEvent>(&out)) {
        if (e->kind == StackEvent::Kind::IceStateChanged) states.push_back(e->ice_state);
        if (e->kind == StackEvent::Kind::SecureTransportReady) secure = true;
      } else {
        break;
      }
    }
  }
};

TEST(WebRtcStack, AnswersAndConnectsWithAnOfferingPeer) {
  Offerer offerer;
  Answerer answerer;
  auto answer = answerer.pc->accept_offer(offer_for(offerer.ice, offerer.cert->fingerprint(), offerer.address),
                                          clock_ms());
  // On failure the stack's error message is printed with the assertion.
  ASSERT_TRUE(answer) << answer.error();
  offerer.answer(answer->sdp, answerer.pc->local_fingerprint());
  auto until = clock_ms() + 10000;
  // Both sides are stepped alternately until both report connected or ten seconds pass; the
  // expectations below then report which side failed.
  while (clock_ms() < until && !(answerer.pc->connected() && offerer.dtls->connected())) {
    offerer.step();
    answerer.step();
  }
  EXPECT_TRUE(answerer.pc->connected()) << answerer.error;
  EXPECT_TRUE(offerer.dtls->connected()) << offerer.error;
  EXPECT_TRUE(answerer.secure);
  // The last ICE state the stack reported must be Completed, not just Connected, once the
  // handshake is through.
  EXPECT_EQ(answerer.states.back(), IceState::Completed);

  // SRTP from the stack reaches the peer and unprotects with its keys.
  auto receiver = SrtpSession::create(*offerer.dtls->srtp_keys()).value();
  std::string rtp(200, 'v');
  // 0x80 in the first byte marks RTP version 2 with no padding, extension or CSRCs, so the rest of
  // the 200 bytes is header fields and payload.
  rtp[0] = char(0x80);
  // The payload type comes from the answer's video section, so the stack sees a packet for the
  // stream it negotiated.
  rtp[1] = char(answer->video_payload_type.value());
  ASSERT_TRUE(answerer.pc->send_rtp(rtp));
  // One step flushes the protected packet the stack queued onto the socket.
  answerer.step();
  char buf[2048];
  auto d = offerer.socket.receive(buf, 2000ms).value();
  while (d && std::uint8_t(buf[0]) < 128) d = offerer.socket.receive(buf, 2000ms).value();
  ASSERT_TRUE(d);
  std::string packet(buf, d->size);
  ASSERT_TRUE(receiver.unprotect_rtp(packet));
  // After unprotecting in place, the packet must equal the plaintext RTP that was sent.
  EXPECT_EQ(packet, rtp);
}

TEST(WebRtcStack, APeerWhoseCertificateIsNotTheOfferedOneIsRefused) {
  Offerer offerer;
  Answerer answerer;
  // The offer announces another certificate than the one the peer holds.
  auto other = DtlsCertificate::generate().value();
  auto answer = answerer.pc->accept_offer(offer_for(offerer.ice, other->fingerprint(), offerer.address), clock_ms());
  ASSERT_TRUE(answer) << answer.error();
  offerer.answer(answer->sdp, answerer.pc->local_fingerprint());
  auto until = clock_ms() + 10000;
  // Runs until the answerer records an error or the deadline passes; a wrongly accepted handshake
  // would leave the error empty and fail the check below.
  while (clock_ms() < until && answerer.error.empty()) {
    offerer.step();
    answerer.step();
  }
  EXPECT_EQ(answerer.error, "DTLS peer certificate does not match the offer's fingerprint");
  EXPECT_FALSE(answerer.pc->connected());
  EXPECT_FALSE(answerer.secure);
}

TEST(WebRtcStack, ReOfferWithNewCredentialsRestartsIceAndKeepsDtls) {
  Offerer offerer;
  Answerer answerer;
  std::string offer = offer_for(offerer.ice, offerer.cert->fingerprint(), offerer.address);
  auto answer = answerer.pc->accept_offer(offer, clock_ms()).value();
  // Twenty characters from the ufrag attribute: the 12 of "a=ice-ufrag:" plus the first 8 of the
  // stack's first ufrag.
  std::string first_ufrag = answer.sdp.substr(answer.sdp.find("a=ice-ufrag:"), 20);
  // Changing the fingerprint in a re-offer would need a new DTLS session.
  auto other = DtlsCertificate::generate().value();
  // The same credentials with a different fingerprint are refused, so a rejected re-offer must not
  // disturb the session set up by the first answer.
  auto refused = answerer.pc->accept_offer(offer_for(offerer.ice, other->fingerprint(), offerer.address), clock_ms());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A new offer changed the DTLS fingerprint of the session");
  // New offerer credentials make the next offer an ICE restart while the certificate, and so the
  // fingerprint, stays the same.
  offerer.ice.restart("off2", "offerer-password-9876543");
  auto again = answerer.pc->accept_offer(offer_for(offerer.ice, offerer.cert->fingerprint(), offerer.address),
                                         clock_ms());
  ASSERT_TRUE(again) << again.error();
  // None of the first ufrag may appear in the new answer, so the stack must have generated fresh
  // local credentials.
  EXPECT_EQ(again->sdp.find(first_ufrag), std::string::npos) << "a restart answers with new credentials";
  // The same local fingerprint shows the DTLS identity survived the restart.
  EXPECT_NE(again->sdp.find(answerer.pc->local_fingerprint()), std::string::npos);
}

TEST(WebRtcStack, OfferWithoutCredentialsIsASessionError) {
  auto pc = PeerConnection::create().value();
  // Only the password lines are removed; the ufrag is still there, so the missing password alone
  // must trigger the error.
  std::string sdp = set_lines(fixture("chromium_viewer_offer_trickle.sdp"), "a=ice-pwd:", nullptr);
  auto r = pc->accept_offer(sdp, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SDP offer carries no ICE credentials");
}

TEST(WebRtcStack, MalformedDatagramsAreDropped) {
  auto pc = PeerConnection::create().value();
  Endpoint a{IpAddress::v4(127, 0, 0, 1), 1}, b{IpAddress::v4(127, 0, 0, 1), 2};
  // Five inputs: empty, too short, and longer runs of repeated bytes or plain text that are not
  // valid packets in any class.
  for (std::string d : {std::string(), std::string("\x00\x01\x00", 3), std::string(30, '\x16'),
                        std::string(40, '\x80'), std::string("hello")})
    EXPECT_TRUE(pc->receive(d, a, b, 1));
  EXPECT_EQ(pc->dropped_datagrams(), 5u);
}

// The facade as the session loop drives it, against the offering peer with
// an SCTP association of its own on its DTLS: the viewer's side of the
// data channels.
struct FacadeAnswerer {
  UdpSocket socket = UdpSocket::bind(loopback()).value();
  Endpoint address = socket.local_endpoint().value();
  // WebRtcStack is the facade the session loop drives, with the same receive, tick and poll_output
  // cycle as the PeerConnection above.
  std::unique_ptr<WebRtcStack> stack = WebRtcStack::create().value();
  std::vector<StackEvent> events;
  std::string error;

  FacadeAnswerer() { EXPECT_TRUE(stack->add_local_candidate(address, CandidateType::Host, address)); }

  void step() {
    char buf[2048];
    auto d = socket.receive(buf, 1ms).value();
    std::uint64_t now = clock_ms();
    Status s = d ? stack->receive(std::string_view(buf, d->size), d->from, d->local, now) : stack->tick(now);
    if (!s && error.empty()) error = s.error();
    for (;;) {
      StackOutput out = stack->poll_output();
      if (auto* t = std::get_if<StackTransmit>(&out)) ASSERT_TRUE(socket.send_to(t->data, t->destination));
      else if (auto* e = std::get_if<StackEvent>(&out)) events.push_back(std::move(*e));
      else break;
    }
  }

  std::vector<StackEvent> of_kind(StackEvent::Kind kind) const {
    std::vector<StackEvent> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

TEST(WebRtcStack, TheViewersChannelsOpenThroughTheFacadeAndItsSendsKeepToTheViewersLimit) {
  Offerer offerer;
  FacadeAnswerer answerer;
  auto answer = answerer.stack->accept_offer(offer_for(offerer.ice, offerer.cert->fingerprint(), offerer.address),
                                             clock_ms());
  ASSERT_TRUE(answer) << answer.error();
  // The answer advertises what the stack accepts, while peer_max_message carries the limit read
  // from the offer; the two values differ.
  EXPECT_NE(answer->sdp.find("a=max-message-size:4194304"), std::string::npos);
  EXPECT_EQ(answerer.stack->peer_max_message(), 262144u) << "the fixture offer's a=max-message-size";
  offerer.answer(answer->sdp, answerer.stack->transport().local_fingerprint());

  std::unique_ptr<SctpAssociation> viewer;
  std::vector<DataChannelEvent> viewer_events;
  // One pass of both sides, the viewer's SCTP riding on its DTLS.
  auto step = [&] {
    offerer.step();
    // The viewer's SCTP association is created once, as soon as the offerer's DTLS connects;
    // dtls_client is false because the offerer is the DTLS server.
    if (!viewer && offerer.dtls->connected())
      viewer = SctpAssociation::create({.dtls_client = false, .peer_max_message = kMaxReceivedMessage}, clock_ms())
                   .value();
    if (viewer) {
      while (auto d = offerer.dtls->poll_application_data()) viewer->receive(*d, clock_ms());
      viewer->tick(clock_ms());
      while (auto p = viewer->poll_transmit()) ASSERT_TRUE(offerer.dtls->send_application_data(*p));
      while (auto e = viewer->poll_event()) viewer_events.push_back(std::move(*e));
    }
    answerer.step();
  };
  auto run_until = [&](auto done) {
    auto until = clock_ms() + 10000;
    while (clock_ms() < until && !done() && answerer.error.empty()) step();
    ASSERT_TRUE(done()) << answerer.error << offerer.error;
  };
  run_until([&] { return viewer && viewer->established(); });
  auto control = viewer->open_channel("control", {.ordered = true}).value();
  // Unordered with zero retransmits, the settings of a lossy input channel; the test only checks
  // it opens and delivers.
  auto input = viewer->open_channel("input", {.ordered = false, .max_retransmits = 0}).value();
  ASSERT_EQ(viewer->send(control, false, "ping"), ChannelSend::Accepted);
  ASSERT_EQ(viewer->send(input, true, "ping"), ChannelSend::Accepted);
  run_until([&] { return answerer.of_kind(StackEvent::Kind::DataChannelMessage).size() == 2; });

  auto opened = answerer.of_kind(StackEvent::Kind::DataChannelOpen);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].label, "control");
  EXPECT_EQ(opened[1].label, "input");
  // The stack can look up a channel's label by the id the viewer's association assigned.
  EXPECT_EQ(answerer.stack->channel_label(input), "input");
  auto messages = answerer.of_kind(StackEvent::Kind::DataChannelMessage);
  for (const auto& m : messages) {
    EXPECT_EQ(m.data, "ping");
    EXPECT_EQ(m.binary, m.channel_id == input) << "text on control, binary on input";
  }

  // Our sends: within the viewer's 256 KiB, over it, on a channel that is not there.
  ASSERT_TRUE(answerer.stack->send_channel_text(control, "pong"));
  // Exactly 262144 bytes, the viewer's limit, is accepted; one byte more is refused before
  // anything is sent.
  EXPECT_TRUE(answerer.stack->send_channel(control, true, std::string(262144, 'k')));
  auto refused = answerer.stack->send_channel(control, true, std::string(262145, 'k'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The message of 262145 bytes is larger than the 262144 bytes the peer accepts");
  // An id 100 past the control channel names no open channel and gets the channel-gone error.
  auto gone = answerer.stack->send_channel(control + 100, false, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kChannelGone);
  auto received = [&] {
    std::size_t n = 0;
    // The bool converts to 0 or 1, so n counts the message events.
    for (const auto& e : viewer_events) n += e.kind == DataChannelEvent::Kind::Message;
    return n;
  };
  run_until([&] { return received() == 2; });
  std::vector<std::size_t> sizes;
  for (const auto& e : viewer_events)
    if (e.kind == DataChannelEvent::Kind::Message) sizes.push_back(e.data.size());
  // Only the "pong" and the 262144-byte message reach the viewer, in that order; the refused sends
  // never produced traffic.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 262144}));
}

TEST(UdpSocket, ReportsTheLocalAddressAndDropsTruncatedDatagrams) {
  // Port 0 lets the system pick a free port, read back through local_endpoint.
  auto any = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0}).value();
  std::uint16_t port = any.local_endpoint()->port;
  auto sender = UdpSocket::bind(loopback()).value();
  // Sent to 127.0.0.5: the unspecified bind address cannot say that, the
  // packet information does.
  ASSERT_TRUE(sender.send_to(std::string(3000, 'x'), {IpAddress::v4(127, 0, 0, 5), port}));
  ASSERT_TRUE(sender.send_to("small", {IpAddress::v4(127, 0, 0, 5), port}));
  char buf[2048];
  // The oversized datagram is skipped inside receive, so the first datagram returned is "small".
  auto d = any.receive(buf, 2000ms);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(*d);
  EXPECT_EQ(std::string_view(buf, (*d)->size), "small");
  EXPECT_EQ((*d)->local.to_string(), "127.0.0.5:" + std::to_string(port));
  EXPECT_EQ((*d)->from, sender.local_endpoint().value());
  EXPECT_EQ(any.truncated_dropped(), 1u);
  // Nothing more: the wait ends empty.
  auto none = any.receive(buf, 10ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace korvanel::webrtc
