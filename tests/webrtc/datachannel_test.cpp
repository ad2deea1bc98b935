// Two SCTP associations back to back in one process, each packet handed
// straight to the other: the viewer's side (DTLS server, odd streams)
// opens "control" and "input" as the viewer does, ours answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "webrtc/dcep.hpp"
#include "webrtc/sctp.hpp"

namespace korvanel::webrtc {
namespace {

std::uint64_t clock_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

struct SctpPair {
  std::unique_ptr<SctpAssociation> ours, viewer;
  std::vector<DataChannelEvent> ours_events, viewer_events;

  static constexpr std::uint64_t kOurLimit = 300'000;

  explicit SctpPair(std::uint64_t viewer_max_message = 262144) {
    ours = SctpAssociation::create(
               {.dtls_client = true, .peer_max_message = viewer_max_message, .max_received_message = kOurLimit},
               clock_ms())
               .value();
    // The viewer may send past our limit, to show what our side does with it.
    viewer = SctpAssociation::create(
                 {.dtls_client = false, .peer_max_message = 2 * kOurLimit, .max_received_message = viewer_max_message},
                 clock_ms())
                 .value();
  }

  // Moves packets both ways until neither side has one left.
  void settle() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      while (auto p = ours->poll_transmit()) viewer->receive(*p, clock_ms()), moved = true;
      while (auto p = viewer->poll_transmit()) ours->receive(*p, clock_ms()), moved = true;
      ours->tick(clock_ms());
      viewer->tick(clock_ms());
      while (auto e = ours->poll_event()) ours_events.push_back(std::move(*e));
      while (auto e = viewer->poll_event()) viewer_events.push_back(std::move(*e));
      if (!moved && ours->established() && viewer->established()) return;
    }
    FAIL() << "the associations never went quiet";
  }

  // Settles until `pred` holds, the clock running (retransmissions need it).
  template <class P>
  void settle_until(P pred) {
    auto until = clock_ms() + 10'000;
    while (!pred() && clock_ms() < until) settle();
    ASSERT_TRUE(pred());
  }
};

