// Signalling and set-up through the real session map, each session on a
// real UDP socket on 127.0.0.1 with a scripted stack.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app_state.hpp"
#include "fakes.hpp"
#include "remote_desktop/session.hpp"
#include "support/test_env.hpp"

namespace korvanel::remote_desktop {
namespace {

using testing::FakeClock;
using testing::Recorded;
using testing::Recorder;
using testing::RecordingSink;
using testing::ScriptedStack;

// Fixture that runs real sessions on loopback. It sets the bind variable before any session
// exists, installs the recording sink as the app handle, and swaps in a stack factory that counts
// every stack it builds. The destructor waits for every session thread to release the sink before
// the environment is restored.
class Signalling : public ::testing::Test {
 protected:
  Signalling() {
    // Sessions read this variable when they bind their UDP socket, so it must be set before the
    // first signal or ensure call. BindVariableGivesTheOnlyHostCandidateAndItsNote checks the
    // result.
    env.set(std::string(kBindIpVariable), "127.0.0.1");
    state->app_handle.set(sink);
    SessionDeps deps = default_session_deps();
    // Every session built through the map calls this once. Tests compare stacks_made with the
    // number of distinct sessions they expect, for example 2 when one session replaces another.
    deps.make_stack = [this]() -> Result<std::unique_ptr<SessionStack>> {
      ++stacks_made;
      // A clock that outlives the fixture: session threads end after it.
      static FakeClock still_clock;
      // Each session gets its own scripted stack, but all of them share the one static clock.
      return std::unique_ptr<SessionStack>(new ScriptedStack(still_clock));
    };
    // Only the loopback address is given as a probe target.
    deps.probe_targets = {webrtc::IpAddress::v4(127, 0, 0, 1)};
    set_session_deps(*state, deps);
    // Taken after the handle has been set, so the count includes every holder the fixture itself
    // owns. Any count above it means a session thread still holds the sink.
    sink_holders = sink.use_count();
  }
  // Waits for every session's thread to end (those a test replaced or
  // removed too) before the next test, or this one's environment going
  // back, changes the environment: the threads read it up to their last
  // update, and changing it under a reader crashes.
  ~Signalling() override {
    // Removing each listed session tells its thread to end. The loop below then waits for those
    // threads to drop their sink references.
    for (const auto& s : list_webrtc_session_snapshots(*state)) (void)remove_webrtc_session(*state, s.client_id);
    // Each session thread holds the sink until it has ended.
    for (int i = 0; i < 2000 && sink.use_count() > sink_holders; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait is bounded at 2000 × 5 ms = 10 s, so a stuck thread fails the test instead of
    // hanging it.
    EXPECT_LE(sink.use_count(), sink_holders) << "a session thread did not end";
  }

  // Sends one signal as the given client. Replies go to replies_owner, where every test can
  // inspect them later.
  Status signal(const std::string& type, json::Json payload, const std::string& client = "client-1") {
    return handle_media_signal(*state, client, type, payload, testing::recording_sender(replies_owner));
  }
  // Waits until the client's session shows `pred`. Polls: the session
  // emits with its snapshot locked, so the sink's lock is no place to read it.
  bool wait_snapshot(const std::function<bool(const RemoteWebRtcSessionSnapshot&)>& pred,
                     const std::string& client = "client-1") {
    // The poll is bounded at 12000 × 5 ms = 60 s, after which it returns false.
    for (int i = 0; i < 12000; ++i) {
      for (const auto& s : list_webrtc_session_snapshots(*state))
        if (s.client_id == client && pred(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Returns a copy taken from the listing, or nullopt when the client has no session in the map.
  std::optional<RemoteWebRtcSessionSnapshot> snapshot_of(const std::string& client = "client-1") {
    for (const auto& s : list_webrtc_session_snapshots(*state))
      if (s.client_id == client) return s;
    return std::nullopt;
  }

  // Restores the environment when the fixture is destroyed, which happens after the destructor
  // body has waited for the threads.
  korvanel::testing::ScopedEnv env;
  std::shared_ptr<app::AppState> state = app::new_app_state();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  long sink_holders = 0;  // the fixture's own, before any session
  // Held by shared pointer because recording_sender is given the owner, not the reference.
  std::shared_ptr<Recorder> replies_owner = std::make_shared<Recorder>();
  Recorder& replies = *replies_owner;
  // Atomic because tests read it while sessions may be built through signal handling.
  std::atomic<int> stacks_made{0};
};

// Three frame shapes must lead to the same answer: a bare offer, a signal frame naming the kind in
// signalType, and one naming it in type with the SDP nested under description.
TEST_F(Signalling, OfferAsItsOwnFrameOrInsideASignalFrameIsAnswered) {
  struct Case {
    std::string type;
    json::Json payload;
  };
  std::vector<Case> cases = {
      {"offer", {{"sdp", "v=0 offer"}, {"sessionId", "s1"}}},
      {"signal", {{"signalType", "offer"}, {"payload", {{"sdp", "v=0 offer"}, {"sessionId", "s1"}}}}},
      {"signal", {{"type", "offer"}, {"payload", {{"description", {{"sdp", "v=0 offer"}}}, {"sessionId", "s1"}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Each case uses its own client id, so the sessions do not replace one another and replies
    // from earlier cases can be told apart.
    std::string client = "client-" + std::to_string(++n);
    ASSERT_TRUE(signal(c.type, c.payload, client));
    // Replies accumulate across cases, so the wait looks specifically for an answer addressed to
    // this client.
    ASSERT_TRUE(replies.wait_for([&](const std::vector<Recorded>& r) {
      for (auto& x : r)
        if (x.name == "answer" && x.payload["clientId"] == client) return true;
      return false;
    }));
    for (auto& a : replies.named("answer"))
      if (a.payload["clientId"] == client) {
        EXPECT_EQ(a.payload["sessionId"], "s1");
        // The answer SDP comes from the scripted stack, not from the offer.
        EXPECT_EQ(a.payload["sdp"], "v=0 scripted answer");
        EXPECT_EQ(a.payload["type"], "answer");
      }
    // The controller session id is copied from the payload into the session as the answer becomes
    // ready.
    EXPECT_TRUE(wait_snapshot([](auto& s) { return s.phase == "answer_ready" && s.controller_session_id == "s1"; },
                              client));
  }
}

TEST_F(Signalling, BadInput) {
  struct Case {
    std::string type;
    json::Json payload;
    std::string error;
    bool creates_session;
  };
  // Cases with a blank or missing SDP or candidate are refused before any session exists.
  // Unsupported types do create a session, and that session records the error.
  std::vector<Case> cases = {
      {"offer", {{"sdp", " \r\n\t"}}, "Media offer payload is missing SDP", false},
      {"offer", {{"sessionId", "s1"}}, "Media offer payload is missing SDP", false},
      {"offer", nullptr, "Media offer payload is missing SDP", false},
      {"ice_candidate", {{"sessionId", "s1"}}, "Media ICE payload is missing candidate", false},
      {"ice_candidate", {{"candidate", {{"candidate", "  "}}}}, "Media ICE payload is missing candidate", false},
      {"signal", {{"payload", {{"x", 1}}}}, "Unsupported media signal type: signal", true},
      {"renegotiate", json::Json::object(), "Unsupported media signal type: renegotiate", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    std::string client = "bad-" + std::to_string(++n);
    auto s = signal(c.type, c.payload, client);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    auto snap = snapshot_of(client);
    EXPECT_EQ(snap.has_value(), c.creates_session);
    if (snap) {
      EXPECT_EQ(snap->last_error, c.error);
      // The recorded signal type is the last word of the error. For example, "Unsupported media
      // signal type: renegotiate" gives "renegotiate".
      EXPECT_EQ(snap->last_signal_type, c.error.substr(c.error.rfind(' ') + 1));
      bool emitted = false;
      // The error must also have gone out as a session update for this client.
      for (auto& e : sink->recorder.named(kSessionUpdateEvent))
        emitted |= e.payload["clientId"] == client && e.payload["lastError"] == c.error;
      EXPECT_TRUE(emitted);
    }
  }
}

TEST_F(Signalling, StaleSignalsAreIgnoredSilently) {
  ASSERT_TRUE(signal("offer", {{"sdp", "v=0"}, {"sessionId", "s2"}}));
  ASSERT_TRUE(wait_snapshot([](auto& s) { return s.controller_session_id == "s2"; }));
  // Saved so the checks below can show the session was not recreated by the stale signals.
  auto before = snapshot_of()->created_at_ms;
  // Each of these three signals carries s1 while the session belongs to s2. Every call succeeds,
  // and none of them changes anything.
  ASSERT_TRUE(signal("ice_candidate", {{"candidate", "candidate:1 1 udp 1 10.0.0.2 5 typ host"}, {"sessionId", "s1"}}));
  ASSERT_TRUE(signal("quality_ping", {{"sessionId", "s1"}}));
  ASSERT_TRUE(signal("close", {{"sessionId", "s1"}}));
  // A ping naming a stale controller id gets no pong.
  EXPECT_TRUE(replies.named("quality_pong").empty());
  auto snap = snapshot_of();
  ASSERT_TRUE(snap) << "a stale close removes nothing";
  EXPECT_EQ(snap->created_at_ms, before);
  // The stale candidate is not even recorded as the last signal.
  EXPECT_NE(snap->last_signal_type, "ice_candidate");

  ASSERT_TRUE(signal("quality_ping", {{"sessionId", "s2"}}));
  auto pongs = replies.named("quality_pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload["sessionId"], "s2");
  EXPECT_EQ(pongs[0].payload["snapshot"]["controllerSessionId"], "s2");
  // 45 is the key count of the full snapshot record, the same number the snapshot JSON test
  // checks.
  EXPECT_EQ(pongs[0].payload["snapshot"].size(), 45u);

  // A close naming the current id removes the session from the listing.
  ASSERT_TRUE(signal("close", {{"sessionId", "s2"}}));
  EXPECT_FALSE(snapshot_of());
}

TEST_F(Signalling, OfferForANewControllerSessionReplacesTheOldOne) {
  ASSERT_TRUE(signal("offer", {{"sdp", "v=0"}, {"sessionId", "s1"}}));
  ASSERT_TRUE(wait_snapshot([](auto& s) { return s.controller_session_id == "s1"; }));
  ASSERT_TRUE(signal("offer", {{"sdp", "v=0"}, {"sessionId", "s2"}}));
  ASSERT_TRUE(wait_snapshot([](auto& s) { return s.controller_session_id == "s2"; }));
  // A new controller id builds a new session and a second stack instead of reusing the first.
  EXPECT_EQ(stacks_made.load(), 2);
  auto events = sink->recorder.items();
  // Both indices start at events.size(), meaning "not found". If either event is missing, the
  // final comparison fails.
  std::size_t removed = events.size(), created = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Only the first removal event is recorded, and it must name the replaced controller id.
    if (events[i].name == kSessionRemovedEvent && removed == events.size()) {
      removed = i;
      EXPECT_EQ(events[i].payload["controllerSessionId"], "s1");
    }
    // The new session's first update: awaiting its offer, no controller id yet.
    if (i > 0 && events[i].name == kSessionUpdateEvent && events[i].payload["phase"] == "awaiting_offer")
      created = i;
  }
  // The old session is reported removed before the replacement publishes its first update.
  EXPECT_LT(removed, created);
}

TEST_F(Signalling, CloseWithoutSessionSucceedsAndPingCreatesOne) {
  // A close for a client with no session still succeeds and creates nothing.
  ASSERT_TRUE(signal("close", json::Json::object()));
  EXPECT_TRUE(list_webrtc_session_snapshots(*state).empty());
  // A ping, unlike a close, creates a session so that it can answer with that session's snapshot.
  ASSERT_TRUE(signal("quality_ping", json::Json::object()));
  auto pongs = replies.named("quality_pong");
  ASSERT_EQ(pongs.size(), 1u);
  // The ping carried no sessionId, so the pong echoes null.
  EXPECT_TRUE(pongs[0].payload["sessionId"].is_null());
  EXPECT_EQ(pongs[0].payload["snapshot"]["phase"], "awaiting_offer");
  EXPECT_EQ(pongs[0].payload["type"], "quality_pong");
}

TEST_F(Signalling, TransportConfigCarriesTheIdIntoTheSession) {
  // A transport_config signal alone is enough to set the controller id.
  ASSERT_TRUE(signal("transport_config", {{"iceServers", json::Json::array()}, {"sessionId", "s7"}}));
  EXPECT_TRUE(wait_snapshot([](auto& s) { return s.controller_session_id == "s7"; }));
}

TEST(IceServers, OnlyObjectsWithUrlArraysAreKept) {
  // Only the first entry is kept, minus its non-string URL. A single string in urls, an array with
  // no strings, a bare string entry and an object without urls are all dropped.
  auto servers = parse_ice_servers(json::Json::parse(R"({"iceServers": [
      {"urls": ["stun:127.0.0.1:3478", 5, "turn:127.0.0.1:3478"], "username": "u", "credential": "p"},
      {"urls": "stun:single.example:3478"},
      {"urls": [1, 2]},
      "stun:not-an-object",
      {"username": "no urls"}]})"));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"}));
  EXPECT_EQ(servers[0].username, "u");
  EXPECT_EQ(servers[0].credential, "p");
  // When iceServers is an object rather than an array, nothing is parsed.
  EXPECT_TRUE(parse_ice_servers(json::Json::parse(R"({"iceServers": {"urls": []}})")).empty());
  EXPECT_TRUE(parse_ice_servers(json::Json::object()).empty());
}

TEST_F(Signalling, BindVariableGivesTheOnlyHostCandidateAndItsNote) {
  // The session is built directly through ensure, with no signal involved.
  auto session = ensure_webrtc_session(*state, "c", sink, nullptr);
  ASSERT_TRUE(session) << session.error();
  auto s = webrtc_session_snapshot(*(*session)->state);
  ASSERT_TRUE(s.local_socket_addr);
  EXPECT_TRUE(s.local_socket_addr->starts_with("127.0.0.1:"));
  EXPECT_EQ(s.advertised_candidate_addr, s.local_socket_addr);
  EXPECT_EQ(s.local_candidate_count, 1u);
  EXPECT_EQ(s.phase, "awaiting_offer");
  EXPECT_EQ(s.implementation, "native_foundation");
  // These are the targets a fresh session starts with before any offer has been received.
  EXPECT_EQ(s.target_fps, 60u);
  EXPECT_EQ(s.target_bitrate_kbps, 10000u);
  // Takes the last two notes. The bind note must come second to last, followed by the codec policy
  // note.
  std::vector<std::string> tail(s.notes.end() - 2, s.notes.end());
  EXPECT_EQ(tail[0], "Media UDP socket bound explicitly to 127.0.0.1 via KORVANEL_REMOTE_WEBRTC_BIND_IP.");
  EXPECT_TRUE(tail[1].starts_with("Host codec policy now publishes H264 video"));
}

TEST_F(Signalling, WithoutAUsableAddressSetUpFailsAndLeavesNoEntry) {
  for (const char* value : {"not-an-ip", "", "  "}) {
    SCOPED_TRACE(value);
    // Overrides the fixture's loopback value. Each value must fail before any entry is added to
    // the map.
    env.set(std::string(kBindIpVariable), value);
    auto session = ensure_webrtc_session(*state, "c", sink, nullptr);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Failed to discover a non-loopback local IP for WebRTC host candidate");
    EXPECT_TRUE(list_webrtc_session_snapshots(*state).empty());
  }
}

TEST_F(Signalling, OneSessionPerClientAndADeadOneIsReplaced) {
  auto first = ensure_webrtc_session(*state, "c", sink, nullptr);
  auto again = ensure_webrtc_session(*state, "c", sink, nullptr);
  ASSERT_TRUE(first && again);
  // Asking again for the same client returns the same session object and builds no second stack.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(stacks_made.load(), 1);

  // A Close command ends the session. Its snapshot reaches closed, but the entry stays listed.
  ASSERT_TRUE((*first)->send(session_command::Close{}));
  ASSERT_TRUE(wait_snapshot([](auto& s) { return s.phase == "closed"; }, "c"));
  // The closed session stays listed until someone asks for it again.
  EXPECT_EQ(list_webrtc_session_snapshots(*state).size(), 1u);
  // Its thread closes the channel just after the last update.
  for (int i = 0; i < 1000 && !(*first)->commands->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Once the closed session's channel is closed, asking again replaces it. This builds a second
  // stack and emits exactly one removal event.
  auto replaced = ensure_webrtc_session(*state, "c", sink, nullptr);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->get(), first->get());
  EXPECT_EQ(stacks_made.load(), 2);
  EXPECT_EQ(sink->recorder.named(kSessionRemovedEvent).size(), 1u);
}

TEST_F(Signalling, RemovedSessionStillReportsItsClose) {
  ASSERT_TRUE(ensure_webrtc_session(*state, "c", sink, nullptr));
  // Removal hands back the removed session's snapshot. A second removal finds nothing and fails.
  auto removed = remove_webrtc_session(*state, "c");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->client_id, "c");
  EXPECT_FALSE(remove_webrtc_session(*state, "c"));
  // The thread keeps running after removal, so its final closed update arrives after the removal
  // event.
  EXPECT_TRUE(sink->recorder.wait_for([](const std::vector<Recorded>& events) {
    bool seen_removal = false;
    for (auto& e : events) {
      if (e.name == kSessionRemovedEvent) seen_removal = true;
      if (seen_removal && e.name == kSessionUpdateEvent && e.payload["phase"] == "closed") return true;
    }
    return false;
  }));
}

TEST_F(Signalling, StatusListsSessionsInOrderWithBenchmarks) {
  // Sessions are put straight into the registry under its mutex, with no threads. This gives exact
  // control over the fields that ordering depends on.
  auto registry = session_registry(*state);
  auto add = [&](std::string id, std::string phase, bool connected, std::uint64_t updated, std::uint64_t created) {
    auto session = std::make_shared<WebRtcSession>();
    session->state = std::make_shared<SessionState>();
    auto& s = session->state->snapshot;
    s.client_id = id;
    s.phase = phase;
    s.connected = connected;
    s.updated_at_ms = updated;
    s.created_at_ms = created;
    if (connected) s.video_encoder_backend = "openh264_software";
    // Each session gets a command channel, like a real one.
    session->commands = media::make_channel<SessionCommand>();
    std::lock_guard lock(registry->mutex);
    registry->sessions[id] = session;
  };
  add("closed-new", "closed", false, 90, 1);
  add("open-old", "answer_ready", false, 10, 1);
  add("live", "video_streaming", true, 5, 1);
  add("open-new-a", "answer_ready", false, 20, 1);
  add("open-new-b", "answer_ready", false, 20, 2);
  std::vector<std::string> order;
  for (auto& s : list_webrtc_session_snapshots(*state)) order.push_back(s.client_id);
  // Connected sessions come first. The others follow by updated time, newest first, with ties
  // broken by creation time, newest first. Closed sessions come last even though closed-new has
  // the newest update time of 90.
  EXPECT_EQ(order, (std::vector<std::string>{"live", "open-new-b", "open-new-a", "open-old", "closed-new"}));

  auto status = get_remote_webrtc_status_cmd(*state);
  ASSERT_TRUE(status);
  // The active session is the first one in the order above.
  EXPECT_EQ((*status)["activeSession"]["clientId"], "live");
  EXPECT_EQ((*status)["sessions"].size(), 5u);
  // Sessions are grouped by backend. Only the connected session has openh264_software; the other
  // four have no backend and are grouped as unknown.
  ASSERT_EQ((*status)["benchmarks"].size(), 2u);
  EXPECT_EQ((*status)["benchmarks"][0]["backend"], "openh264_software");
  EXPECT_EQ((*status)["benchmarks"][1]["backend"], "unknown");
  EXPECT_EQ((*status)["benchmarks"][1]["sessionCount"], 4);
}

}  // namespace
}  // namespace korvanel::remote_desktop
