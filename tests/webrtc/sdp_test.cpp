// The candidate grammar, and answers to offers recorded from Chromium as
// the viewer makes them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_env.hpp"
#include "webrtc/candidate.hpp"
#include "webrtc/sdp.hpp"

namespace korvanel::webrtc {
namespace {

// Reads the recorded file as bytes, so its line endings reach the parser unchanged. A missing file
// is not reported here; the text simply comes back empty.
std::string fixture(const std::string& name) {
  std::ifstream in(testing::source_dir() / "tests" / "webrtc" / "fixtures" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CandidateGrammar, ReadsChromiumCandidates) {
  // The Chromium form, with the "a=" prefix, an upper-case protocol and the trailing network-id
  // extension.
  auto c = parse_candidate(
      "a=candidate:3792904417 1 UDP 2122260223 127.0.0.1 37884 typ host generation 0 ufrag maWV network-id 1");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->foundation, "3792904417");
  // The protocol comes back lower-cased.
  EXPECT_EQ(c->protocol, "udp");
  EXPECT_EQ(c->priority, 2122260223u);
  EXPECT_EQ(c->address.to_string(), "127.0.0.1:37884");
  EXPECT_EQ(c->type, CandidateType::Host);
  EXPECT_EQ(c->ufrag, "maWV");
  // A host candidate has no related address.
  EXPECT_FALSE(c->related);

  // Without the "a=" prefix; raddr and rport together make the related endpoint.
  auto relay = parse_candidate("candidate:1 1 udp 5 127.0.0.2 50000 typ relay raddr 127.0.0.1 rport 9");
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(relay->related->to_string(), "127.0.0.1:9");
  // Written back, it reads the same.
  auto again = parse_candidate(format_candidate(*relay));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, relay->address);
  EXPECT_EQ(again->related, relay->related);

  // raddr without rport leaves no related endpoint at all, rather than one with a missing port.
  auto no_rport = parse_candidate("candidate:1 1 udp 5 127.0.0.3 1 typ prflx raddr 127.0.0.1");
  ASSERT_TRUE(no_rport);
  EXPECT_FALSE(no_rport->related);
}

// Each line stops just past the token under test, and the error must match exactly. The numeric
// limits are shown by example: 70000 does not fit a component id, 4294967296 (2^32) does not fit
// the priority, 65536 does not fit a port, and -5 fails as a bad digit, so no sign is accepted.
TEST(CandidateGrammar, ErrorsNameTheBadToken) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"1 1 udp 1 127.0.0.1 1 typ host", "missing 'candidate:' prefix"},
      {"candidate:", "missing foundation"},
      {"candidate:1", "missing component id"},
      {"candidate:1 x", "bad component id: invalid digit found in string"},
      {"candidate:1 70000", "bad component id: number too large to fit in target type"},
      {"candidate:1 1", "missing protocol"},
      {"candidate:1 1 sctp", "invalid protocol"},
      {"candidate:1 1 udp", "missing priority"},
      {"candidate:1 1 udp -5 127.0.0.1", "bad priority: invalid digit found in string"},
      {"candidate:1 1 udp 4294967296", "bad priority: number too large to fit in target type"},
      {"candidate:1 1 udp 1", "missing address"},
      {"candidate:1 1 udp 1 abc.local 5 typ host", "bad address: invalid IP address syntax"},
      {"candidate:1 1 udp 1 127.0.0.1", "missing port"},
      {"candidate:1 1 udp 1 127.0.0.1 65536", "bad port: number too large to fit in target type"},
      {"candidate:1 1 udp 1 127.0.0.1 5", "missing 'typ' token"},
      {"candidate:1 1 udp 1 127.0.0.1 5 type host", "expected 'typ', got 'type'"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ", "missing candidate type"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ peer", "unsupported candidate type 'peer'"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ srflx raddr", "missing raddr value"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ srflx raddr x", "bad raddr: invalid IP address syntax"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ srflx rport", "missing rport value"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ srflx rport z", "bad rport: invalid digit found in string"},
      {"candidate:1 1 udp 1 127.0.0.1 5 typ host ufrag", "missing ufrag value"},
  };
  // Every line must fail, with exactly the listed message.
  for (const auto& c : cases) {
    auto r = parse_candidate(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.error) << c.line;
  }
}

// The 95-character fingerprint is 32 two-character groups joined by 31 colons (32 × 2 + 31 = 95):
// the loop puts ':' at every third index from 2, giving "AA:AA:…:AA".
SdpAnswerParams params() {
  SdpAnswerParams p;
  p.ice_ufrag = "abcd";
  p.ice_pwd = "0123456789abcdefghijklmn";
  p.fingerprint = std::string(95, 'A');
  for (std::size_t i = 2; i < p.fingerprint.size(); i += 3) p.fingerprint[i] = ':';
  p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  p.cname = "cname";
  p.stream_id = "stream";
  // The video SSRC 11 must appear in the answer's ssrc lines, and `max_message_size` replaces the
  // offer's value in the answer.
  p.video_ssrc = 11;
  p.audio_ssrc = 22;
  p.max_message_size = 65536;
  return p;
}

