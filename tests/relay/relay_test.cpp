// The host relay against the cloud double's sockets: a signed-in
// workstation joins /ws/host, a test client on /ws/client invokes, follows
// and types into real terminals; routing, the reconnect ladder, the
// handshake and silence time-outs, and five drops without a lost line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_handle.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/relay_metrics.hpp"
#include "cloud/session_fixture.hpp"
#include "doubles/cloud/relay_routes.hpp"
#include "doubles/cloud/task_routes.hpp"
#include "endpoint/helper_client.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/session_helper.hpp"
#include "proxy/dispatch.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "relay/frame.hpp"
#include "relay/helper_preview_standin.hpp"
#include "relay/loop.hpp"
#include "relay/relay_client.hpp"
#include "support/test_env.hpp"

namespace korvanel::relay {
namespace {

using doubles::HostFault;
using testing::RelayTestClient;
using namespace std::chrono_literals;

// The one instance id the fixture links in SetUp; hub lookups, host frames and each test client's
// /ws/client/ path all use it, so frames for any other id are never seen by these tests.
constexpr const char* kInstance = "instance-1";

using korvanel::testing::wait_until;

// Each test gets a signed-in, linked workstation whose relay host answers invokes through the real
// proxy dispatcher bound to app_; the loop itself is started only by a test, after it has queued
// any faults or swapped the services.
class RelayTest : public cloud::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // A fatal failure or skip in the base SetUp leaves the session unusable, so nothing below may
    // run on it.
    if (HasFatalFailure() || IsSkipped()) return;
    // With DISPLAY unset, a preview watcher that falls back to polling finds no display to
    // capture.
    env.unset("DISPLAY");
    enrol();
    mark_linked(kInstance);
    // One second of the ladder; a refused attempt must end within 20 of
    // them to count as quick, which a loaded machine needs.
    timing_.second = 50ms;
    // The shorter ladder must be set before any test starts the loop; TearDown restores the
    // default so it does not carry into the next test.
    set_relay_timing(timing_);
    app_.state = state;
    app_.context = app::new_app_context(app::AppContext::kDefaultCapacity);
    app_.runtime = &runtime;
    // The dispatch lambda reaches app_ through this, so it is only valid while the fixture lives;
    // preview_capture is left empty here, and the preview test installs its own services before it
    // starts the loop.
    install_relay_host(RelayServices{.dispatch = [this](const std::string& cmd, const json::Json& args) {
                                       return proxy::dispatch_proxy_command(cmd, args, app_);
                                     },
                                     .preview_capture = {}});
  }

  void TearDown() override {
    // Exchanging with nullopt takes the task out of the state, so it is aborted once, before its
    // terminals are killed and the timing is reset.
    if (auto task = state->relay_task.exchange(std::nullopt)) task->abort();
    pty::kill_all_terminals(*state);
    set_relay_timing({});
    SessionFixture::TearDown();
  }

  doubles::RelayHub& hub() { return cloud.relay(); }

  // Waits for both ends to agree: the double must list the host as online and the host's own state
  // must say connected, since either can lag the other.
  void start_and_wait_online() {
    cloud::start_relay_loop(runtime, state, false);
    ASSERT_TRUE(wait_until([&] { return hub().host_online(kInstance) && state->relay_connected; }));
  }

