// Relay client sessions end to end inside one process: a signed-in
// workstation (one application state) holds its host socket on the cloud
// double, a signed-in controller (a second state) opens sessions to it
// through the real command table, invokes, listens and sends frames; the
// double scripts the client socket's faults. The session clock is scaled,
// so "30 s" is 30 units of a few tens of milliseconds.
//
// The credential store is the process's ($XDG_DATA_HOME): the two states
// keep apart by entry, the device key and the controller key.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/app_handle.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/keyring.hpp"
#include "cloud/relay_metrics.hpp"
#include "cloud/session_fixture.hpp"
#include "commands/command_table.hpp"
#include "controller/identity.hpp"
#include "controller/sign_in.hpp"
#include "doubles/cloud/relay_routes.hpp"
#include "proxy/dispatch.hpp"
#include "relay/host.hpp"
#include "relay/loop.hpp"
#include "relay_client/commands.hpp"
#include "relay_client/session.hpp"
#include "support/test_env.hpp"

namespace korvanel::relay_client {
namespace {

using doubles::ClientFault;
using namespace std::chrono_literals;

// Both sides use this id: the workstation's host socket and every controller client socket the hub
// counts, drops or scripts are keyed by it.
constexpr const char* kInstance = "instance-1";
// What a loaded machine may add to a scaled wait: an attempt's connect and
// upgrade, and the scheduling around them.
constexpr std::int64_t kSlackUnits = 8;
// The most a waiting invoke may take to fail after its client socket drops. With a 60 ms unit, the
// 25-unit sleep used below would hold it for 1500 ms if it waited for the reply instead.
constexpr std::chrono::milliseconds kDropFailLimit{250};

using korvanel::testing::wait_until;

// The page of the controller: every event with its raw payload and when it
// came.
class PageRecorder : public app::EventSink {
 public:
  // One recorded page event. `name` carries the full session prefix. `raw` is the payload string
  // as emitted, kept for byte-exact checks. `at` is the arrival time, used to measure back-off
  // gaps.
  struct Event {
    std::string name;
    std::string raw;
    json::Json payload;
    std::chrono::steady_clock::time_point at;
  };

  // May be called from runtime threads, so every access is under the lock. A payload that does not
  // parse is still recorded, as the JSON string "unreadable", so event counts stay right.
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    auto parsed = json::parse_json(payload_json).value_or(json::Json("unreadable"));
    events_.push_back({std::string(event), std::move(payload_json), std::move(parsed), std::chrono::steady_clock::now()});
  }