TEST(SdpOffer, ReadsTheRecordedViewerOffers) {
  // The full offer and the trickle offer differ only in their candidates, so both must yield three
  // bundled sections: the first recvonly with rtcp-mux, the third SCTP on port 5000 with the
  // offered message size.
  for (const char* name : {"chromium_viewer_offer.sdp", "chromium_viewer_offer_trickle.sdp"}) {
    auto offer = parse_sdp_offer(fixture(name));
    ASSERT_TRUE(offer) << name << ": " << offer.error();
    EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(offer->setup, "actpass");
    EXPECT_EQ(offer->fingerprint.size(), 95u);
    ASSERT_EQ(offer->media.size(), 3u);
    EXPECT_EQ(offer->media[0].direction, "recvonly");
    EXPECT_TRUE(offer->media[0].rtcp_mux);
    EXPECT_EQ(offer->media[2].sctp_port, 5000);
    EXPECT_EQ(offer->media[2].max_message_size, 262144u);
  }
  // The full recording carries two candidates; the trickle one carries none.
  EXPECT_EQ(parse_sdp_offer(fixture("chromium_viewer_offer.sdp"))->candidate_count(), 2u);
  EXPECT_EQ(parse_sdp_offer(fixture("chromium_viewer_offer_trickle.sdp"))->candidate_count(), 0u);
}

TEST(SdpAnswer, AnswersTheViewerWithOurCodecsOnly) {
  auto offer = parse_sdp_offer(fixture("chromium_viewer_offer.sdp")).value();
  auto answer = write_sdp_answer(offer, params());
  ASSERT_TRUE(answer) << answer.error();
  const std::string& sdp = answer->sdp;
  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos);
  // Video: only packetization-mode 1 H.264, constrained baseline 42e01f first.
  auto video_line = sdp.substr(sdp.find("m=video"), sdp.find("\r\n", sdp.find("m=video")) - sdp.find("m=video"));
  EXPECT_EQ(answer->video_payload_type, 108);
  EXPECT_TRUE(video_line.starts_with("m=video 9 UDP/TLS/RTP/SAVPF 108 ")) << video_line;
  // Searches for " pt " in the line with a space appended, so only whole payload types match: " 96
  // " cannot match inside " 960 ".
  for (const char* pt : {" 39", " 114", " 104", " 43", " 98", " 96", " 117"})
    EXPECT_EQ((video_line + " ").find(std::string(pt) + " "), std::string::npos) << pt << " in " << video_line;
  // Audio keeps payload types 111, 0 and 8, in that order.
  EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=fmtp:111 minptime=10;useinbandfec=1\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  // The answer advertises our own 65536 from the parameters, not the offer's 262144.
  EXPECT_NE(sdp.find("a=sctp-port:5000\r\na=max-message-size:65536\r\n"), std::string::npos);
  // A recvonly offer is answered sendonly, and setup actpass is answered active.
  EXPECT_EQ(sdp.find("a=recvonly"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
  EXPECT_NE(sdp.find("a=setup:active"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:11 cname:cname\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=msid:stream stream-video\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"), std::string::npos);
  // The data channel keeps the offer's mid "2".
  EXPECT_EQ(answer->data_mid, "2");
}

TEST(SdpOffer, RefusesOffersWeCouldNotCheck) {
  std::string good = fixture("chromium_viewer_offer_trickle.sdp");
  // Drops every line starting with `prefix`. `getline` splits at '\n' only, so each kept line
  // keeps its '\r' and CRLF endings survive the rebuild.
  auto without = [&](std::string_view prefix) {
    std::string out, line;
    std::istringstream in(good);
    while (std::getline(in, line))
      if (!line.starts_with(prefix)) out += line + "\n";
    return out;
  };
  // Changes only the first occurrence, so the other bundled sections keep the original text.
  auto replace_first = [&](std::string_view from, std::string_view to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;
  } cases[] = {
      {"no ufrag", without("a=ice-ufrag"), "SDP offer carries no ICE credentials"},
      {"no password", without("a=ice-pwd"), "SDP offer carries no ICE credentials"},
      {"no fingerprint", without("a=fingerprint"), "SDP offer carries no sha-256 fingerprint"},
      {"sha-1 fingerprint", replace_first("sha-256", "sha-1"), "SDP offer carries no sha-256 fingerprint"},
      {"sections disagree", replace_first("a=ice-pwd:", "a=ice-pwd:x"),
       "SDP offer's bundled sections disagree about ICE credentials or fingerprint"},
      {"not sdp", "hello", "Invalid SDP line: hello"},
  };
  // Each broken offer must be refused with exactly the listed message.
  for (const auto& c : cases) {
    auto r = parse_sdp_offer(c.sdp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(SdpAnswer, RejectsSectionsWithoutOurCodecs) {
  std::string sdp = fixture("chromium_viewer_offer_trickle.sdp");
  // A viewer that offers only VP8 video gets the video section rejected.
  std::string vp8 = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  auto start = sdp.find("m=video");
  // Replaces the whole m=video line, newline included, with one that offers only payload type 96.
  sdp.replace(start, sdp.find("\n", start) + 1 - start, vp8);
  auto offer = parse_sdp_offer(sdp).value();
  auto answer = write_sdp_answer(offer, params()).value();
  // A rejected section is answered with port 0 and keeps the offered format; it also leaves the
  // BUNDLE group, and no video mid is reported.
  EXPECT_NE(answer.sdp.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
  EXPECT_NE(answer.sdp.find("a=group:BUNDLE 1 2\r\n"), std::string::npos);
  EXPECT_FALSE(answer.video_mid);
}

}  // namespace
}  // namespace korvanel::webrtc