  // Substring match over a copy of the recent relay events, so a test can look for a line that
  // also carries ids or numbers.
  bool logged(const std::string& text) {
    const auto lines = state->relay_recent_events.get();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Frames the host sent on `connection` (all connections when 0).
  std::vector<json::Json> host_frames(std::uint64_t connection = 0) {
    // Connection ids start above 0, which lets 0 mean every connection of the instance.
    std::vector<json::Json> out;
    for (const auto& f : hub().host_frames(kInstance)) {
      if (connection == 0 || f.connection == connection) out.push_back(f.frame);
    }
    return out;
  }

  // The reply to this envelope carries seq as its ref: invoke(17, ...) is answered with ref 17.
  static json::Json invoke(std::uint64_t seq, const std::string& cmd, json::Json args = json::Json::object()) {
    return {{"ch", "proxy"}, {"type", "invoke"}, {"seq", seq}, {"payload", {{"cmd", cmd}, {"args", args}}}};
  }
  static json::Json listen(const std::string& event, json::Json options = nullptr) {
    json::Json payload{{"event", event}};
    // A null options value leaves the key out entirely, so listen(event) sends no "options" member
    // rather than a null one.
    if (!options.is_null()) payload["options"] = options;
    return {{"ch", "proxy"}, {"type", "listen"}, {"payload", payload}};
  }
  static json::Json type_into(const std::string& term, const std::string& text) {
    // The text is base64-encoded inside the payload; the channel names the terminal as
    // "terminal:<id>".
    return {{"ch", "terminal:" + term}, {"type", "input"}, {"payload", {{"type", "input"}, {"data", base64_encode(text)}}}};
  }

  // Spawns through the client's own invoke so the terminal id comes back the way a remote client
  // would see it; the cwd is the fixture's temporary tree.
  std::string spawn_terminal(RelayTestClient& client, std::uint64_t seq, const std::string& command = "") {
    json::Json args{{"cwd", tree_.path().string()}, {"command", command}};
    client.send(invoke(seq, "pty_spawn", args));
    auto reply = client.wait_reply(seq);
    // A missing or error reply is recorded as a non-fatal failure; the empty string returned below
    // then lets the caller stop with its own ASSERT.
    EXPECT_TRUE(reply && reply->value("type", "") == "result") << (reply ? reply->dump() : "no reply");
    if (!reply || !(*reply)["payload"].is_string()) return {};
    return (*reply)["payload"].get<std::string>();
  }

  // A copy per test: a test changes its fields and calls set_relay_timing again to apply them.
  RelayTiming timing_;
  app::AppHandle app_;
};

// Output events of one terminal in a client's frames, decoded in order.
std::string terminal_text(const std::vector<json::Json>& frames, const std::string& event) {
  // Only the inner data is concatenated, in frame order; frames for other events, non-object
  // payloads and undecodable base64 add nothing.
  std::string out;
  for (const auto& f : frames) {
    if (f.value("ch", "") != "proxy" || f.value("type", "") != "event") continue;
    const auto& payload = f["payload"];
    if (payload.value("event", "") != event || !payload["payload"].is_object()) continue;
    out += base64_decode(payload["payload"].value("data", "")).value_or("");
  }
  return out;
}

// A terminal chunk's frame is written without a tree: it must be the text
// the tree's dump gives, escapes and all.
TEST(RelayFrameText, ALiveEventIsTheDumpOfItsTree) {
  // One real chunk; the other cases below push escapes, empty strings, non-ASCII names, raw
  // control and high bytes, and a sequence of 2^63 through the same path.
  const json::Json chunk{{"data", base64_encode("line-1\r\n")}, {"seq", 7}, {"snapshot", false}};
  const struct {
    std::string client_id, event;
    json::Json payload;
  } cases[] = {
      {"client-1", "pty-data-t1", chunk},
      {"a::b", "pty-data-t1", {{"data", ""}, {"seq", nullptr}, {"snapshot", true}}},
      {"quote\"back\\slash\nnewline", "pty-exit-t\u00e9", {{"exitCode", -1}}},
      {"", "pty-data-", json::Json::object()},
      {"c1", "pty-data-t2", {{"data", std::string("\x01\x7f\xff", 3)}, {"seq", std::uint64_t{1} << 63}}},
  };
  for (const auto& c : cases) {
    const json::Json tree{{"relay", "msg"},
                          {"clientId", c.client_id},
                          {"envelope", {{"ch", "proxy"}, {"type", "event"}, {"payload", {{"event", c.event}, {"payload", c.payload}}}}}};
    // The hand-written text must match the compact dump byte for byte, including member order and
    // escaping, so a client cannot tell which path produced it.
    EXPECT_EQ(live_event_envelope_text(c.client_id, c.event, c.payload), json::dump_compact(tree)) << c.client_id;
  }
}

// The double reads a client's frame in the host's own form without parsing
// it; anything that merely looks like it is left to the full parse.
TEST(RelayDoubleRouting, OnlyTheHostsOwnFormIsReadWithoutParsing) {
  // Each case gives the raw text, whether the fast reader accepts it, and the client id and exact
  // envelope text it should extract.
  const struct {
    std::string text;
    bool read;
    std::string client_id, envelope;
  } cases[] = {
      {R"({"clientId":"client-1","envelope":{"ch":"proxy","payload":{"data":"QQ=="},"type":"event"},"relay":"msg"})", true,
       "client-1", R"({"ch":"proxy","payload":{"data":"QQ=="},"type":"event"})"},
      {R"({"clientId":"a::b","envelope":{"s":"}\"{","t":["]",{}]},"relay":"msg"})", true, "a::b",
       R"({"s":"}\"{","t":["]",{}]})"},
      {R"({"clientId":"","envelope":{},"relay":"msg"})", true, "", "{}"},
      // Escaped ids, a second member after the envelope, a non-object
      // envelope, an unended envelope, another order, other relay types.
      {R"({"clientId":"a\"b","envelope":{},"relay":"msg"})", false, "", ""},
      {R"({"clientId":"c1","envelope":{},"x":{"relay":"msg"},"relay":"msg"})", false, "", ""},
      {R"({"clientId":"c1","envelope":{"a":1},"ch":"proxy","relay":"msg"})", false, "", ""},
      {R"({"clientId":"c1","envelope":[1],"relay":"msg"})", false, "", ""},
      {R"({"clientId":"c1","envelope":{"a":"},"relay":"msg"})", false, "", ""},
      {R"({"clientId":"c1","envelope":{"a":"\"},"relay":"msg"})", false, "", ""},
      {R"({"envelope":{},"clientId":"c1","relay":"msg"})", false, "", ""},
      {R"({"clientId":"c1","envelope":{},"relay":"client_left"})", false, "", ""},
      {R"({"ch":"heartbeat","payload":{}})", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto message = doubles::client_message(c.text);
    // ASSERT stops the test at the first case whose acceptance is wrong, since the field checks
    // below would be meaningless then.
    ASSERT_EQ(message.has_value(), c.read) << c.text;
    if (!message) continue;
    EXPECT_EQ(message->client_id, c.client_id) << c.text;
    EXPECT_EQ(message->envelope, c.envelope) << c.text;
  }
}

