// RTP packetising against hand-made access units and RTCP against
// hand-made packets: every byte of the payloads we send, and what the
// viewer's reports and feedback make us do.
#include <gtest/gtest.h>

#include "webrtc/media_feedback.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"

namespace korvanel::webrtc {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(char(b));
  return out;
}

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::string> hexes(const std::vector<std::string>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) out.push_back(hex(p));
  return out;
}

const std::string kSps = bytes({0x67, 0x42, 0xe0, 0x1f});
const std::string kPps = bytes({0x68, 0xce, 0x3c, 0x80});
const std::string kStart4 = bytes({0, 0, 0, 1});
const std::string kStart3 = bytes({0, 0, 1});

TEST(H264Packetizer, AccessUnitsBecomeTheseExactPayloads) {
  H264Packetizer p(10);
  // SPS, PPS and a small IDR with both start-code lengths: one payload each.
  EXPECT_EQ(hexes(p.packetize(kStart4 + kSps + kStart3 + kPps + kStart3 + bytes({0x65, 0x88, 0x84}))),
            (std::vector<std::string>{"67 42 e0 1f", "68 ce 3c 80", "65 88 84"}));
  // A later IDR alone gets the parameter sets seen last in front of it.
  EXPECT_EQ(hexes(p.packetize(kStart4 + bytes({0x65, 0x11}))),
            (std::vector<std::string>{"67 42 e0 1f", "68 ce 3c 80", "65 11"}));
  // A non-IDR slice does not; trailing zeros before a start code are not payload.
  EXPECT_EQ(hexes(p.packetize(kStart3 + bytes({0x41, 0x01, 0x00}) + kStart4 + bytes({0x41, 0x02}))),
            (std::vector<std::string>{"41 01", "41 02"}));
  // Exactly the payload size: still a single NAL unit.
  std::string ten = bytes({0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(hexes(p.packetize(kStart4 + ten)), (std::vector<std::string>{hex(ten)}));
  // One byte more: FU-A, the indicator keeping NRI (0x60 | 28), S then E.
  std::string eleven = ten + bytes({10});
  EXPECT_EQ(hexes(p.packetize(kStart4 + eleven)),
            (std::vector<std::string>{"5c 81 01 02 03 04 05 06 07 08", "5c 41 09 0a"}));
  // Three fragments of an IDR whose body divides evenly into 8-byte chunks.
  std::string idr = bytes({0x65});
  for (int i = 0; i < 24; ++i) idr.push_back(char(0xb0 + i));
  auto frags = hexes(p.packetize(kStart4 + idr));
  ASSERT_EQ(frags.size(), 5u);  // SPS, PPS, then three fragments
  EXPECT_EQ(frags[2], "7c 85 b0 b1 b2 b3 b4 b5 b6 b7");
  EXPECT_EQ(frags[3], "7c 05 b8 b9 ba bb bc bd be bf");
  EXPECT_EQ(frags[4], "7c 45 c0 c1 c2 c3 c4 c5 c6 c7");
  EXPECT_TRUE(p.packetize("no start code").empty());
}

constexpr std::uint32_t kVideoSsrc = 0x11223344, kAudioSsrc = 0x55667788;

RtpWriter video_writer(std::uint32_t offset = 10, std::uint16_t first_sequence = 65534) {
  return RtpWriter("0", "video", kVideoSsrc, {{.payload_type = 102, .name = "H264", .clock_rate = 90000}}, offset,
                   first_sequence);
}

std::uint16_t sequence_of(const std::string& p) { return std::uint16_t(std::uint8_t(p[2]) << 8 | std::uint8_t(p[3])); }
std::uint32_t timestamp_of(const std::string& p) {
  return std::uint32_t(std::uint8_t(p[4])) << 24 | std::uint32_t(std::uint8_t(p[5])) << 16 |
         std::uint32_t(std::uint8_t(p[6])) << 8 | std::uint8_t(p[7]);
}
bool marker_of(const std::string& p) { return std::uint8_t(p[1]) & 0x80; }

TEST(RtpWriter, HeadersCarryMarkerSequenceAndTheCutTimestamp) {
  RtpWriter w = video_writer();
  std::string big(3000, char(0x55));
  big[0] = 0x41;
  // 2^32 + 5 cut to 32 bits, plus the offset 10.
  auto packets = w.write(102, 1000, (1ull << 32) + 5, kStart4 + kSps + kStart4 + big, 0).value();
  ASSERT_EQ(packets.size(), 4u);  // SPS, then three FU-A fragments of ~1,186 bytes
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_LE(packets[i].size(), kMaxRtpPacket);
    EXPECT_EQ(hex(packets[i].substr(0, 1)), "80");
    EXPECT_EQ(std::uint8_t(packets[i][1]) & 0x7F, 102);
    EXPECT_EQ(marker_of(packets[i]), i + 1 == packets.size());
    EXPECT_EQ(timestamp_of(packets[i]), 15u);
    EXPECT_EQ(hex(packets[i].substr(8, 4)), "11 22 33 44");
  }
  // The sequence wraps: 65534, 65535, 0, 1.
  EXPECT_EQ(sequence_of(packets[0]), 65534);
  EXPECT_EQ(sequence_of(packets[2]), 0);
  EXPECT_EQ(sequence_of(packets[3]), 1);
  EXPECT_EQ(w.packets_sent(), 4u);
  EXPECT_FALSE(w.write(96, 0, 0, "x", 0));
  EXPECT_FALSE(w.write(102, 0, 0, "", 0));
}

TEST(RtpWriter, AudioBlocksStepTheirClock) {
  struct Case {
    const char* name;
    int payload_type, clock_rate;
    std::size_t block;
    std::uint32_t step;
  };
  for (auto c : {Case{"opus", 111, 48000, 80, 960}, Case{"PCMU", 0, 8000, 160, 160}, Case{"PCMA", 8, 8000, 160, 160}}) {
    RtpWriter w("1", "audio", kAudioSsrc, {{.payload_type = c.payload_type, .name = c.name, .clock_rate = c.clock_rate}},
                1000, 7);
    for (std::uint32_t n = 0; n < 3; ++n) {
      auto packets = w.write(c.payload_type, n * 20, n * c.step, std::string(c.block, 'a'), 0).value();
      ASSERT_EQ(packets.size(), 1u) << c.name;
      EXPECT_EQ(packets[0].size(), kRtpHeader + c.block);
      EXPECT_EQ(timestamp_of(packets[0]), 1000 + n * c.step) << c.name;
      EXPECT_EQ(sequence_of(packets[0]), 7 + n);
      EXPECT_FALSE(marker_of(packets[0]));
    }
  }
}

// A compound packet from parts: RTCP headers are hand-written in the tests.
std::string u32(std::uint32_t v) { return bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}); }

