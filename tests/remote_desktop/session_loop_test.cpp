// The session loop on a scripted stack and a fake clock: phases, "ready"
// once, candidates, key-frame requests, publishing on a fake writer, the
// download's steps.
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "fakes.hpp"
#include "remote_desktop/session_loop.hpp"
#include "remote_desktop/transfers.hpp"
#include "support/test_env.hpp"

namespace korvanel::remote_desktop {
namespace {

using testing::FakeClock;
using testing::IdlePort;
using testing::Recorder;
using testing::RecordingSink;
using testing::ScriptedStack;
using webrtc::IceState;
using Kind = webrtc::StackEvent::Kind;

// Fixture that builds one SessionRun around a ScriptedStack, an IdlePort and a FakeClock. Tests
// queue commands and schedule stack actions with stack->at(ms, ...), call go(), and then inspect
// the recorded replies, sink events, stack sends and the final snapshot once run_webrtc_session
// has returned.
class SessionLoop : public ::testing::Test {
 protected:
  // Building everything in reset() lets table tests rebuild the whole session between cases on the
  // same fixture object.
  SessionLoop() { reset(); }

  // A fresh session on the same fixture, for tables of cases.
  void reset() {
    // The fake clock starts at 1000 ms, so scheduled times such as 1010 or 1100 fall 10 or 100 ms
    // after the session starts.
    clock.ms = 1000;
    sink = std::make_shared<RecordingSink>();
    // go() moves run into run_webrtc_session, so it has to be rebuilt here before every case.
    run = SessionRun{};
    encoder_starts = 0;
    // Clearing the captured encoder channels keeps encoder_sent() from draining commands left over
    // from an earlier case.
    encoder_commands.reset();
    encoder_events.reset();
    audio_starts.clear();
    // The fixture owns the stack and run only holds a StackRef to it, so channel_sends, writes,
    // offers and candidates are still readable after the moved-out run is gone.
    owned_stack = std::make_unique<ScriptedStack>(clock);
    stack = owned_stack.get();
    run.client_id = "client-1";
    run.port = std::make_unique<IdlePort>(clock);
    run.stack = std::make_unique<testing::StackRef>(*stack);
    run.host_addresses = {webrtc::IpAddress::v4(127, 0, 0, 1)};
    run.state = std::make_shared<SessionState>();
    run.state->snapshot.client_id = "client-1";
    // ClosedCommandChannelEndsTheSessionQuietly shows that this starting phase never appears among
    // the recorded update events; phases() only sees later changes.
    run.state->snapshot.phase = "awaiting_offer";
    run.app = sink;
    // Relay replies go through a sender that records them in replies_owner, and the tests read
    // them back with replies.named(type).
    run.sender = testing::recording_sender(replies_owner);
    // The test keeps its own handle to the command channel, so it can queue offers, candidates and
    // Close before or during the run, or close the channel outright.
    run.commands = commands = media::make_channel<SessionCommand>();
    run.deps.clock = &clock;
    run.deps.wall_ms = [this] { return clock.wall(); };
    // No encoder is spawned. The stub counts starts and keeps both channels, so tests can push
    // encoder events into the loop and read the commands it sent. The returned thread finishes at
    // once.
    run.deps.start_encoder = [this](media::EncodeWorkerStart start) -> Result<std::thread> {
      ++encoder_starts;
      encoder_commands = start.commands;
      encoder_events = start.events;
      return std::thread([] {});
    };
    // Audio start always fails with "no sound server" and records the fake time of each attempt,
    // so the retry spacing can be checked. AudioPrefersOpus replaces this dependency before go().
    run.deps.start_audio = [this](media::ChannelPtr<media::AudioWorkerEvent>) -> Result<std::thread> {
      audio_starts.push_back(clock.ms.load());
      return fail("no sound server");
    };
  }