TEST_F(RelayTest, ASignedInWorkstationJoinsAndAClientRunsATerminalThroughIt) {
  start_and_wait_online();
  // The first successful connection already counts as one host reconnect.
  EXPECT_EQ(cloud::relay_operational_metrics_snapshot(*state).relay_host_reconnects.total, 1u);
  // The log line may follow the status by a moment.
  EXPECT_TRUE(wait_until([&] { return logged("Relay connected"); }));
  // The heartbeat frame leaves at once and carries the heartbeat's body.
  ASSERT_TRUE(wait_until([&] { return !cloud.heartbeats().empty(); }));
  // Taking the first heartbeat shows the metrics ride on the very first body sent, not only on
  // later ones.
  EXPECT_TRUE(cloud.heartbeats()[0].body.contains("relayOperationalMetrics"));

  RelayTestClient client(cloud.relay_url(), kInstance);
  // Waiting for the double's welcome first means the client is registered before it sends
  // anything.
  ASSERT_TRUE(client.wait_for([](const json::Json& f) { return f.value("relay", "") == "welcome"; }));
  const std::string term = spawn_terminal(client, 17);
  ASSERT_FALSE(term.empty());
  // The listen goes out before the typing so the output events of the command are forwarded to
  // this client.
  client.send(listen("pty-data-" + term));
  client.send(type_into(term, "echo o\"\"k\n"));
  // The shell echoes the command as typed (o""k); only its output reads ok.
  const auto text = [&] { return terminal_text(client.frames(), "pty-data-" + term); };
  // The output line ends in CR LF; the echoed command contains o""k, so only the shell's own
  // output can match.
  ASSERT_TRUE(wait_until([&] { return text().find("ok\r\n") != std::string::npos; })) << text();
}

TEST_F(RelayTest, RepliesCarryTheRightRefAndRefusalsAreErrors) {
  start_and_wait_online();
  RelayTestClient client(cloud.relay_url(), kInstance);
  ASSERT_TRUE(client.wait_for([](const json::Json& f) { return f.value("relay", "") == "welcome"; }));
  struct Case {
    json::Json envelope;
    std::uint64_t ref;
    std::string type;
    std::string message;
  };
  // An explicit ref overrides seq, so this reply must carry 5, not 17.
  json::Json ref_and_seq = invoke(17, "list_running_terminals");
  ref_and_seq["ref"] = 5;
  json::Json neither = invoke(0, "list_running_terminals");
  // With neither seq nor ref the reply still comes, with ref 0.
  neither.erase("seq");
  json::Json no_args = invoke(21, "list_running_terminals");
  // A payload without args must still be dispatched and answered.
  no_args["payload"].erase("args");
  const std::vector<Case> cases = {
      {invoke(17, "list_running_terminals"), 17, "result", ""},
      {ref_and_seq, 5, "result", ""},
      {neither, 0, "result", ""},
      {no_args, 21, "result", ""},
      {invoke(30, "start_tunnel"), 30, "error", "Not available in remote mode"},
      {invoke(31, "no_such_command"), 31, "error", "Unknown command: no_such_command"},
  };
  for (const auto& c : cases) {
    // Searching only from the current frame count keeps an earlier reply with the same ref from
    // satisfying a later case.
    const std::size_t from = client.size();
    client.send(c.envelope);
    // The predicate ignores type, so an error reply is found as readily as a result and then
    // checked below.
    auto reply = client.wait_for(
        [&](const json::Json& f) { return f.value("ch", "") == "proxy" && f.contains("ref") && f["ref"] == c.ref; },
        from);
    ASSERT_TRUE(reply) << c.envelope.dump();
    EXPECT_EQ(reply->value("type", ""), c.type) << reply->dump();
    if (!c.message.empty()) EXPECT_EQ((*reply)["payload"].value("message", ""), c.message);
  }
}