std::string receiver_report(std::uint32_t about, int fraction, std::uint32_t lost24, std::uint32_t lsr,
                            std::uint32_t dlsr) {
  return bytes({0x81, 201, 0, 7}) + u32(0xAAAA0001) + u32(about) + bytes({fraction}) +
         bytes({int(lost24 >> 16 & 255), int(lost24 >> 8 & 255), int(lost24 & 255)}) + u32(1234) + u32(5) +
         u32(lsr) + u32(dlsr);
}
std::string pli(std::uint32_t media) { return bytes({0x81, 206, 0, 2}) + u32(0xAAAA0001) + u32(media); }
std::string fir(std::uint32_t target) {
  return bytes({0x84, 206, 0, 4}) + u32(0xAAAA0001) + u32(0) + u32(target) + bytes({1, 0, 0, 0});
}
std::string nack(std::uint32_t media, std::uint16_t pid, std::uint16_t blp) {
  return bytes({0x81, 205, 0, 3}) + u32(0xAAAA0001) + u32(media) +
         bytes({pid >> 8, pid & 255, blp >> 8, blp & 255});
}

struct FeedbackFixture : ::testing::Test {
  RtpWriter video = video_writer(0, 100);
  RtpWriter audio{"1", "audio", kAudioSsrc, {{.payload_type = 111, .name = "opus", .clock_rate = 48000}}, 0, 0};
  MediaFeedback feedback;
  std::vector<StackEvent> events;
  std::vector<std::string> resends;
  static constexpr std::uint64_t kNow = 1'700'000'000'000;

  void handle(const std::string& rtcp, std::uint64_t now = kNow) {
    events.clear();
    resends.clear();
    feedback.handle(rtcp, {&video, &audio}, now, events, resends);
  }
};

TEST_F(FeedbackFixture, ReceiverReportsGiveRoundTripAndLoss) {
  std::uint32_t arrival = ntp_middle(ntp_time(kNow));
  std::uint32_t dlsr = 0x00010000;  // the viewer held our SR for a second
  handle(receiver_report(kVideoSsrc, 64, 16, arrival - dlsr - 6554, dlsr));
  ASSERT_TRUE(feedback.round_trip_ms());
  EXPECT_NEAR(*feedback.round_trip_ms(), 100.0, 0.1);
  EXPECT_DOUBLE_EQ(feedback.video().fraction_lost, 0.25);
  EXPECT_EQ(feedback.video().packets_lost, 16u);
  // Negative cumulative loss (duplicates) is no loss; LSR 0 (no SR seen yet) no round trip.
  handle(receiver_report(kVideoSsrc, 0, 0xFFFFFF, 0, 0));
  EXPECT_EQ(feedback.video().packets_lost, 0u);
  EXPECT_NEAR(*feedback.round_trip_ms(), 100.0, 0.1);
  // A report about an SSRC that is not ours changes nothing.
  handle(receiver_report(0xDEADBEEF, 255, 999, arrival - 65536, 0));
  EXPECT_EQ(feedback.video().packets_lost, 0u);
  EXPECT_NEAR(*feedback.round_trip_ms(), 100.0, 0.1);
}

