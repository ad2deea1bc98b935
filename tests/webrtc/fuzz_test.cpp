// The fuzz targets over their seeds and many deterministic mutations of
// them (bit flips, cuts, insertions, splices), under the sanitizers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "base/encoding.hpp"
#include "support/test_env.hpp"
#include "webrtc/fuzz/targets.hpp"

namespace korvanel::webrtc::fuzz {
namespace {

// The file is read whole. A missing file yields an empty string rather than an error.
std::string fixture(const std::string& name) {
  std::ifstream in(testing::source_dir() / "tests" / "webrtc" / "fixtures" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call applies 1 to 4 edits, each picked from six kinds. Every kind guards against an empty
// string, so no modulus is taken by zero.
std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& seeds) {
  int steps = 1 + int(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] ^= char(1u << (rng() % 8));
        break;
      case 1:
        // The string is cut to a random shorter length, which may be zero.
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 2:
        // A random byte is inserted, at position 0 when the string is empty.
        s.insert(s.begin() + std::ptrdiff_t(s.empty() ? 0 : rng() % s.size()), char(rng()));
        break;
      case 3:
        // A byte is replaced with one of the literal's nine characters. Index 0–8 never reaches
        // the terminator.
        if (!s.empty()) s[rng() % s.size()] = "\x00\xff\x7f\x80 :=\r\n"[rng() % 9];
        break;
      case 4: {
        const std::string& other = seeds[rng() % seeds.size()];
        // A splice joins a prefix of this input to a suffix of a randomly chosen seed.
        if (!other.empty() && !s.empty()) s = s.substr(0, rng() % s.size()) + other.substr(rng() % other.size());
        break;
      }
      case 5:
        // This removes 1 to 8 characters; erase clamps the count at the end of the string.
        if (s.size() > 2) s.erase(rng() % s.size(), 1 + rng() % 8);
        break;
    }
  }
  return s;
}

void run(const std::function<int(const std::uint8_t*, std::size_t)>& target, const std::vector<std::string>& seeds,
         int iterations) {
  // The fixed seed makes every run produce the same inputs, so a failure repeats.
  std::mt19937 rng(20261216);
  // Each seed first runs unmutated.
  for (const auto& s : seeds) target(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < iterations; ++i) {
    // Seeds are taken in rotation. With two seeds, even iterations mutate the first and odd ones
    // the second.
    std::string input = mutate(seeds[std::size_t(i) % seeds.size()], rng, seeds);
    target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

std::vector<std::string> stun_seeds() {
  return {hex_decode("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
                     "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
                     "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf")
              .value(),
          hex_decode("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
                     "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
                     "00080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c")
              .value()};
}

TEST(Fuzz, StunParser) { run(stun, stun_seeds(), 40000); }

TEST(Fuzz, SdpParser) {
  // The SDP target runs 1500 mutations where the others run 20000 or 40000.
  run(sdp, {fixture("chromium_viewer_offer.sdp"), fixture("chromium_viewer_offer_trickle.sdp")}, 1500);
}

TEST(Fuzz, CandidateParser) {
  run(candidate,
      {"candidate:3792904417 1 udp 2122260223 127.0.0.1 37884 typ host generation 0 ufrag maWV network-id 1",
       "a=candidate:1 1 UDP 5 ::1 50000 typ relay raddr 127.0.0.1 rport 9", "candidate:2 1 tcp 1 127.0.0.1 9 typ host tcptype active"},
      40000);
}

TEST(Fuzz, StackDatagrams) {
  auto seeds = stun_seeds();
  seeds.push_back(std::string("\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10", 13) + std::string(16, 'h'));
  seeds.push_back(std::string("\x80\x66\x00\x01", 4) + std::string(40, 'r'));
  run(stack_datagram, seeds, 20000);
}

TEST(Fuzz, RtcpFeedback) {
  std::string rr = hex_decode("81c90007aaaa00011122334440000010000004d200000005000100000000ffff").value();
  std::string pli = hex_decode("81ce0002aaaa000111223344").value();
  std::string nack = hex_decode("81cd0003aaaa00011122334400050005").value();
  std::string fir = hex_decode("84ce0004aaaa0001000000001122334401000000").value();
  // The seeds include concatenations, so compound RTCP packets are mutated as well as single ones.
  run(rtcp, {rr + pli, nack, fir + nack, rr}, 40000);
}

TEST(Fuzz, DcepAndH264) {
  run(media_packets,
      {hex_decode("03010100000000000005000063747276").value() + "l",
       hex_decode("0000000167").value() + std::string(150, 'a') + hex_decode("000001658888").value()},
      40000);
}

}  // namespace
}  // namespace korvanel::webrtc::fuzz