TEST_F(RelayTest, FramesAreRoutedAndBadInputKeepsTheConnection) {
  // Queued before the loop starts so it acts on the first host connection; the single connection
  // counted later shows the connection outlived it.
  hub().add_host_fault({.kind = HostFault::Kind::Garbage});
  start_and_wait_online();
  // A direct spawn on the state with a long sleep keeps a live terminal whose size can be read
  // back after the routed resize.
  const std::string term = pty::spawn_terminal(state, tree_.path().string(), "sleep 30", false).value();

  // An empty challenge id must be logged and otherwise ignored, not answered.
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"reauth_challenge","challengeId":""})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"ch":"control","relay":"msg","type":"notice","payload":{"a":1}})"));
  // The resize carries no type on the envelope; its effect shows only through pty_get_size further
  // down.
  ASSERT_TRUE(hub().send_to_host(
      kInstance, json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", "c1"},
                                     {"envelope", {{"ch", "terminal:" + term}, {"payload", {{"type", "resize"}, {"rows", 40}, {"cols", 120}}}}}})));
  ASSERT_TRUE(hub().send_to_host(
      kInstance, json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", "c1"},
                                     {"envelope", {{"ch", "terminal:nope"}, {"payload", {{"type", "resize"}, {"rows", 40}, {"cols", 120}}}}}})));
  // "!!" is not valid base64, and terminal:x does not exist; neither may end the connection.
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"msg","clientId":"c1","envelope":{"ch":"terminal:x","payload":{"type":"input","data":"!!"}}})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"msg","clientId":"c1","envelope":{"ch":"proxy","type":"listen","payload":{"event":"pty-created"}}})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"msg","clientId":"c1","envelope":{"ch":"proxy","type":"listen","payload":{"event":"pty-data-nope","options":{"afterSeq":3}}}})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"msg","clientId":"c1","envelope":{"ch":"proxy","type":"listen","payload":{}}})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"msg","clientId":"c1","envelope":{"ch":"proxy","type":"bogus"}})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"msg","clientId":"c1","envelope":{"ch":"elsewhere"}})"));
  // An invoke behind them all still gets its answer on the same connection.
  ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", "c1"}, {"envelope", invoke(9, "list_running_terminals")}})));
  // The invoke was sent last on the same socket, so its reply arriving means every earlier frame
  // was already handled.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& f : host_frames()) {
      if (f.value("relay", "") == "msg" && f["envelope"].value("ref", 0) == 9) return true;
    }
    return false;
  }));
  EXPECT_EQ(hub().host_connections(kInstance), 1u);
  EXPECT_TRUE(logged("Received reauth_challenge with empty challengeId"));
  EXPECT_TRUE(logged("Received control envelope notice"));
  // The notice is also recorded as a control-message event, whose payload type is read back just
  // below.
  ASSERT_TRUE(recorder->wait_for(kRelayControlMessageEvent, 0, 5s));
  EXPECT_EQ(recorder->wait_for(kRelayControlMessageEvent)->payload.value("type", ""), "notice");
  // Reading the size through the same dispatcher proves the resize sent over the socket reached
  // the real terminal.
  EXPECT_EQ(json::dump_compact(proxy::dispatch_proxy_command("pty_get_size", {{"termId", term}}, app_).value()),
            R"({"cols":120,"rows":40})");
  // Nothing went back for the resizes, the bad input, the listens or the
  // unknown types and channels.
  for (const auto& f : host_frames()) {
    if (f.value("relay", "") != "msg") continue;
    EXPECT_EQ(f["envelope"].value("ref", 0), 9) << f.dump();
  }
}

TEST_F(RelayTest, AChallengeIsAnsweredWithAFreshProof) {
  // The double sends a reauth challenge with this id on the connection; its record of the answer
  // says whether the proof was accepted.
  hub().add_host_fault({.kind = HostFault::Kind::Challenge, .challenge_id = "ch-1"});
  start_and_wait_online();
  ASSERT_TRUE(wait_until([&] { return !hub().challenge_answers().empty(); }));
  const auto answer = hub().challenge_answers()[0];
  EXPECT_EQ(answer.challenge_id, "ch-1");
  // The double's reason is printed only when the proof is refused.
  EXPECT_TRUE(answer.accepted) << answer.reason;
  EXPECT_TRUE(logged("Responding to reauth_challenge"));
}

TEST_F(RelayTest, ClientLeftRemovesOnlyThatClientsListeners) {
  start_and_wait_online();
  const std::string term = pty::spawn_terminal(state, tree_.path().string(), "cat", false).value();
  // Each leaving client is a prefix of one that stays (c1 of c10, a of a::b), so removing
  // listeners by prefix would wrongly silence the others.
  const std::vector<std::string> clients = {"c1", "c10", "a", "a::b"};
  for (const auto& c : clients) {
    ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", c}, {"envelope", listen("pty-data-" + term)}})));
  }
  // Listening twice leaves one forwarder.
  ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", "c10"}, {"envelope", listen("pty-data-" + term)}})));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"client_left","clientId":"c1"})"));
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"client_left","clientId":"a"})"));
  // A marker invoke tells when everything before it was served.
  ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", "z"}, {"envelope", invoke(3, "list_running_terminals")}})));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& f : host_frames()) if (f.value("clientId", "") == "z") return true;
    return false;
  }));
  // Written straight into the terminal, so cat sends it back through the pty to whatever
  // forwarders remain.
  ASSERT_TRUE(pty::write_terminal(*state, term, "marker-line\n"));
  std::map<std::string, std::string> seen;
  ASSERT_TRUE(wait_until([&] {
    seen.clear();
    for (const auto& f : host_frames()) {
      if (f.value("relay", "") != "msg" || f["envelope"].value("type", "") != "event") continue;
      seen[f.value("clientId", "")] += base64_decode(f["envelope"]["payload"]["payload"].value("data", "")).value_or("");
    }
    return seen["c10"].find("marker-line") != std::string::npos && seen["a::b"].find("marker-line") != std::string::npos;
  }));
  // The departed clients must have received no event at all, not even before the marker.
  EXPECT_FALSE(seen.contains("c1"));
  EXPECT_FALSE(seen.contains("a"));
  // One forwarder for c10 despite two listens: each chunk once, as for the
  // client that listened once.
  ASSERT_TRUE(wait_until([&] {
    seen.clear();
    for (const auto& f : host_frames()) {
      if (f.value("relay", "") != "msg" || f["envelope"].value("type", "") != "event") continue;
      seen[f.value("clientId", "")] += base64_decode(f["envelope"]["payload"]["payload"].value("data", "")).value_or("");
    }
    return seen["c10"] == seen["a::b"];
  }, 5s)) << seen["c10"] << " / " << seen["a::b"];
}