  // Queues Close at the given fake time; this is how most tests end the session, as opposed to
  // closing the channel.
  void close_at(std::int64_t ms) {
    stack->at(ms, [this](ScriptedStack&) { commands->send(session_command::Close{}); });
  }
  // Marks the peer connected and adds video on mid "0". The video tests rely on this before
  // encoder events reach the loop.
  void connect_at(std::int64_t ms) {
    stack->at(ms, [](ScriptedStack& s) {
      s.ice(IceState::Connected, true);
      s.media_added("video", "0");
    });
  }
  // Keeps the shared state before run is moved away, because final_snapshot() and has_note() read
  // it after the session has ended.
  void go() {
    state = run.state;
    run_webrtc_session(std::move(run));
  }
  // Collapses consecutive repeats only. For example, updates in "connected", "connected",
  // "data_channel_open" give {"connected", "data_channel_open"}, while a later return to an
  // earlier phase still shows up again.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (auto& e : sink->recorder.named(kSessionUpdateEvent)) {
      auto p = e.payload["phase"].get<std::string>();
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  // Drains whatever is queued on the encoder command channel without blocking. It returns empty if
  // no encoder was started, and a second call does not return the same commands again.
  std::vector<media::EncoderCommand> encoder_sent() {
    std::vector<media::EncoderCommand> out;
    if (!encoder_commands) return out;
    while (auto c = encoder_commands->try_receive()) out.push_back(std::move(*c));
    return out;
  }
  static std::size_t count_keyframes(const std::vector<media::EncoderCommand>& cs) {
    std::size_t n = 0;
    for (auto& c : cs) n += std::holds_alternative<media::encoder_command::ForceKeyframe>(c);
    return n;
  }
  RemoteWebRtcSessionSnapshot final_snapshot() const { return webrtc_session_snapshot(*state); }
  // Matches on a prefix, because many notes end in counts or details that vary.
  bool has_note(std::string_view prefix) const {
    for (auto& n : final_snapshot().notes)
      if (n.starts_with(prefix)) return true;
    return false;
  }