  // The events whose name ends with `suffix` (after a session prefix).
  std::vector<Event> ending(std::string_view suffix) const {
    // Returns copies, so a test can read them while later events keep arriving.
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      // The prefix check keeps out events outside a relay client session. Events of every session
      // match, in arrival order. That is why it serves where connect failed and no session id is
      // known.
      if (e.name.starts_with(kEventPrefix) && e.name.ends_with(suffix)) out.push_back(e);
    }
    return out;
  }
  // Exact match; callers build the name as prefix(session) plus the suffix, e.g. "...-connected".
  std::vector<Event> named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Two application states in one process. The fixture's `state` is the workstation with its host
// socket; `controller` is the signed-in desk that opens client sessions to it.
class RelayClientTest : public cloud::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The fixture runs with DISPLAY unset.
    env.unset("DISPLAY");
    // Scales the client session clock before any connect: each session "second" becomes unit_, 60
    // ms unless a test changes it.
    set_relay_client_timing({unit_});
    // The workstation: its device key, linked, its relay loop running.
    enrol();
    // Marks this instance as linked before its relay loop starts.
    mark_linked(kInstance);
    // The host loop has its own clock, with a 20 ms second, apart from the client unit.
    relay::RelayTiming host_timing;
    host_timing.second = 20ms;
    relay::set_relay_timing(host_timing);
    // Assigned before install: the dispatch lambda captures `this` and reads host_app_ only when a
    // command arrives.
    host_app_ = app::AppHandle{state, app::new_app_context(app::AppContext::kDefaultCapacity), &runtime, {}};
    // Every invoke reaching the workstation goes through this dispatch. test_sleep is answered
    // here; all other commands go to the real proxy dispatcher.
    relay::install_relay_host(relay::RelayServices{
        .dispatch = [this](const std::string& cmd, const json::Json& args) -> Result<json::Json> {
          // A command that takes as long as the test says, for late replies.
          if (cmd == "test_sleep") {
            // Blocks the dispatching thread for units × unit_, e.g. 31 units at 60 ms is 1.86 s. A
            // missing "units" sleeps zero.
            std::this_thread::sleep_for(unit_ * args.value("units", 0));
            return json::Json{{"slept", args.value("units", 0)}};
          }
          return proxy::dispatch_proxy_command(cmd, args, host_app_);
        },
        .preview_capture = {}});
    // Starts the workstation's relay loop on the shared runtime.
    cloud::start_relay_loop(runtime, state, false);
    // Both the hub and the workstation state must see the host up. Otherwise a controller could
    // connect while the host is offline, and welcome would report hostOnline false.
    ASSERT_TRUE(wait_until([&] { return hub().host_online(kInstance) && state->relay_connected; }));
    // The controller: its own state and page.
    controller->app_handle.set(page);
  }

  void TearDown() override {
    // exchange takes the task out, so it is aborted at most once and the state no longer holds it.
    if (auto task = state->relay_task.exchange(std::nullopt)) task->abort();
    // Every session still open is closed, so no task outlives the test.
    const auto sessions = controller->relay_client_sessions.exchange({});
    for (const auto& [id, session] : sessions) {
      // Each close runs on the runtime; get() blocks until it is done, so no session task outlives
      // the fixture.
      auto future = asio::co_spawn(runtime.io(), close_relay_client_session(session), asio::use_future);
      future.get();
    }
    // Both clocks go back to their defaults, so no later test inherits scaled timing.
    relay::set_relay_timing({});
    set_relay_client_timing({});
    // The base teardown runs last, after every relay task is gone.
    SessionFixture::TearDown();
  }

  // Gives the controller state its key through a minted controller code. Without it every attempt
  // fails with kMissingControllerKey, as the signed-out test shows.
  void sign_in_controller() {
    const std::string code = cloud.mint_code({{"kind", "controller"}});
    const Status done = controller::exchange_controller_code(*controller, code, "linux", "Test Desk", std::nullopt);
    ASSERT_TRUE(done) << done.error();
  }

  doubles::RelayHub& hub() { return cloud.relay(); }

  // Resets the instance's client sockets once the double holds one.
  void drop_open_clients() {
    // Waits for a socket first: a drop with none open would do nothing, and the test would then
    // wait for a reconnect that never comes.
    ASSERT_TRUE(wait_until([&] { return hub().open_clients(kInstance) > 0; }));
    hub().drop_clients(kInstance);
  }

  // One invoke of the controller's command table, as the dispatcher runs it.
  Result<json::Json> run(std::string_view name, json::Json args) {
    // An unknown name becomes a failed Result rather than a null entry.
    const auto* entry = commands::desktop_command_table()->find(name);
    if (entry == nullptr) return fail("no such command: " + std::string(name));
    // Each call gets a fresh handle on the controller state, like one dispatcher invoke.
    const app::AppHandle handle{controller, app::new_app_context(app::AppContext::kDefaultCapacity), &runtime, {}};
    // Runs on its own strand and blocks the test thread until the command answers.
    auto future = asio::co_spawn(asio::make_strand(runtime.io()), entry->run_task(handle, std::move(args)),
                                 asio::use_future);
    return future.get();
  }
  // The same started now and answered later.
  std::future<Result<json::Json>> start(std::string_view name, json::Json args) {
    // Same as run, but returns the future at once, so a test can act while the command is still
    // waiting.
    const auto* entry = commands::desktop_command_table()->find(name);
    const app::AppHandle handle{controller, app::new_app_context(app::AppContext::kDefaultCapacity), &runtime, {}};
    return asio::co_spawn(asio::make_strand(runtime.io()), entry->run_task(handle, std::move(args)),
                          asio::use_future);
  }

  // On failure it records a non-fatal failure and returns an empty id, which callers assert
  // against.
  std::string connect() {
    auto answer = run("relay_client_connect", {{"instanceId", kInstance}});
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return (*answer)["sessionId"].get<std::string>();
  }

  // Args default to an empty object, the shape the workstation's commands take when they need
  // none.
  Result<json::Json> invoke(const std::string& session, const std::string& cmd, json::Json args = json::Json::object()) {
    return run("relay_client_invoke", {{"sessionId", session}, {"cmd", cmd}, {"args", args}});
  }

  // Returns a null Json when the probe failed, after recording the failure.
  json::Json probe(const std::string& session) {
    auto answer = run("relay_client_probe", {{"sessionId", session}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json::Json();
  }

  // Page events of a session are named kEventPrefix + id + "-" + suffix.
  std::string prefix(const std::string& session) const { return std::string(kEventPrefix) + session + "-"; }

  // Frames the controller sent of one type, in order.
  std::vector<json::Json> sent(const std::string& type) {
    // Every frame the controller sent for this instance, across all its connections, in the hub's
    // order.
    std::vector<json::Json> out;
    for (const auto& f : hub().client_frames(kInstance)) {
      // value("type", "") skips frames that carry no type instead of throwing.
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }

  // units(15) is 900 ms at the default 60 ms, and 3750 ms at 250 ms.
  std::chrono::milliseconds units(std::int64_t n) const { return unit_ * n; }

  // A test that changes this must call set_relay_client_timing again before connecting.
  std::chrono::milliseconds unit_ = 60ms;
  app::AppHandle host_app_;
  // The controller's own state, so its keys and sessions stay apart from the workstation's
  // `state`.
  std::shared_ptr<app::AppState> controller = app::new_app_state();
  // Shared with the controller's app handle in SetUp; every page event of the controller lands
  // here.
  std::shared_ptr<PageRecorder> page = std::make_shared<PageRecorder>();
};

TEST_F(RelayClientTest, InvokesCarryReferencesFromOnePerSessionAndReturnTheWorkstationsAnswer) {
  sign_in_controller();
  const std::string first = connect();
  ASSERT_FALSE(first.empty());
  // Session ids here are 36 characters long.
  EXPECT_EQ(first.size(), 36u);
  auto a = invoke(first, "get_host_os_cmd");
  ASSERT_TRUE(a) << a.error();
  // The answer comes from the workstation's real proxy dispatcher.
  EXPECT_EQ(*a, "linux");
  ASSERT_TRUE(invoke(first, "get_host_os_cmd"));
  const std::string second = connect();
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  ASSERT_TRUE(invoke(second, "get_host_os_cmd"));

  std::vector<std::uint64_t> refs;
  for (const auto& f : sent("invoke")) {
    refs.push_back(f["ref"].get<std::uint64_t>());
    EXPECT_EQ(f["ch"], "proxy");
    EXPECT_FALSE(f.contains("seq"));
  }
  // References count per session: the first session's two invokes take 1 and 2, and the second
  // session starts again at 1.
  EXPECT_EQ(refs, (std::vector<std::uint64_t>{1, 2, 1}));

  // The workstation's own errors come back unchanged.
  auto refused = invoke(first, "no_such_command");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no_such_command"), std::string::npos) << refused.error();

  const auto connected = page->named(prefix(first) + "connected");
  ASSERT_EQ(connected.size(), 1u);
  // The first connection of a session reports reconnectCount 0.
  EXPECT_EQ(connected[0].payload, (json::Json{{"reconnectCount", 0}}));
  const auto welcome = page->named(prefix(first) + "welcome");
  ASSERT_FALSE(welcome.empty());
  EXPECT_EQ(welcome[0].payload, (json::Json{{"hostOnline", true}}));
  // With two sessions each connected once, the controller's reconnect metric reads 2.
  EXPECT_EQ(cloud::relay_operational_metrics_snapshot(*controller).relay_client_reconnects.total, 2u);
}

TEST_F(RelayClientTest, AReplyAfterTheLimitTimesOutAndTheNextInvokeStillWorks) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  // 31 units is past the 30-unit reply limit. The error speaks in session seconds, so "30s" means
  // 30 units.
  auto late = invoke(session, "test_sleep", {{"units", 31}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Relay invoke timed out after 30s");
  // The host answers the sleep first, then this one: the late answer finds
  // no invoke and is dropped, this one gets its own.
  auto next = invoke(session, "get_host_os_cmd");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "linux");
}

TEST_F(RelayClientTest, RepliesWithAnUnknownOrTextReferenceAreDropped) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  // The next connection hears forged replies for ref 1 while invoke 1 waits.
  ClientFault forged{.kind = ClientFault::Kind::Text, .after_ms = static_cast<std::uint64_t>(units(3).count())};
  // "ref" is a string here, not a number.
  forged.text = R"({"ch":"proxy","type":"result","ref":"1","seq":1,"payload":"forged"})";
  hub().add_client_fault(forged);
  ASSERT_TRUE(run("relay_client_disconnect", {{"sessionId", session}}));
  const std::string fresh = connect();
  ASSERT_FALSE(fresh.empty());
  // An 8-unit sleep keeps invoke 1 waiting when the forged reply comes at 3 units. The real
  // {"slept": 8} must still be the answer.
  auto answer = invoke(fresh, "test_sleep", {{"units", 8}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"slept", 8}}));
}