TEST_F(RelayTest, TheLadderDoublesOnQuickFailuresAndShowsThenClearsTheError) {
  struct Row {
    std::uint64_t delay;
    std::uint64_t lasted;
    std::uint64_t next;
  };
  // Each row is the current delay, how long the attempt lasted and the expected next delay, in
  // ladder seconds: quick failures double (5 to 10, 2 to 4), the delay stops at 60 (40 to 60, 60
  // to 60), and lasting 20 or more starts again at 2.
  for (const Row& row : std::vector<Row>{{5, 0, 10}, {5, 19, 10}, {5, 20, 2}, {40, 1, 60}, {60, 1, 60}, {2, 3, 4}}) {
    EXPECT_EQ(next_relay_delay(row.delay, row.lasted), row.next) << row.delay << " " << row.lasted;
  }
  // Three refusals with status 503, then an accepted handshake: four attempts in all.
  hub().add_host_fault({.kind = HostFault::Kind::Refuse, .status = 503, .count = 3});
  cloud::start_relay_loop(runtime, state, false);
  ASSERT_TRUE(wait_until([&] { return hub().host_attempts(kInstance) >= 1 && !state->relay_connected; }));
  ASSERT_TRUE(wait_until([&] { return state->relay_backoff_secs.get().has_value(); }));
  // The refusal's text is shown while the host waits to retry.
  EXPECT_EQ(state->relay_last_error.get().value_or(""), "Relay handshake refused (503 Service Unavailable)");
  ASSERT_TRUE(wait_until([&] { return hub().host_online(kInstance) && state->relay_connected; }));
  EXPECT_EQ(hub().host_attempts(kInstance), 4u);
  // A successful connection clears both the error and the pending backoff.
  EXPECT_FALSE(state->relay_last_error.get().has_value());
  EXPECT_FALSE(state->relay_backoff_secs.get().has_value());
  // Refused handshakes do not count as reconnects; only the one that got through does.
  EXPECT_EQ(cloud::relay_operational_metrics_snapshot(*state).relay_host_reconnects.total, 1u);
  // The three waits go 10, 20, 40 ladder seconds, which at 50ms each is 0.5, 1 and 2 seconds of
  // real time.
  EXPECT_TRUE(logged("Relay marked disconnected; next retry in 10s"));
  EXPECT_TRUE(logged("Relay marked disconnected; next retry in 20s"));
  EXPECT_TRUE(logged("Relay marked disconnected; next retry in 40s"));
}

TEST_F(RelayTest, HandshakeStallsSilenceAndClosesEndTheConnectionWithTheirText) {
  // A short handshake limit, ping interval and silence window keep each faulted attempt well under
  // a second or two.
  timing_.handshake = 300ms;
  timing_.ping = 100ms;
  timing_.silence = 1500ms;
  set_relay_timing(timing_);
  // Faults are used one per attempt in the order queued: a stalled handshake, a close with 1011, a
  // connection that goes quiet, then a reset; the fifth attempt gets through.
  hub().add_host_fault({.kind = HostFault::Kind::Stall});
  hub().add_host_fault({.kind = HostFault::Kind::Close, .close_code = 1011, .close_reason = "x", .after_ms = 50});
  hub().add_host_fault({.kind = HostFault::Kind::Silence, .after_ms = 50});
  hub().add_host_fault({.kind = HostFault::Kind::Reset});
  cloud::start_relay_loop(runtime, state, false);
  // Waiting for at least three accepted connections and an online host means every fault has been
  // used up.
  ASSERT_TRUE(wait_until([&] { return hub().host_connections(kInstance) >= 3 && hub().host_online(kInstance) && state->relay_connected; }));
  EXPECT_TRUE(logged("Relay connection failed: Relay handshake timed out"));
  EXPECT_TRUE(logged("Relay connection failed: Relay socket closed: code=1011 reason=x"));
  EXPECT_TRUE(logged("Relay connection failed: Relay connection timed out"));
  // Four faulted attempts and the one that succeeded make five.
  EXPECT_EQ(hub().host_attempts(kInstance), 5u);
}