TEST_F(FeedbackFixture, PliAndFirOfTheVideoBecomeKeyFrameRequests) {
  // One compound: PLI for video, PLI for audio and for a stranger (both ignored), FIR for video.
  handle(pli(kVideoSsrc) + pli(kAudioSsrc) + pli(0xDEADBEEF) + fir(kVideoSsrc));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, StackEvent::Kind::KeyframeRequest);
  EXPECT_EQ(events[0].media_kind, "PLI");
  EXPECT_EQ(events[0].mid, "0");
  EXPECT_EQ(events[1].media_kind, "FIR");
  EXPECT_EQ(feedback.video().pli_count, 1u);
  EXPECT_EQ(feedback.video().fir_count, 1u);
}

TEST_F(FeedbackFixture, NacksResendFromTheHistoryAtMostOncePerInterval) {
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    auto packets = video.write(102, kNow, i * 3000, kStart4 + bytes({0x41, i}), kNow).value();
    sent.insert(sent.end(), packets.begin(), packets.end());
  }
  // 101 lost, and by the mask 102 and 104.
  handle(nack(kVideoSsrc, 101, 0b101));
  ASSERT_EQ(resends.size(), 3u);
  EXPECT_EQ(resends[0], sent[1]);
  EXPECT_EQ(resends[1], sent[2]);
  EXPECT_EQ(resends[2], sent[4]);
  EXPECT_EQ(feedback.video().nack_count, 1u);
  // Asked again at once: nothing (no round trip yet, so 100 ms); later: once more.
  handle(nack(kVideoSsrc, 101, 0));
  EXPECT_TRUE(resends.empty());
  handle(nack(kVideoSsrc, 101, 0), kNow + MediaFeedback::kDefaultResendIntervalMs);
  EXPECT_EQ(resends.size(), 1u);
  // Not in the history (never sent, or older than a second), or another SSRC: nothing.
  handle(nack(kVideoSsrc, 300, 0), kNow + 200);
  EXPECT_TRUE(resends.empty());
  handle(nack(kVideoSsrc, 103, 0), kNow + RtpWriter::kHistoryMs + 1);
  EXPECT_TRUE(resends.empty());
  handle(nack(0xDEADBEEF, 103, 0), kNow + 1);
  EXPECT_TRUE(resends.empty());
  // Every NACK about our video counts, answered or not; the stranger's does not.
  EXPECT_EQ(feedback.video().nack_count, 5u);
}

TEST(RtpWriter, TheHistoryIsCappedInBytes) {
  RtpWriter w = video_writer();
  std::string frame = kStart4 + std::string(100'000, char(0x41));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.write(102, 0, i, frame, 0));
  EXPECT_LE(w.history_bytes(), RtpWriter::kHistoryBytes);
  EXPECT_GT(w.history_bytes(), RtpWriter::kHistoryBytes - 2 * kMaxRtpPacket);
}

TEST(Rtcp, TruncatedPacketsAreDroppedAndWhatCameBeforeIsKept) {
  struct Case {
    const char* name;
    std::string compound;
    std::size_t reports, plis;
  };
  std::string rr = receiver_report(kVideoSsrc, 0, 0, 0, 0);
  std::string short_pli = pli(kVideoSsrc).substr(0, 10);
  std::string lying_rr = rr;
  lying_rr[0] = char(0x83);  // three blocks claimed, one present
  std::vector<Case> cases = {
      {"whole", rr + pli(kVideoSsrc), 1, 1},
      {"length past the end", rr + short_pli, 1, 0},
      {"count past the length", lying_rr + pli(kVideoSsrc), 0, 0},
      {"not version 2", bytes({0x41, 206, 0, 2}) + u32(1) + u32(kVideoSsrc), 0, 0},
      {"three bytes", bytes({0x80, 201, 0}), 0, 0},
      {"feedback without media ssrc", bytes({0x81, 206, 0, 1}) + u32(1), 0, 0},
  };
  for (const auto& c : cases) {
    RtcpSummary s = parse_rtcp(c.compound);
    EXPECT_EQ(s.reports.size(), c.reports) << c.name;
    EXPECT_EQ(s.pli.size(), c.plis) << c.name;
    EXPECT_EQ(s.truncated, std::string(c.name) != "whole") << c.name;
  }
}

TEST(Rtcp, OurSenderReportCarriesTheCname) {
  std::string sr = write_sender_report(
      {.ssrc = kVideoSsrc, .ntp = ntp_time(1000), .rtp_timestamp = 90000, .packets = 7, .octets = 700}, "abcde");
  // SR: 28 bytes; SDES: header, SSRC, item 1 of 5 bytes, a null, padded to 16.
  ASSERT_EQ(sr.size(), 28u + 16u);
  EXPECT_EQ(hex(sr.substr(0, 4)), "80 c8 00 06");
  EXPECT_EQ(hex(sr.substr(8, 8)), hex(u32(2208988801u) + u32(0)));  // 1 s past the Unix epoch
  EXPECT_EQ(hex(sr.substr(28, 4)), "81 ca 00 03");
  EXPECT_EQ(sr.substr(32, 4), u32(kVideoSsrc));
  EXPECT_EQ(hex(sr.substr(36, 8)), "01 05 61 62 63 64 65 00");
  RtcpSummary s = parse_rtcp(sr);
  EXPECT_FALSE(s.truncated);
  EXPECT_TRUE(s.reports.empty());
}

}  // namespace
}  // namespace korvanel::webrtc