std::vector<DataChannelEvent> of_kind(const std::vector<DataChannelEvent>& events, DataChannelEvent::Kind kind) {
  std::vector<DataChannelEvent> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

TEST(DataChannels, TheViewersChannelsOpenWithTheirLabelsAndMessagesFlowBothWays) {
  SctpPair p;
  p.settle();
  auto control = p.viewer->open_channel("control", {.ordered = true}).value();
  auto input = p.viewer->open_channel("input", {.ordered = false, .max_retransmits = 0}).value();
  EXPECT_EQ(control % 2, 1) << "the DTLS server opens odd streams";
  p.settle();

  auto opened = of_kind(p.ours_events, DataChannelEvent::Kind::Open);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].id, control);
  EXPECT_EQ(opened[0].label, "control");
  EXPECT_EQ(opened[1].id, input);
  EXPECT_EQ(opened[1].label, "input");
  // Our ack opens them on the viewer's side.
  EXPECT_EQ(of_kind(p.viewer_events, DataChannelEvent::Kind::Open).size(), 2u);

  // Text "ping", binary "ping" and the empty messages each keep their kind.
  struct Case {
    std::uint16_t id;
    bool binary;
    std::string data;
  };
  std::vector<Case> cases = {{control, false, "ping"}, {control, true, "ping"}, {input, false, ""},
                             {input, true, ""}, {control, false, std::string(200'000, 'x')}};
  for (const auto& c : cases) ASSERT_EQ(p.viewer->send(c.id, c.binary, c.data), ChannelSend::Accepted);
  p.settle_until([&] { return of_kind(p.ours_events, DataChannelEvent::Kind::Message).size() == cases.size(); });
  auto got = of_kind(p.ours_events, DataChannelEvent::Kind::Message);
  // "input" is unordered: compare as a set of (id, binary, data).
  for (const auto& c : cases) {
    bool found = std::ranges::any_of(got, [&](const auto& e) {
      return e.id == c.id && e.binary == c.binary && e.data == c.data;
    });
    EXPECT_TRUE(found) << "id " << c.id << " binary " << c.binary << " size " << c.data.size();
  }

  ASSERT_EQ(p.ours->send(control, false, "pong"), ChannelSend::Accepted);
  p.settle_until([&] { return !of_kind(p.viewer_events, DataChannelEvent::Kind::Message).empty(); });
  EXPECT_EQ(of_kind(p.viewer_events, DataChannelEvent::Kind::Message)[0].data, "pong");
}

TEST(DataChannels, SendsAnswerByTheChannelAndTheViewersLimit) {
  SctpPair p(/*viewer_max_message=*/1000);
  p.settle();
  auto control = p.viewer->open_channel("control", {}).value();
  p.settle();
  EXPECT_EQ(p.ours->send(control, false, std::string(1000, 'a')), ChannelSend::Accepted);
  EXPECT_EQ(p.ours->send(control, false, std::string(1001, 'a')), ChannelSend::NotAccepted);
  EXPECT_EQ(p.ours->send(control + 2, false, "x"), ChannelSend::ChannelGone);

  // Closing: the viewer resets its stream, we reset ours, both see it closed.
  p.viewer->close_channel(control);
  p.settle_until([&] { return !of_kind(p.ours_events, DataChannelEvent::Kind::Closed).empty(); });
  EXPECT_EQ(of_kind(p.ours_events, DataChannelEvent::Kind::Closed)[0].id, control);
  EXPECT_EQ(p.ours->send(control, false, "x"), ChannelSend::ChannelGone);
}

TEST(DataChannels, OversizedAndUnknownInputIsDroppedAndRefused) {
  SctpPair p;
  p.settle();
  auto control = p.viewer->open_channel("control", {}).value();
  p.settle();
  std::size_t before = of_kind(p.ours_events, DataChannelEvent::Kind::Message).size();

  // An unknown PPID on an open channel: ignored, counted.
  ASSERT_EQ(p.viewer->send_stream(control, 99, "what"), 0);
  // A message over what we put back together: dropped whole.
  ASSERT_EQ(p.viewer->send_stream(control, kPpidBinary, std::string(SctpPair::kOurLimit + 1, 'z')), 0);
  // A DCEP open of an unknown channel type (0x05) on a fresh odd stream: refused.
  std::string bad = write_dcep_open({.label = "weird"});
  bad[1] = 0x05;
  ASSERT_EQ(p.viewer->send_stream(control + 2, kPpidDcep, bad), 0);
  // A DCEP open on an even stream, which only we may open: refused too.
  ASSERT_EQ(p.viewer->send_stream(0, kPpidDcep, write_dcep_open({.label = "mine"})), 0);
  // Then a good message, which must still arrive after all that.
  ASSERT_EQ(p.viewer->send(control, false, "after"), ChannelSend::Accepted);
  p.settle_until([&] { return of_kind(p.ours_events, DataChannelEvent::Kind::Message).size() > before; });

  auto messages = of_kind(p.ours_events, DataChannelEvent::Kind::Message);
  ASSERT_EQ(messages.size(), before + 1);
  EXPECT_EQ(messages.back().data, "after");
  EXPECT_EQ(p.ours->unknown_ppid_messages(), 1u);
  EXPECT_EQ(p.ours->refused_opens(), 2u);
  EXPECT_EQ(of_kind(p.ours_events, DataChannelEvent::Kind::Open).size(), 1u);
}

TEST(Dcep, OpenMessagesReadBackAndBadOnesAreRefused) {
  for (auto r : {ChannelReliability{.ordered = true}, ChannelReliability{.ordered = false, .max_retransmits = 0},
                 ChannelReliability{.ordered = true, .max_lifetime_ms = 150}}) {
    auto open = parse_dcep_open(write_dcep_open({.reliability = r, .label = "input", .protocol = "p"})).value();
    EXPECT_EQ(open.label, "input");
    EXPECT_EQ(open.protocol, "p");
    EXPECT_EQ(open.reliability.ordered, r.ordered);
    EXPECT_EQ(open.reliability.max_retransmits, r.max_retransmits);
    EXPECT_EQ(open.reliability.max_lifetime_ms, r.max_lifetime_ms);
  }
  std::string good = write_dcep_open({.label = "control"});
  EXPECT_FALSE(parse_dcep_open(good.substr(0, 11)));               // header cut
  EXPECT_FALSE(parse_dcep_open(good.substr(0, good.size() - 1)));  // label cut
  std::string unknown = good;
  unknown[1] = char(0x83);
  EXPECT_FALSE(parse_dcep_open(unknown));
}

}  // namespace
}  // namespace korvanel::webrtc