// Previews for one watcher, polled here: numbered when the capture gives no
// number, the same number never twice in a row, the interval held to its
// bounds and the asked size passed through.
TEST_F(RelayTest, PreviewsAreNumberedBoundedAndNeverRepeated) {
  struct Asked {
    std::optional<std::int32_t> max_width;
    std::optional<std::int32_t> quality;
    std::chrono::milliseconds interval;
  };
  // A capture may still be running on the blocking pool when the test body
  // ends: the callback owns what it records.
  struct Record {
    std::mutex mutex;
    std::vector<Asked> asked;
    std::atomic<int> calls{0};
  };
  const auto record = std::make_shared<Record>();
  std::mutex& mutex = record->mutex;
  std::vector<Asked>& asked = record->asked;
  // Replaces the fixture's services before the loop starts, so this watcher polls the counting
  // capture below instead of a real one.
  install_relay_host(RelayServices{
      .dispatch = {},
      .preview_capture = [record](std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality,
                                  std::chrono::milliseconds interval) -> Result<json::Json> {
        {
          std::lock_guard lock(record->mutex);
          record->asked.push_back({max_width, quality, interval});
        }
        // The counter is taken after recording, so n numbers the calls 0, 1, 2, and so on, no
        // matter which thread runs them.
        const int n = record->calls++;
        // Two unnumbered pictures, then the same numbered one twice, then the next.
        if (n < 2) return json::Json{{"base64", "picture-" + std::to_string(n)}};
        if (n < 4) return json::Json{{"base64", "seven"}, {"previewSequence", 7}, {"previewCached", true}};
        // Later pictures get 8 + n, so the fifth call (n = 4) returns 12: higher than 7 and never
        // repeated.
        return json::Json{{"base64", "eight"}, {"previewSequence", 8 + n}};
      }});
  start_and_wait_online();
  const auto listen_as = [&](const std::string& client, json::Json options) {
    ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{
                                                  {"relay", "msg"}, {"clientId", client}, {"envelope", listen("desktop-preview-stream", options)}})));
  };
  const auto previews_of = [&](const std::string& client) {
    std::vector<json::Json> out;
    for (const auto& f : host_frames()) {
      if (f.value("clientId", "") == client && f["envelope"]["payload"].value("event", "") == "desktop-preview-stream") {
        out.push_back(f["envelope"]["payload"]["payload"]);
      }
    }
    return out;
  };
  // An interval of 5ms is below the lower bound, so the capture is asked for 40ms; no quality is
  // given, so it gets 60.
  listen_as("p1", {{"intervalMs", 5}, {"maxWidth", 640}});
  ASSERT_TRUE(wait_until([&] { return previews_of("p1").size() >= 4; }));
  // Leaving stops the watcher, so the list read next does not grow while it is checked.
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"client_left","clientId":"p1"})"));
  const auto previews = previews_of("p1");
  EXPECT_EQ(previews[0].value("previewSequence", 0), 1);
  // The fallback given to value is the opposite of the expected value, so the check fails if the
  // host leaves the member out.
  EXPECT_EQ(previews[0].value("previewCached", true), false);
  EXPECT_EQ(previews[0].value("base64", ""), "picture-0");
  EXPECT_EQ(previews[1].value("previewSequence", 0), 2);
  EXPECT_EQ(previews[2].value("previewSequence", 0), 7);
  EXPECT_EQ(previews[2].value("previewCached", false), true);
  EXPECT_GT(previews[3].value("previewSequence", 0), 7);  // the second 7 was not sent
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].max_width, 640);
    EXPECT_EQ(asked[0].quality, 60);
    EXPECT_EQ(asked[0].interval, 40ms);
  }
  struct Row {
    json::Json options;
    std::int32_t width;
    std::chrono::milliseconds interval;
  };
  int client = 0;
  // A 60000ms interval is held to 1000ms; without options the width is 1280 and the interval
  // 125ms.
  for (const Row& row : std::vector<Row>{{{{"intervalMs", 60000}}, 1280, 1000ms}, {nullptr, 1280, 125ms}}) {
    {
      std::lock_guard lock(mutex);
      // Clearing before each new watcher keeps the previous row's requests from satisfying this
      // one.
      asked.clear();
    }
    // A fresh client id per row, q1 then q2, so the frames of the earlier watcher are not counted.
    const std::string id = "q" + std::to_string(++client);
    listen_as(id, row.options);
    ASSERT_TRUE(wait_until([&] { return !previews_of(id).empty(); }));
    ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{{"relay", "client_left"}, {"clientId", id}})));
    // The watcher before may still be finishing its last round.
    std::lock_guard lock(mutex);
    // any_of rather than the first entry, since a request from the previous watcher may still land
    // first.
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const Asked& a) {
      return a.max_width == row.width && a.quality == 60 && a.interval == row.interval;
    })) << row.options.dump();
  }
}