TEST_F(RelayClientTest, ConnectToAnInstanceWhoseRelayNeverUpgradesFailsAndStopsItsTask) {
  // The command waits 15 units for a connection and the attempt gives up at
  // 12; with short units a loaded machine can start the attempt so late that
  // the command's own wait ends first. Longer units keep the order.
  unit_ = 250ms;
  // The new unit takes effect only through this call.
  set_relay_client_timing({unit_});
  sign_in_controller();
  // A count of 100 keeps every attempt in this test stalled before upgrade.
  hub().add_client_fault({.kind = ClientFault::Kind::Stall, .count = 100});
  const auto started = std::chrono::steady_clock::now();
  auto answer = run("relay_client_connect", {{"instanceId", kInstance}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Relay client not connected");
  // The command gives up no sooner than its 15-unit wait, 3.75 s here.
  EXPECT_GE(took, units(15));
  // A failed connect leaves no session behind.
  EXPECT_TRUE(controller->relay_client_sessions.get().empty());
  // The first attempt gave up at the upgrade limit and said so.
  const auto failed = page->ending("-disconnected");
  ASSERT_FALSE(failed.empty());
  // 12s is 12 scaled units, the attempt's upgrade limit.
  EXPECT_EQ(failed[0].payload["reason"], "Relay client connection failed: upgrade timed out after 12s");
  // No attempt after the close.
  const auto attempts = hub().client_attempts(kInstance);
  std::this_thread::sleep_for(units(10));
  EXPECT_EQ(hub().client_attempts(kInstance), attempts);
}

TEST_F(RelayClientTest, ConnectSignedOutFailsAndEveryAttemptSaysTheKeyIsMissing) {
  auto answer = run("relay_client_connect", {{"instanceId", kInstance}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Relay client not connected");
  const auto failed = page->ending("-disconnected");
  // With no key, the attempts within the 15-unit wait fall at 0, 1, 3 and 7 units.
  ASSERT_GE(failed.size(), 3u) << "attempts at 0, 1, 3 and 7 units";
  for (const auto& e : failed) {
    // A reason of client_shutdown is skipped; every other disconnect must name the missing key.
    if (e.payload["reason"] == "client_shutdown") continue;
    EXPECT_EQ(e.payload["reason"], controller::kMissingControllerKey);
  }
  // The key is found missing before any socket opens, so the hub counts no attempt.
  EXPECT_EQ(hub().client_attempts(kInstance), 0u);
}

TEST_F(RelayClientTest, ListensMadeWhileDownAreSentOnReconnectAndRemovedOnesAreNot) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(run("relay_client_listen", {{"sessionId", session}, {"event", "pty-exit-term-9"}}));
  ASSERT_TRUE(wait_until([&] { return sent("listen").size() == 1; })) << "sent at once while connected";

  // Down for 1 + 2 + 4 + 8 units of refused attempts.
  hub().add_client_fault({.kind = ClientFault::Kind::Refuse, .status = 503, .count = 4});
  drop_open_clients();
  // The default is true, so a probe without "connected" cannot pass this wait.
  ASSERT_TRUE(wait_until([&] { return probe(session).value("connected", true) == false; }));
  ASSERT_TRUE(wait_until([&] { return !probe(session)["lastDisconnectReason"].is_null(); }));
  const json::Json down = probe(session);
  // ok is false while down.
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down["instanceId"], kInstance);

  // A listen while down still answers null. value_or("failed") makes an error compare unequal.
  EXPECT_EQ(run("relay_client_listen", {{"sessionId", session},
                                        {"event", "pty-data-term-9"},
                                        {"options", {{"afterSeq", 4}}}}).value_or("failed"),
            json::Json(nullptr));
  // Added and then removed while down, so it must not be resent.
  ASSERT_TRUE(run("relay_client_listen", {{"sessionId", session}, {"event", "pty-data-term-8"}}));
  ASSERT_TRUE(run("relay_client_unlisten", {{"sessionId", session}, {"event", "pty-data-term-8"}}));
  EXPECT_EQ(sent("listen").size(), 1u) << "nothing is sent while down";
  EXPECT_TRUE(sent("unlisten").empty());
  // If the session were already back, the "nothing sent while down" checks would prove nothing.
  EXPECT_TRUE(probe(session)["connected"] == false) << "still down: the test's listens came too late";

  ASSERT_TRUE(wait_until([&] { return page->named(prefix(session) + "connected").size() == 2; }));
  // Three in all: the listen sent while connected, plus the two still held at reconnect.
  ASSERT_TRUE(wait_until([&] { return sent("listen").size() == 3; }));
  std::vector<json::Json> resent = sent("listen");
  // Drops the first listen, the one sent while connected.
  resent.erase(resent.begin());
  // The resend order is not checked, so the frames are sorted by event name.
  std::sort(resent.begin(), resent.end(),
            [](const json::Json& a, const json::Json& b) { return a["payload"]["event"] < b["payload"]["event"]; });
  EXPECT_EQ(resent[0]["payload"], (json::Json{{"event", "pty-data-term-9"}, {"options", {{"afterSeq", 4}}}}));
  // A listen made without options is resent with options null.
  EXPECT_EQ(resent[1]["payload"], (json::Json{{"event", "pty-exit-term-9"}, {"options", nullptr}}));
  // Resent listens carry neither a reference nor a sequence number.
  EXPECT_FALSE(resent[0].contains("ref"));
  EXPECT_FALSE(resent[0].contains("seq"));
  const auto reconnected = page->named(prefix(session) + "connected");
  // The drop and four refusals make five disconnects, so the connection that holds reports 5.
  EXPECT_EQ(reconnected[1].payload["reconnectCount"], 5);
}

TEST_F(RelayClientTest, SendEnvelopeWithoutSeqOrReferenceSendsNulls) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  auto answer = run("relay_client_send_envelope",
                    {{"sessionId", session}, {"channel", "custom"}, {"messageType", "note"}, {"payload", {{"a", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  // Without "reference" the answer's ref is null.
  EXPECT_EQ(*answer, (json::Json{{"channel", "custom"}, {"ok", true}, {"ref", nullptr}}));
  answer = run("relay_client_send_envelope", {{"sessionId", session},
                                              {"channel", "custom"},
                                              {"messageType", "note"},
                                              {"payload", nullptr},
                                              {"seq", 7},
                                              {"reference", 9}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ref"], 9);
  // Frames are sent apart from the answer, so the test waits for both.
  ASSERT_TRUE(wait_until([&] { return sent("note").size() == 2; }));
  const auto notes = sent("note");
  // A missing seq or reference still appears in the frame, as null.
  EXPECT_EQ(notes[0], (json::Json{{"ch", "custom"}, {"type", "note"}, {"payload", {{"a", 1}}}, {"seq", nullptr},
                                  {"ref", nullptr}}));
  EXPECT_EQ(notes[1]["seq"], 7);
  EXPECT_EQ(notes[1]["ref"], 9);
}

TEST_F(RelayClientTest, EveryCommandOnAnUnknownSessionAndASecondDisconnectAnswerNotFound) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  // After this, every command naming the id answers kSessionNotFound, a second disconnect
  // included.
  ASSERT_TRUE(run("relay_client_disconnect", {{"sessionId", session}}));
  const std::vector<std::pair<std::string, json::Json>> calls = {
      {"relay_client_disconnect", {{"sessionId", session}}},
      {"relay_client_invoke", {{"sessionId", session}, {"cmd", "get_host_os_cmd"}, {"args", json::Json::object()}}},
      {"relay_client_listen", {{"sessionId", session}, {"event", "pty-data-term-1"}}},
      {"relay_client_unlisten", {{"sessionId", session}, {"event", "pty-data-term-1"}}},
      {"relay_client_send_envelope",
       {{"sessionId", session}, {"channel", "media"}, {"messageType", "offer"}, {"payload", nullptr}}},
      {"relay_client_probe", {{"sessionId", "no-such-session"}}},
  };
  for (const auto& [name, args] : calls) {
    auto answer = run(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), kSessionNotFound) << name;
  }
}

TEST_F(RelayClientTest, ADropFailsWaitingInvokesAtOnceAndTheSessionComesBack) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  // A 25-unit sleep, 1500 ms at 60 ms, keeps the invoke waiting across the drop.
  auto waiting = start("relay_client_invoke", {{"sessionId", session}, {"cmd", "test_sleep"}, {"args", {{"units", 25}}}});
  // The invoke must be on the wire before the drop, or it would not be waiting.
  ASSERT_TRUE(wait_until([&] { return sent("invoke").size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return hub().open_clients(kInstance) > 0; }));
  const auto dropped = std::chrono::steady_clock::now();
  hub().drop_clients(kInstance);
  auto answer = waiting.get();
  const auto failed_after = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dropped);
  ASSERT_FALSE(answer);
  // The error names the disconnect, not the reply limit.
  EXPECT_TRUE(answer.error().starts_with("Relay client disconnected: ")) << answer.error();
  std::printf("# waiting invoke failed %.1f ms after the drop (goal 100 ms)\n", failed_after.count());
  // The goal is 100 ms; the rest is room for a loaded machine. Held until
  // the reply limit it would be 20 units and more.
  EXPECT_LT(failed_after, kDropFailLimit) << "not held until the reply limit";
  // A second "connected" event means the session came back on its own.
  ASSERT_TRUE(wait_until([&] { return page->named(prefix(session) + "connected").size() == 2; }));
  // The session is usable again after coming back.
  auto next = invoke(session, "get_host_os_cmd");
  ASSERT_TRUE(next) << next.error();
}

// Each fault of the next connection, and the reason the session records
// before it reconnects.
TEST_F(RelayClientTest, EndsOfAConnectionAreRecordedWithTheirReasonAndTheSessionReconnects) {
  sign_in_controller();
  struct Case {
    ClientFault fault;
    std::string reason;
  };
  // Close code 0 is recorded as a bare "closed". Silence ends at 45 scaled seconds.
  const std::vector<Case> cases = {
      {{.kind = ClientFault::Kind::Close, .close_code = 1000, .close_reason = "bye"}, "closed_1000:bye"},
      {{.kind = ClientFault::Kind::Close, .close_code = 1001}, "closed_1001"},
      {{.kind = ClientFault::Kind::Close, .close_code = 0}, "closed"},
      {{.kind = ClientFault::Kind::Text, .text = "hello"}, "Relay client invalid JSON: "},
      {{.kind = ClientFault::Kind::Silence}, "socket_error: no answer for 45s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ClientFault fault = c.fault;
    // Each fault fires 2 units into the next connection.
    fault.after_ms = static_cast<std::uint64_t>(units(2).count());
    hub().add_client_fault(fault);
    const std::string session = connect();
    ASSERT_FALSE(session.empty());
    // 60 s leaves room for the 45-unit silence case, 2.7 s at 60 ms.
    ASSERT_TRUE(wait_until([&] { return !page->named(prefix(session) + "disconnected").empty(); }, 60s));
    const auto gone = page->named(prefix(session) + "disconnected")[0].payload;
    // starts_with, because the invalid-JSON reason carries the parser's detail.
    EXPECT_TRUE(gone["reason"].get<std::string>().starts_with(c.reason)) << gone.dump();
    // The fault ends the first connection, so it reports reconnectCount 0 and the next connection
    // 1.
    EXPECT_EQ(gone["reconnectCount"], 0);
    ASSERT_TRUE(wait_until([&] { return page->named(prefix(session) + "connected").size() == 2; }));
    EXPECT_EQ(page->named(prefix(session) + "connected")[1].payload["reconnectCount"], 1);
    const json::Json state_now = probe(session);
    // The probe keeps the last reason after the session is back.
    EXPECT_EQ(state_now["lastDisconnectReason"], gone["reason"]);
    EXPECT_EQ(state_now["ok"], true);
    // Each case ends its session, so the next fault lands on a new session's first connection.
    ASSERT_TRUE(run("relay_client_disconnect", {{"sessionId", session}}));
  }
}

TEST_F(RelayClientTest, ChannelFramesAndRelayMessagesBecomePageEvents) {
  sign_in_controller();
  // One connection hears a terminal channel frame, the next a welcome
  // without hostOnline, the one after a media frame.
  hub().add_client_fault({.kind = ClientFault::Kind::Text, .text = R"({"ch":"terminal:AB","type":"data","payload":{}})"});
  const std::string terminal = connect();
  ASSERT_FALSE(terminal.empty());
  ASSERT_TRUE(wait_until([&] { return !page->named(prefix(terminal) + "channel-terminal-ab").empty(); }));
  // Keys in alphabetical order; ref and seq appear as null when the frame had none.
  const std::string expected = R"({"channel":"terminal:AB","payload":{},"ref":null,"seq":null,"type":"data"})";
  const auto message = page->named(prefix(terminal) + "channel-message");
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(message[0].raw, expected);
  EXPECT_EQ(page->named(prefix(terminal) + "channel-terminal-ab")[0].raw, expected);
  // Only "media" frames raise media-signal.
  EXPECT_TRUE(page->named(prefix(terminal) + "media-signal").empty());

  hub().add_client_fault({.kind = ClientFault::Kind::Text, .text = R"({"relay":"welcome"})"});
  const std::string bare = connect();
  // Waits for two welcomes on this session and checks the second, the scripted one.
  ASSERT_TRUE(wait_until([&] { return page->named(prefix(bare) + "welcome").size() == 2; }));
  // A welcome without hostOnline is reported as hostOnline false.
  EXPECT_EQ(page->named(prefix(bare) + "welcome")[1].payload, (json::Json{{"hostOnline", false}}));

  hub().add_client_fault(
      {.kind = ClientFault::Kind::Text, .text = R"({"ch":"media","type":"answer","seq":3,"payload":{"sdp":"x"}})"});
  const std::string media = connect();
  ASSERT_TRUE(wait_until([&] { return !page->named(prefix(media) + "media-signal").empty(); }));
  const std::string signal = R"({"channel":"media","payload":{"sdp":"x"},"ref":null,"seq":3,"type":"answer"})";
  // seq 3 from the frame is kept.
  EXPECT_EQ(page->named(prefix(media) + "media-signal")[0].raw, signal);
  // A media frame raises both media-signal and channel-media, with the same text.
  EXPECT_EQ(page->named(prefix(media) + "channel-media")[0].raw, signal);

  // The workstation's events reach the page under the session's prefix.
  hub().add_client_fault({.kind = ClientFault::Kind::Text,
                          .text = R"({"ch":"proxy","type":"event","payload":{"event":"remote-thing","payload":{"n":1}}})"});
  const std::string events = connect();
  // A proxy "event" frame becomes a page event named after its inner event, with the inner
  // payload.
  ASSERT_TRUE(wait_until([&] { return !page->named(prefix(events) + "remote-thing").empty(); }));
  EXPECT_EQ(page->named(prefix(events) + "remote-thing")[0].payload, (json::Json{{"n", 1}}));
}

TEST_F(RelayClientTest, AnUnreachableRelayIsRetriedOnTheLadderAndAHeldConnectionStartsItAgain) {
  sign_in_controller();
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  // Seven refused attempts after the drop walk the whole ladder.
  hub().add_client_fault({.kind = ClientFault::Kind::Refuse, .status = 503, .count = 7});
  drop_open_clients();
  // 60 s covers the ladder's 91 units, 5.46 s at 60 ms, plus slack.
  ASSERT_TRUE(wait_until([&] { return page->named(prefix(session) + "connected").size() == 2; }, 60s));
  const auto gone = page->named(prefix(session) + "disconnected");
  // The drop and seven refusals give eight disconnects.
  ASSERT_EQ(gone.size(), 8u);
  // Waits double from 1 unit and stop at 30.
  const std::vector<std::int64_t> ladder = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < gone.size(); ++i) {
    EXPECT_EQ(gone[i].payload["reconnectCount"], i) << i;
    // The first disconnect is the drop itself, with its own reason.
    if (i > 0) {
      EXPECT_EQ(gone[i].payload["reason"], "Relay client connection failed: upgrade refused (503 Service Unavailable)");
    }
  }
  // Each gap is its rung's wait and one refused attempt.
  std::string measured;
  // Gap i runs from disconnect i to i+1: rung i's wait plus one refused attempt, under 8 units of
  // slack.
  for (std::size_t i = 0; i + 1 < gone.size(); ++i) {
    const auto gap = gone[i + 1].at - gone[i].at;
    EXPECT_GE(gap, units(ladder[i])) << "wait " << i;
    EXPECT_LT(gap, units(ladder[i] + kSlackUnits)) << "wait " << i;
    measured += fmt::format(" {:.2f}", std::chrono::duration<double>(gap) / std::chrono::duration<double>(unit_));
  }
  std::printf("# back-off waits in units of %lld ms:%s (expected 1 2 4 8 16 30 30)\n",
              static_cast<long long>(unit_.count()), measured.c_str());
  // The rungs stop at 30: the last wait is not 64.
  EXPECT_LT(gone[7].at - gone[6].at, units(50));
  const auto back = page->named(prefix(session) + "connected")[1];
  // The connection that holds reports 8, one past the seventh refusal.
  EXPECT_EQ(back.payload["reconnectCount"], 8);
  // Its attempt waited the last rung, 30 units.
  EXPECT_GE(back.at - gone[7].at, units(30));

  // That connection held; after its drop the next attempt comes after one
  // unit, not thirty.
  drop_open_clients();
  ASSERT_TRUE(wait_until([&] { return page->named(prefix(session) + "connected").size() == 3; }));
  const auto again = page->named(prefix(session) + "connected")[2];
  // Index 8 is the ninth disconnect, the drop just made.
  const auto dropped = page->named(prefix(session) + "disconnected")[8];
  EXPECT_LT(again.at - dropped.at, units(1 + kSlackUnits));
  EXPECT_GE(again.at - dropped.at, units(1));
  std::printf("# after a held connection: back in %.2f units (expected 1)\n",
              std::chrono::duration<double>(again.at - dropped.at) / std::chrono::duration<double>(unit_));

  const auto metrics = cloud::relay_operational_metrics_snapshot(*controller);
  // Three connected events and nine disconnects in this session, counted from the first connection
  // and the first drop.
  EXPECT_EQ(metrics.relay_client_reconnects.total, 3u);
  EXPECT_EQ(metrics.relay_client_disconnects.total, 9u);
}

}  // namespace
}  // namespace korvanel::relay_client