  FakeClock clock;
  std::unique_ptr<ScriptedStack> owned_stack;
  // Raw view of owned_stack, used by the schedulers and the checks after the run.
  ScriptedStack* stack = nullptr;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Recorder> replies_owner = std::make_shared<Recorder>();
  // Reference to the recorder that run.sender fills with every relay reply.
  Recorder& replies = *replies_owner;
  SessionRun run;
  media::ChannelPtr<SessionCommand> commands;
  std::shared_ptr<SessionState> state;
  int encoder_starts = 0;
  media::ChannelPtr<media::EncoderCommand> encoder_commands;
  media::ChannelPtr<media::EncoderEvent> encoder_events;
  std::vector<std::int64_t> audio_starts;
};

TEST_F(SessionLoop, PhasesFollowTheNegotiationAndReadyIsSentOnce) {
  // The offer carries exactly one a=candidate line, so the snapshot counts one remote candidate.
  // "ctl-1" must come back in the answer, the ready reply and channel_open.
  commands->send(session_command::Offer{"v=0 offer\r\na=candidate:1 1 udp 1 127.0.0.1 5 typ host\r\n", "ctl-1"});
  stack->at(1010, [](ScriptedStack& s) { s.ice(IceState::Checking, false); });
  stack->at(1020, [](ScriptedStack& s) { s.ice(IceState::Connected, true); });
  stack->at(1030, [](ScriptedStack& s) { s.ice(IceState::Completed, true); });
  stack->at(1040, [](ScriptedStack& s) {
    // Opening, closing and reopening the same channel id yields channel_closed followed by
    // data_channel_open again, while data_channels still lists "control" only once.
    s.push({.kind = Kind::DataChannelOpen, .channel_id = 1, .label = "control"});
    s.push({.kind = Kind::DataChannelClosed, .channel_id = 1});
    s.push({.kind = Kind::DataChannelOpen, .channel_id = 1, .label = "control"});
  });
  close_at(1100);
  go();

  EXPECT_EQ(phases(), (std::vector<std::string>{"offer_received", "answer_ready", "ice_checking", "ice_connected",
                                                "connected", "data_channel_open", "channel_closed",
                                                "data_channel_open", "closed"}));
  auto answers = replies.named("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].payload["sdp"], "v=0 scripted answer");
  EXPECT_EQ(answers[0].payload["sessionId"], "ctl-1");
  EXPECT_EQ(answers[0].payload["clientId"], "client-1");
  EXPECT_EQ(answers[0].payload["implementation"], "native");
  // Connected and Completed both show the peer connected, yet exactly one ready reply is expected.
  auto ready = replies.named("ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload["sessionId"], "ctl-1");
  EXPECT_EQ(ready[0].payload["snapshot"]["connected"], true);

  auto s = final_snapshot();
  EXPECT_EQ(s.remote_candidate_count, 1u);
  EXPECT_EQ(s.controller_session_id, "ctl-1");
  EXPECT_EQ(s.data_channels, std::vector<std::string>{"control"});
  // The snapshot is no longer connected, because the Close at 1100 has ended the session.
  EXPECT_FALSE(s.connected);
  ASSERT_TRUE(s.setup_latency_ms);
  // The offer is handled near 1000 ms and the peer is first shown connected at 1020, giving about
  // 20 ms; the check only requires at least 15.
  EXPECT_EQ(*s.setup_latency_ms, *s.connected_at_ms - *s.offer_received_at_ms);
  EXPECT_GE(*s.setup_latency_ms, 15u);
  // The channel got its channel_open message.
  ASSERT_FALSE(stack->channel_sends.empty());
  // The first message sent on the data channel must be channel_open, carrying the label and the
  // controller session id.
  auto open = nlohmann::json::parse(stack->channel_sends[0].second);
  EXPECT_EQ(open["type"], "channel_open");
  EXPECT_EQ(open["label"], "control");
  EXPECT_EQ(open["sessionId"], "ctl-1");
}

// DTLS may finish after the last ICE change: "ready" follows whichever
// event first shows the peer connected.
TEST_F(SessionLoop, ReadyFollowsASecureTransportThatCompletesAfterIce) {
  // With no controller session id on the offer, the ready reply carries a null sessionId.
  commands->send(session_command::Offer{"v=0", std::nullopt});
  // ICE completes while the connected flag is still false, so the ready reply cannot come from
  // this ICE event.
  stack->at(1010, [](ScriptedStack& s) { s.ice(IceState::Completed, false); });
  stack->at(1020, [](ScriptedStack& s) {
    // Setting the flag before pushing SecureTransportReady makes that event the first one to show
    // the peer connected.
    s.is_connected = true;
    s.push({.kind = Kind::SecureTransportReady});
  });
  close_at(1050);
  go();
  auto ready = replies.named("ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].payload["sessionId"].is_null());
}

TEST_F(SessionLoop, BarePingIsAnsweredOnTheChannelAndTheRelay) {
  stack->at(1010, [](ScriptedStack& s) {
    s.push({.kind = Kind::DataChannelMessage, .channel_id = 3, .data = "ping"});
    // The binary "ping" gets no answer: only one channel send and one relay pong are expected,
    // both for the text message.
    s.push({.kind = Kind::DataChannelMessage, .channel_id = 3, .binary = true, .data = "ping"});
  });
  close_at(1050);
  go();
  ASSERT_EQ(stack->channel_sends.size(), 1u);
  // No offer was received, so the pong's sessionId is null.
  EXPECT_EQ(nlohmann::json::parse(stack->channel_sends[0].second),
            (nlohmann::json{{"type", "pong"}, {"sessionId", nullptr}, {"clientId", "client-1"}}));
  auto pongs = replies.named("datachannel_pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload["clientId"], "client-1");
}

// A download moves with the drain: while the stack sends each chunk at once
// it keeps stepping without waiting for a datagram; while nothing goes out
// the loop waits only the shortest time; a chunk the stack refuses goes
// again unchanged. Every case delivers the file whole and in order.
TEST_F(SessionLoop, DownloadStepsWithTheDrainAndArrivesWhole) {
  korvanel::testing::TempDir dir;
  // Five full chunks plus 100 bytes need six chunks, so eight messages are expected: start, six
  // chunks and complete.
  std::string bytes(5 * kDownloadChunkBytes + 100, '\0');
  // The bytes change from position to position, so a chunk that is swapped, repeated or dropped
  // changes the reassembled string.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) % 251);
  {
    std::ofstream out(dir / "file.bin", std::ios::binary);
    out << bytes;
  }
  std::string request = nlohmann::json{{"type", "file_transfer_download_request"},
                                       {"transferId", "d1"},
                                       {"path", (dir / "file.bin").string()}}
                            .dump();
  struct Case {
    const char* name;
    bool transmit_on_send;
    int refuse_sends;
    // A gap of 0 means every accepted message went out at the same fake millisecond.
    std::int64_t max_gap_ms;  // between two accepted messages
  };
  // Sending at once, or refusing three sends and then taking them, allows no gap at all. When
  // nothing goes out on send, each step may wait 1 ms.
  for (const Case& c : {Case{"sent at once", true, 0, 0}, Case{"nothing goes out", false, 0, 1},
                        Case{"refused then taken", true, 3, 0}}) {
    SCOPED_TRACE(c.name);
    reset();
    stack->transmit_on_send = c.transmit_on_send;
    std::int64_t arrived = 0;
    stack->at(1010, [&](ScriptedStack& s) {
      // Records the fake time the request arrives, to compare with the first accepted send.
      arrived = clock.ms.load();
      s.refuse_sends = c.refuse_sends;
      s.push({.kind = Kind::DataChannelMessage, .channel_id = 2, .data = request});
    });
    close_at(1200);
    go();
    std::vector<nlohmann::json> sent;
    for (auto& [id, text] : stack->channel_sends) {
      EXPECT_EQ(id, 2);
      sent.push_back(nlohmann::json::parse(text));
    }
    ASSERT_EQ(sent.size(), 8u);  // start, six chunks, complete
    EXPECT_EQ(sent.front()["type"], "file_transfer_download_start");
    EXPECT_EQ(sent.back()["type"], "file_transfer_download_complete");
    std::string got;
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
      // Chunk indices start at 0, so the message at position i carries index i - 1.
      EXPECT_EQ(sent[i]["index"], i - 1);
      got += *base64_decode(sent[i]["data"].get<std::string>());
    }
    EXPECT_EQ(got, bytes);
    // The request's own drain starts it.
    if (c.refuse_sends == 0) EXPECT_EQ(stack->send_times.front(), arrived);
    for (std::size_t i = 1; i < stack->send_times.size(); ++i)
      EXPECT_LE(stack->send_times[i] - stack->send_times[i - 1], c.max_gap_ms) << "message " << i;
  }
}

TEST_F(SessionLoop, RejectedOfferEndsTheSessionWithItsError) {
  commands->send(session_command::Offer{"not-sdp", "ctl-1"});
  // A safety net: if the loop is still running at 5000 the test fails and closes the channel so
  // go() can return.
  stack->at(5000, [this](ScriptedStack&) { ADD_FAILURE() << "the loop should have ended"; commands->close(); });
  go();
  EXPECT_EQ(phases(), (std::vector<std::string>{"offer_received", "error", "closed"}));
  // "not-sdp" has no m= line, and that error ends the session before any answer is sent.
  EXPECT_EQ(final_snapshot().last_error, "SDP offer has no media sections");
  EXPECT_TRUE(replies.named("answer").empty());
}

TEST_F(SessionLoop, LaterOfferMayRestartIceButNotChangeTheMedia) {
  // The first offer has audio on mid 0 offering payloads 111 (opus) and 8.
  const std::string first =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 8\r\na=mid:0\r\na=ice-ufrag:aaaa\r\na=rtpmap:111 opus/48000/2\r\n";
  std::string restart = first;
  // Only the ICE ufrag and the port change, which the loop accepts as an ICE restart and answers.
  restart.replace(restart.find("aaaa"), 4, "bbbb");
  restart.replace(restart.find(" 9 "), 3, " 5000 ");
  std::string changed = first;
  // Dropping payload 111 changes the media, which a live session refuses.
  changed.replace(changed.find(" 111 8"), 6, " 8");
  commands->send(session_command::Offer{first, "ctl-1"});
  commands->send(session_command::Offer{restart, "ctl-1"});
  // The changed offer arrives at 1020, after the first two have already been answered.
  stack->at(1020, [&](ScriptedStack&) { commands->send(session_command::Offer{changed, "ctl-1"}); });
  stack->at(5000, [this](ScriptedStack&) { commands->close(); });
  go();
  // Two answers and two offers at the stack: the third offer is rejected before it reaches the
  // stack.
  EXPECT_EQ(replies.named("answer").size(), 2u);
  EXPECT_EQ(stack->offers.size(), 2u) << "the changed offer never reaches the stack";
  auto s = final_snapshot();
  EXPECT_EQ(s.last_error, "A new offer changed the media of the session; only an ICE restart is accepted on a live session");
  EXPECT_EQ(s.phase, "closed");
}

TEST_F(SessionLoop, ClosedCommandChannelEndsTheSessionQuietly) {
  // Closing the channel, rather than sending Close, ends the loop with only the "closed" phase and
  // no error.
  stack->at(1020, [this](ScriptedStack&) { commands->close(); });
  go();
  EXPECT_EQ(phases(), std::vector<std::string>{"closed"});
  EXPECT_FALSE(final_snapshot().last_error);
}

TEST_F(SessionLoop, RemoteCandidates) {
  // An mDNS host name of over 200 characters, used to check that the note quotes only the first
  // 160 characters followed by "...".
  std::string long_mdns = "candidate:1 1 udp 2122260223 " + std::string(200, 'a') + ".local 5000 typ host";
  struct Case {
    std::string candidate;
    bool added;
    std::string note_or_error;  // a note's start, or the fatal error
    bool fatal;
  };
  // Accepted: IPv4 UDP host and prflx candidates, the second written with an "a=" prefix and
  // upper-case UDP. Ignored with a note: an mDNS name, TCP with a non-numeric port, and a
  // non-address. Fatal: a bad priority.
  std::vector<Case> cases = {
      {"candidate:1 1 udp 2122260223 192.168.1.5 5000 typ host", true, "", false},
      {"a=candidate:2 1 UDP 1686052607 203.0.113.5 6000 typ prflx raddr 10.0.0.1", true, "", false},
      {"candidate:3 1 udp 2122260223 0fb1-aa.local 5000 typ host",
       false, "Ignored remote ICE candidate that host runtime cannot use: candidate:3", false},
      {"candidate:4 1 tcp 1518280447 192.168.1.5 x typ host tcptype active",
       false, "Ignored remote ICE candidate that host runtime cannot use: candidate:4", false},
      {"candidate:5 1 udp 2122260223 not-an-address 5000 typ host",
       false, "Ignored remote ICE candidate that host runtime cannot use: candidate:5", false},
      {long_mdns, false,
       "Ignored remote ICE candidate that host runtime cannot use: " + long_mdns.substr(0, 160) + "...", false},
      {"candidate:6 1 udp notanumber 192.168.1.5 5000 typ host", false,
       "Failed to parse remote ICE candidate: bad priority: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    reset();
    commands->send(session_command::IceCandidate{c.candidate, std::nullopt});
    close_at(1030);
    go();
    auto s = final_snapshot();
    EXPECT_EQ(stack->candidates.size(), c.added ? 1u : 0u);
    if (c.added) {
      EXPECT_EQ(s.remote_candidate_count, 1u);
      EXPECT_FALSE(s.last_error);
    }
    if (c.fatal) {
      ASSERT_TRUE(s.last_error);
      EXPECT_TRUE(s.last_error->starts_with(c.note_or_error)) << *s.last_error;
    } else if (!c.added) {
      EXPECT_FALSE(s.last_error);
      ASSERT_FALSE(s.notes.empty());
      EXPECT_TRUE(s.notes.back().starts_with(c.note_or_error)) << s.notes.back();
      // Only the long candidate's note is compared whole, to pin down the truncation.
      if (c.candidate == long_mdns) {
        EXPECT_EQ(s.notes.back(), c.note_or_error);
      }
    }
  }
}

TEST_F(SessionLoop, StaleCandidateIsNotedAndIgnored) {
  commands->send(session_command::Offer{"v=0", "ctl-2"});
  // The candidate names ctl-1 while the active offer is ctl-2, so the stack never sees it.
  commands->send(session_command::IceCandidate{"candidate:1 1 udp 1 192.168.1.5 5000 typ host", "ctl-1"});
  close_at(1030);
  go();
  EXPECT_TRUE(stack->candidates.empty());
  EXPECT_TRUE(has_note("Ignored stale remote ICE candidate for controller session 'ctl-1' while active session is 'ctl-2'."));
}

TEST_F(SessionLoop, PeerKeyframeRequestsAreForwardedAtMostEveryGap) {
  connect_at(1010);
  auto pli = [](ScriptedStack& s) { s.push({.kind = Kind::KeyframeRequest, .media_kind = "PLI", .mid = "0"}); };
  // Ten PLIs between 1100 and 1190: only the first is forwarded, and the rest fall within the gap.
  for (int i = 0; i < 10; ++i) stack->at(1100 + i * 10, pli);   // ten within 100 ms
  // Coming 1.6 s after the forwarded request, this eleventh request is forwarded as the second key
  // frame.
  stack->at(2700, pli);                                           // 1.6 s after the forwarded one
  // Nine more requests between 2710 and 2718 bring the total to twenty, and none of them is
  // forwarded.
  for (int i = 0; i < 9; ++i) stack->at(2710 + i, pli);           // up to the twentieth
  close_at(2800);
  go();
  EXPECT_EQ(encoder_starts, 1);
  EXPECT_EQ(count_keyframes(encoder_sent()), 2u);
  auto notes = final_snapshot().notes;
  std::vector<std::string> keyframe_notes;
  for (auto& n : notes)
    if (n.starts_with("Client requested keyframe")) keyframe_notes.push_back(n);
  // Only two notes are expected, for the first and the twentieth request, and none for the
  // forwarded eleventh.
  EXPECT_EQ(keyframe_notes, (std::vector<std::string>{"Client requested keyframe (PLI) on mid 0 (total: 1, forwarded=true).",
                                                      "Client requested keyframe (PLI) on mid 0 (total: 20, forwarded=false)."}));
}

// Builds a frame with a fixed small payload. Only the capture time, the width and the key flag
// vary between calls, and the clock argument is not used.
media::encoder_event::EncodedFrame frame_at(FakeClock& clock, std::int64_t captured_ms, bool key,
                                            std::uint32_t width = 1280) {
  media::encoder_event::EncodedFrame f;
  f.bytes = {0, 0, 0, 1, 0x65, 1, 2, 3};
  f.backend = media::kBackendSoftware;
  f.capture_method = "x11_shm";
  f.captured_at = media::SteadyTime(std::chrono::milliseconds(captured_ms));
  f.width = width;
  f.height = 720;
  f.keyframe = key;
  f.encode_ms = 4.5;
  (void)clock;
  return f;
}

TEST_F(SessionLoop, VideoFramesAreTimedFromTheirCaptureAndCounted) {
  stack->formats["0"] = {{.payload_type = 96, .name = "VP8", .clock_rate = 90000},
                         {.payload_type = 102, .name = "H264", .clock_rate = 90000}};
  connect_at(1010);
  stack->at(1100, [this](ScriptedStack&) {
    encoder_events->send(frame_at(clock, 1050, true));
    encoder_events->send(frame_at(clock, 1000, false));       // before the origin
    encoder_events->send(frame_at(clock, 1050 + 1000, false));  // a second later
    encoder_events->send(media::encoder_event::EncodedFrame{});  // empty: dropped
    encoder_events->send(frame_at(clock, 2051, false, 1920));  // new size
    encoder_events->send(media::encoder_event::Status{"capture stalled"});
  });
  close_at(1200);
  go();
  ASSERT_EQ(stack->writes.size(), 4u);
  std::vector<std::uint64_t> ts;
  for (auto& w : stack->writes) {
    EXPECT_EQ(w.payload_type, 102);
    ts.push_back(w.timestamp);
  }
  // The values put the RTP origin at the first frame's capture time, 1050 ms. The frame at 1000
  // clamps to 0, 2050 gives 1000 ms × 90 = 90000, and 2051 gives 90090. The empty frame is never
  // written.
  EXPECT_EQ(ts, (std::vector<std::uint64_t>{0, 0, 90000, 90090}));
  auto s = final_snapshot();
  EXPECT_EQ(s.video_frames_sent, 4u);
  EXPECT_EQ(s.video_keyframes_sent, 1u);
  EXPECT_EQ(s.video_encoder_backend, media::kBackendSoftware);
  EXPECT_EQ(s.capture_method, "x11_shm");
  EXPECT_EQ(s.worker_encode_ms, 4.5);
  // The Status event becomes last_error and also leaves a worker-error note.
  EXPECT_EQ(s.last_error, "capture stalled");
  EXPECT_TRUE(has_note("Video encode worker error: capture stalled"));
  int target_notes = 0;
  for (auto& n : s.notes) target_notes += n.starts_with("Video target desktop at ");
  // A target note appears for the first frame and again when the width changes to 1920.
  EXPECT_EQ(target_notes, 2) << "the first frame and the size change";
  EXPECT_TRUE(has_note("Video target desktop at 1280x720"));
}

TEST_F(SessionLoop, WithoutAnH264FormatTheSessionEnds) {
  stack->formats["0"] = {{.payload_type = 96, .name = "VP8", .clock_rate = 90000}};
  connect_at(1010);
  stack->at(1020, [this](ScriptedStack&) { encoder_events->send(frame_at(clock, 1015, true)); });
  stack->at(5000, [this](ScriptedStack&) { commands->close(); });
  go();
  // With only VP8 negotiated, the first encoded frame ends the session with this error instead of
  // being written.
  EXPECT_EQ(final_snapshot().last_error, "Negotiated video media does not expose an H.264 payload type");
  EXPECT_EQ(phases().back(), "closed");
}

TEST_F(SessionLoop, SoftwareBackendCapsTheSettingsAndAsksForAKeyframe) {
  stack->formats["0"] = {{.payload_type = 102, .name = "H264", .clock_rate = 90000}};
  connect_at(1010);
  stack->at(1020, [this](ScriptedStack&) {
    encoder_events->send(media::encoder_event::BackendChanged{media::kBackendSoftware, "software_fallback_engaged", {}});
  });
  close_at(1050);
  go();
  auto sent = encoder_sent();
  // The software backend first gets a Settings cap and then ForceKeyframe; Stop follows at
  // shutdown.
  ASSERT_EQ(sent.size(), 3u);  // the cap, its key frame, and Stop at shutdown
  auto* settings = std::get_if<media::encoder_command::Settings>(&sent[0]);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->settings.target_fps, 12u);
  EXPECT_EQ(settings->settings.capture_max_width, 1600u);
  // The cap is 12 fps, 1600 px wide and 4.2 Mbit/s, and the snapshot reports the bitrate in kbps
  // (4200).
  EXPECT_EQ(settings->settings.target_bitrate, 4'200'000u);
  EXPECT_TRUE(std::holds_alternative<media::encoder_command::ForceKeyframe>(sent[1]));
  auto s = final_snapshot();
  EXPECT_EQ(s.target_fps, 12u);
  EXPECT_EQ(s.capture_max_width, 1600);
  EXPECT_EQ(s.target_bitrate_kbps, 4200u);
  EXPECT_TRUE(has_note("Encoder backend switched to openh264_software: software_fallback_engaged."));
}

TEST_F(SessionLoop, PeriodicKeyframeRefreshAfterTheLastKeyframe) {
  stack->formats["0"] = {{.payload_type = 102, .name = "H264", .clock_rate = 90000}};
  connect_at(1010);
  stack->at(1020, [this](ScriptedStack&) { encoder_events->send(frame_at(clock, 1015, true)); });
  close_at(1020 + 4000 + 100);
  go();
  // Only ForceKeyframe commands are counted: the key frame at 1015 is followed by one refresh
  // before the Close at 5120.
  EXPECT_EQ(count_keyframes(encoder_sent()), 1u) << "one refresh 4 s after the key frame, none before";
}

TEST_F(SessionLoop, PcmaOnlyViewerGetsALawInBlocksOf160WithSilenceAndRetries) {
  // PCMA is the only audio format offered, at 8000 Hz, so every 20 ms block is 160 bytes: 8000 ×
  // 0.02.
  stack->formats["1"] = {{.payload_type = 8, .name = "PCMA", .clock_rate = 8000}};
  stack->at(1010, [](ScriptedStack& s) {
    s.ice(IceState::Connected, true);
    s.media_added("audio", "1");
  });
  close_at(1010 + 7000);
  go();
  ASSERT_GT(stack->writes.size(), 100u);
  for (std::size_t i = 0; i < stack->writes.size(); ++i) {
    const auto& w = stack->writes[i];
    ASSERT_EQ(w.payload_type, 8);
    ASSERT_EQ(w.payload.size(), 160u);
    // With no audio device, every packet is A-law silence.
    ASSERT_EQ(w.payload, std::string(160, char(0xD5))) << "A-law silence";
    if (i > 0) {
      ASSERT_GE(w.timestamp, stack->writes[i - 1].timestamp + 160);
    }
  }
  // The second packet's timestamp lies between 160 and 320, so the first packet starts near 0.
  EXPECT_GE(stack->writes[1].timestamp, 160u);
  EXPECT_LT(stack->writes[1].timestamp, 2 * 160u);
  // About one block per 20 ms over 7 s, never more.
  EXPECT_LE(stack->writes.size(), 7000u / 20 + 1);
  // No device: tried at once and then every 3 s.
  ASSERT_EQ(audio_starts.size(), 3u);
  // The audio start is tried at once and then at least 3 s apart, which over 7 s gives exactly
  // three attempts.
  EXPECT_GE(audio_starts[1] - audio_starts[0], 3000);
  EXPECT_GE(audio_starts[2] - audio_starts[1], 3000);
  auto s = final_snapshot();
  EXPECT_TRUE(has_note("Audio capture worker error: Failed to spawn remote-webrtc-audio thread: no sound server"));
  int codec_notes = 0;
  for (auto& n : s.notes) codec_notes += n.starts_with("Audio published over the ");
  // Retries do not repeat the codec note; it appears once for the whole session.
  EXPECT_EQ(codec_notes, 1);
  EXPECT_TRUE(has_note("Audio published over the native stack: PCMA from silence_fallback at 8000 Hz."));
}

TEST_F(SessionLoop, AudioPrefersOpusAndKeepsOnlyTheNewestBlock) {
  stack->formats["1"] = {{.payload_type = 0, .name = "PCMU", .clock_rate = 8000},
                         {.payload_type = 111, .name = "opus", .clock_rate = 48000, .channels = 2}};
  media::ChannelPtr<media::AudioWorkerEvent> audio;
  run.deps.start_audio = [&](media::ChannelPtr<media::AudioWorkerEvent> events) -> Result<std::thread> {
    audio = events;
    return std::thread([] {});
  };
  stack->at(1010, [](ScriptedStack& s) {
    s.ice(IceState::Connected, true);
    s.media_added("audio", "1");
  });
  stack->at(1100, [&](ScriptedStack&) {
    audio->send(media::audio_event::Started{"pulse_monitor_loopback", "audio_loopback_worker_started"});
    // All five blocks arrive in the same instant. The loop keeps only the newest, so they still
    // yield at most one packet per 20 ms tick.
    for (int i = 0; i < 5; ++i) audio->send(media::audio_event::Block{clock.now(), {}});
  });
  close_at(1200);
  go();
  ASSERT_FALSE(stack->writes.empty());
  for (auto& w : stack->writes) EXPECT_EQ(w.payload_type, 111);
  // One write per 20 ms whatever came in: five blocks at once make one packet.
  EXPECT_LE(stack->writes.size(), 190u / 20 + 1);
  EXPECT_TRUE(has_note("Audio backend switched to pulse_monitor_loopback: audio_loopback_worker_started."));
}

TEST_F(SessionLoop, EgressFeedbackNoteOnlyWhenACountMoves) {
  connect_at(1010);
  auto egress = [](std::uint64_t pli) {
    return [pli](ScriptedStack& s) {
      s.push({.kind = Kind::EgressStatistics, .mid = "0", .bytes_sent = 1000, .round_trip_ms = 12.4, .pli_count = pli});
    };
  };
  // The PLI count is 1 in three reports and moves to 2 in the fourth, so only the first report and
  // that change leave feedback notes.
  stack->at(1100, egress(1));
  stack->at(2100, egress(1));
  stack->at(3100, egress(1));
  stack->at(4100, egress(2));
  close_at(4200);
  go();
  int feedback = 0;
  for (auto& n : final_snapshot().notes) feedback += n.starts_with("Video egress feedback ");
  EXPECT_EQ(feedback, 2);
  // A round trip of 12.4 ms is stored as 12.
  EXPECT_EQ(final_snapshot().round_trip_ms, 12u);
  EXPECT_EQ(final_snapshot().peer_bytes_tx, 1000u);
}

TEST(SessionNotes, BoundedWithSetUpNotesKept) {
  SessionState state;
  state.snapshot.notes = {"setup 1", "setup 2"};
  // The first two notes count as set-up notes and survive trimming.
  state.setup_notes = 2;
  for (int i = 0; i < 500; ++i) state.add_note("note " + std::to_string(i));
  const auto& notes = state.snapshot.notes;
  ASSERT_EQ(notes.size(), SessionState::kMaxNotes);
  EXPECT_EQ(notes[0], "setup 1");
  EXPECT_EQ(notes[1], "setup 2");
  // Of the 500 notes added, only the last 198 fit beside the 2 set-up notes, so the third entry is
  // "note 302" and the last is "note 499".
  EXPECT_EQ(notes[2], "note " + std::to_string(500 - 198));
  EXPECT_EQ(notes.back(), "note 499");
}

TEST(RtpTimestamp, RoundsHalfAwayAndClampsBeforeTheOrigin) {
  media::SteadyTime origin(std::chrono::seconds(10));
  using std::chrono::microseconds;
  // A time before the origin clamps to 0 instead of wrapping.
  EXPECT_EQ(rtp_timestamp(origin, origin - microseconds(1), 90000), 0u);
  EXPECT_EQ(rtp_timestamp(origin, origin + std::chrono::seconds(1), 90000), 90000u);
  // 1/180000 s × 90000 = 0.5: away from zero.
  EXPECT_EQ(rtp_timestamp(origin, origin + std::chrono::nanoseconds(5556), 90000), 1u);
  // 20 ms at 8000 Hz is 160 ticks, one A-law block.
  EXPECT_EQ(rtp_timestamp(origin, origin + std::chrono::milliseconds(20), 8000), 160u);
}

}  // namespace
}  // namespace korvanel::remote_desktop