// A watcher follows the session helper's own stream; when the helper ends
// it, the watcher goes on by polling, and the numbers go on from the
// stream's last: the helper's cache answers the first poll with that very
// preview, which must not be sent twice.
TEST_F(RelayTest, WhenTheHelpersStreamClosesPreviewsContinueByPollingWithoutARepeatedNumber) {
  const auto preview = [](const std::string& picture, std::uint64_t sequence, bool cached) {
    return json::Json{{"base64", picture}, {"previewSequence", sequence}, {"previewCached", cached}};
  };
  const std::string token = random_hex(32);
  testing::HelperPreviewStandIn helper({preview("s1", 1, false), preview("s2", 2, false), preview("s3", 3, false)},
                                       {preview("s3", 3, true), preview("p4", 4, false), preview("p5", 5, false)},
                                       token);
  // A ready helper of this very process, as its status and token files say.
  env.set("PROGRAMDATA", (tree_.path() / "programdata").string());
  // With PROGRAMDATA under the temporary tree, the status and token files are written there.
  auto status_path = endpoint::session_helper_status_path();
  ASSERT_TRUE(status_path) << status_path.error();
  std::filesystem::create_directories(status_path->parent_path());
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(endpoint::write_session_helper_status(*status_path, static_cast<std::uint32_t>(::getpid()), started,
                                                    helper.port(),
                                                    std::filesystem::read_symlink("/proc/self/exe").string()));
  ASSERT_TRUE(endpoint::write_session_helper_token(endpoint::session_helper_token_path(*status_path), token));
  ASSERT_TRUE(endpoint::session_helper_access()) << "the stand-in counts as a ready helper";

  start_and_wait_online();
  ASSERT_TRUE(hub().send_to_host(kInstance, json::dump_compact(json::Json{
                                                {"relay", "msg"},
                                                {"clientId", "w1"},
                                                {"envelope", listen("desktop-preview-stream", {{"intervalMs", 40}})}})));
  // Pairs of sequence number and picture, in the order the host sent them to w1.
  const auto previews = [&] {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& f : host_frames()) {
      if (f.value("clientId", "") != "w1" || f["envelope"]["payload"].value("event", "") != "desktop-preview-stream") {
        continue;
      }
      const auto& p = f["envelope"]["payload"]["payload"];
      out.emplace_back(p.value("previewSequence", std::uint64_t{0}), p.value("base64", ""));
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return previews().size() >= 5; }));
  // Several more polls answer the last preview again: none of them is sent.
  ASSERT_TRUE(wait_until([&] { return helper.polls() >= 6; }));
  // Leaving ends the watcher before the list is compared, so nothing is added during the check.
  ASSERT_TRUE(hub().send_to_host(kInstance, R"({"relay":"client_left","clientId":"w1"})"));
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {1, "s1"}, {2, "s2"}, {3, "s3"}, {4, "p4"}, {5, "p5"}};
  // Exactly 1 to 5 in order: the s3 answered by the first poll is absent, and no repeat from later
  // polls appears.
  EXPECT_EQ(previews(), expected);
  // The stream was opened once and not again after it ended.
  EXPECT_EQ(helper.streams(), 1);
  EXPECT_EQ(helper.refused(), 0);
}

// Numbered lines printed by a real terminal while the double resets the
// host socket five times; the client listens again after each return with
// the last sequence number it has. On a loaded machine the printing itself
// can take minutes, so the test fails only when the stream stops moving.
TEST_F(RelayTest, FiveDropsLoseAndDoubleNoLine) {
  start_and_wait_online();
  RelayTestClient client(cloud.relay_url(), kInstance);
  ASSERT_TRUE(client.wait_for([](const json::Json& f) { return f.value("relay", "") == "welcome"; }));
  const std::string term =
      spawn_terminal(client, 1, "i=0; while [ $i -lt 1500 ]; do i=$((i+1)); echo line-$i; [ $((i % 10)) -ne 0 ] || sleep 0.02; done; sleep 30");
  ASSERT_FALSE(term.empty());
  const std::string event = "pty-data-" + term;
  client.send(listen(event));

  std::uint64_t last_seq = 0;
  std::string bytes;
  std::size_t read_upto = 0;
  std::uint64_t gaps = 0;
  // read_upto persists across calls, so each frame is handled once; a snapshot replaces all text
  // so far, while a live chunk is added only if its seq is newer, and a jump such as 40 to 42
  // counts a gap.
  const auto drain = [&] {
    auto frames = client.frames();
    for (; read_upto < frames.size(); ++read_upto) {
      const auto& f = frames[read_upto];
      if (f.value("ch", "") != "proxy" || f.value("type", "") != "event" || f["payload"].value("event", "") != event) continue;
      const auto& p = f["payload"]["payload"];
      const std::uint64_t seq = p.value("seq", 0);
      const std::string data = base64_decode(p.value("data", "")).value_or("");
      if (p.value("snapshot", false)) {
        bytes = data;
      } else {
        if (seq <= last_seq) continue;  // never happens for a forwarder of one connection
        if (last_seq != 0 && seq != last_seq + 1) ++gaps;
        bytes += data;
      }
      last_seq = seq;
    }
  };
  for (int drop = 1; drop <= 5; ++drop) {
    // Before drop n the client must have passed seq 20n (21 before the first drop, 101 before the
    // fifth), so each drop lands while lines are still flowing.
    ASSERT_TRUE(wait_until([&] { drain(); return last_seq > static_cast<std::uint64_t>(drop) * 20; })) << drop;
    const auto before = hub().host_connections(kInstance);
    hub().drop_host(kInstance);
    // A higher connection count together with an online host shows the host came back on a new
    // socket.
    ASSERT_TRUE(wait_until([&] { return hub().host_connections(kInstance) > before && hub().host_online(kInstance); }));
    // Draining after the return gives afterSeq the newest sequence actually received.
    drain();
    // Listening again with afterSeq asks the host to continue from the last chunk this client has,
    // without resending it.
    client.send(listen(event, {{"afterSeq", last_seq}}));
  }
  // The highest seq the host sent for this event on any connection, used only in the failure
  // message to show which side stopped.
  const auto host_seq = [&] {
    std::uint64_t top = 0;
    for (const auto& f : hub().host_frames(kInstance)) {
      if (!f.frame.is_object() || !f.frame.contains("envelope")) continue;
      const auto& p = f.frame["envelope"]["payload"];
      if (p.is_object() && p.value("event", "") == event && p["payload"].is_object()) top = std::max<std::uint64_t>(top, p["payload"].value("seq", 0));
    }
    return top;
  };
  // Done at the last line; a failure when nothing new arrived for 45 s.
  const auto finished = [&] { return bytes.find("line-1500\r\n") != std::string::npos; };
  // Each round waits up to 45s for any change; the loop ends on the last line, or after a round in
  // which last_seq did not move.
  for (std::uint64_t seen = 0; !finished() && last_seq != seen;) {
    seen = last_seq;
    wait_until([&] { drain(); return finished() || last_seq != seen; }, 45s);
  }
  // At most the last 200 bytes are shown, which also covers a stream shorter than that.
  ASSERT_TRUE(finished()) << "the stream stopped: host sent up to seq " << host_seq() << ", client has " << last_seq << ", tail: " << bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 200));
  EXPECT_EQ(gaps, 0u);
  std::uint64_t expected = 1;
  // Each "line-" must carry the next number; the first mismatch shows where a line went missing or
  // appeared twice.
  for (std::size_t at = bytes.find("line-"); at != std::string::npos; at = bytes.find("line-", at + 1)) {
    const std::uint64_t n = std::strtoull(bytes.c_str() + at + 5, nullptr, 10);
    if (n != expected) {
      ADD_FAILURE() << "line " << n << " after " << expected - 1;
      break;
    }
    ++expected;
  }
  EXPECT_EQ(expected, 1501u);
  const auto recovered = pty::terminal_output_snapshot(*state, term);
  ASSERT_TRUE(recovered);
  // The terminal's own recorded output must end with what the client last received, up to 4096
  // bytes.
  EXPECT_TRUE(recovered->data.ends_with(bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 4096)))) ;
  // No frame of an old connection arrived after the first of a newer one.
  std::uint64_t newest = 0;
  // host_frames is in arrival order, so connection ids must never go down along it.
  for (const auto& f : hub().host_frames(kInstance)) {
    EXPECT_GE(f.connection, newest);
    newest = std::max(newest, f.connection);
  }
}

// The program's own services: no test capture, so a watcher first asks the
// session helper's stream (none here) and then polls (no display here).
TEST_F(RelayTest, APreviewWatcherWithoutAHelperLeavesTheHostServing) {
  start_and_wait_online();
  RelayTestClient client(cloud.relay_url(), kInstance);
  ASSERT_TRUE(client.wait_for([](const json::Json& f) { return f.value("relay", "") == "welcome"; }));
  // No capture is installed and there is no display, so this watcher finds nothing to send.
  client.send(listen("desktop-preview-stream", {{"intervalMs", 5}, {"maxWidth", 320}}));
  // The invoke behind the watcher must still get its result while the host stays online.
  client.send(invoke(3, "list_running_terminals"));
  const auto reply = client.wait_reply(3);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("type", ""), "result");
  EXPECT_TRUE(hub().host_online(kInstance));
}

TEST_F(RelayTest, ATaskAssignedOnTheHostSocketRunsAsAWorker) {
  // The task routes are added to the same double, which keeps the board of tasks and the actions
  // the worker posts.
  auto board = doubles::install_task_routes(cloud);
  board->put_task(kInstance, {{"id", "t-relay"}, {"mode", "command"}, {"plan", {{"command", "printf ok"}}}});
  start_and_wait_online();
  // The assignment reaches the host only through its relay socket.
  ASSERT_TRUE(hub().send_to_host(kInstance, doubles::task_assign_frame("t-relay")));
  ASSERT_TRUE(wait_until([&] {
    const auto names = board->action_names("t-relay");
    return !names.empty() && names.back() == "finish_execution";
  }, 60s));
  // The worker is gone from the state's task list once it finishes.
  ASSERT_TRUE(wait_until([&] { return state->worker_tasks.get().empty(); }));
  const auto names = board->action_names("t-relay");
  EXPECT_EQ(names.front(), "claim_execution");
  EXPECT_TRUE(logged("Received task.assign for t-relay"));
  std::string output;
  // The command's output arrives as append_log messages; joined together they must give exactly
  // "ok".
  for (const auto& action : board->actions())
    if (action.body["action"] == "append_log") output += action.body["message"].get<std::string>();
  EXPECT_EQ(output, "ok");
  EXPECT_EQ(board->actions().back().body["status"], "completed");
}

}  // namespace
}  // namespace korvanel::relay
