// The browser bridge socket against real browsers' sockets on loopback and
// real terminals: invokes and their answers, the registry of connected
// browsers, kicks, terminal listeners with replay and catch-up, a browser
// that stops reading, and the desktop preview stream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/events.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/recording_sink.hpp"
#include "pty/terminal.hpp"
#include "remote/clients.hpp"
#include "remote/loopback_client.hpp"
#include "remote/remote_fixture.hpp"

namespace korvanel::remote {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::http_request;
using korvanel::testing::WsClient;

constexpr std::string_view kKicked = R"({"type":"event","event":"kicked","payload":{}})";

// One browser on the bridge socket.
class Browser {
 public:
  unsigned connect(std::uint16_t port, const std::string& cookie, const std::string& query = "") {
    return ws_.connect(port, "/ws/proxy" + query, {{"cookie", cookie}});
  }
  bool send(const json::Json& frame) { return ws_.send_text(frame.dump()); }
  bool send_text(const std::string& text) { return ws_.send_text(text); }
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = 10s) { return ws_.read_text(timeout); }
  std::optional<json::Json> read(std::chrono::milliseconds timeout = 10s) {
    auto text = ws_.read_text(timeout);
    if (!text) return std::nullopt;
    return json::Json::parse(*text);
  }
  // The next frame that `wanted` accepts; the others are skipped.
  std::optional<json::Json> read_until(const std::function<bool(const json::Json&)>& wanted,
                                       std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = read(left);
      if (!frame) return std::nullopt;
      if (wanted(*frame)) return frame;
    }
  }
  std::optional<json::Json> read_answer(std::chrono::milliseconds timeout = 10s) {
    return read_until([](const json::Json& f) { return f.at("type") != "event"; }, timeout);
  }
  std::optional<json::Json> read_event(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    return read_until([&](const json::Json& f) { return f.at("type") == "event" && f.at("event") == name; }, timeout);
  }
  bool closed_within(std::chrono::milliseconds timeout) { return ws_.closed_within(timeout); }
  void set_receive_buffer(int bytes) { ws_.set_receive_buffer(bytes); }

 private:
  WsClient ws_;
};

// The announcement of the browser called `device_name`.
std::function<bool(const json::Json&)> connected(const std::string& device_name) {
  return [device_name](const json::Json& f) {
    return f.value("event", "") == "client-connected" && f.at("payload").at("deviceName") == device_name;
  };
}

json::Json listen_frame(const std::string& event, json::Json options = nullptr) {
  return json::Json{{"type", "listen"}, {"event", event}, {"options", std::move(options)}};
}

// The screen a "pty-data-" listener draws, with a check that every chunk
// continues the one before it.
struct Screen {
  std::string text;
  std::uint64_t seq = 0;
  std::size_t snapshots = 0;
  std::size_t chunks = 0;
  bool continuous = true;

  void apply(const json::Json& payload) {
    const std::string data = *base64_decode(payload.at("data").get<std::string>());
    const std::uint64_t at = payload.at("seq").get<std::uint64_t>();
    if (payload.at("snapshot").get<bool>()) {
      text = data;
      ++snapshots;
    } else {
      if (at != seq + 1) continuous = false;
      text += data;
      ++chunks;
    }
    seq = at;
  }
};

// Draws the listener's events until the screen shows `needle`.
::testing::AssertionResult draw_until(Browser& browser, const std::string& event, Screen& screen,
                                      const std::string& needle, std::chrono::milliseconds patience = 10s) {
  while (screen.text.find(needle) == std::string::npos) {
    auto frame = browser.read_event(event, patience);
    if (!frame) return ::testing::AssertionFailure() << "no " << needle << " on the screen of " << event;
    screen.apply(frame->at("payload"));
  }
  return ::testing::AssertionSuccess();
}

class ProxySocketTest : public korvanel::testing::RemoteHostFixture {
 protected:
  void SetUp() override {
    if (auto missing = pty::missing_terminal_support()) KORVANEL_SKIP_OR_FAIL(*missing);
    pty::use_plain_bash(env_);
    pty::terminal_registry(*state_)->set_timings({.hangup_grace = 300ms, .exit_status_wait = 3000ms});
    sink_ = std::make_shared<pty::RecordingSink>();
    state_->app_handle.set(sink_);
    set_password(kPassword);
  }
  void TearDown() override { pty::kill_all_terminals(*state_); }

  void start_host() {
    port_ = start();
    ASSERT_NE(port_, 0);
    cookie_ = *korvanel::testing::login(port_, kPassword);
  }

  // Connects and reads up to this browser's own announcement; answers its
  // client id.
  std::string join(Browser& browser, const std::string& device_name, const std::string& cookie = {}) {
    EXPECT_EQ(browser.connect(port_, cookie.empty() ? cookie_ : cookie, "?device_name=" + device_name), 101u);
    auto own = browser.read_until(connected(device_name));
    EXPECT_TRUE(own.has_value()) << device_name;
    return own ? own->at("payload").at("clientId").get<std::string>() : std::string();
  }

  std::string spawn(const std::string& command, bool announce = false) {
    auto id = pty::spawn_terminal(state_, home_.home().string(), command, announce);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id ? *id : std::string();
  }

  bool history_has(const std::string& id, const std::string& needle, std::chrono::milliseconds patience = 30s) {
    return korvanel::testing::terminal_history_has(*state_, id, needle, patience);
  }

  // The terminal's latest seq once its output has stopped for a while (the
  // shell's prompt comes some time after a command's output).
  std::uint64_t settled_seq(const std::string& id) {
    std::uint64_t last = UINT64_MAX;
    for (;;) {
      auto subscription = pty::subscribe_terminal_output(*state_, id, pty::OutputReplay::None);
      if (!subscription) return 0;
      if (subscription->latest_seq == last) return last;
      last = subscription->latest_seq;
      std::this_thread::sleep_for(400ms);
    }
  }

  std::shared_ptr<pty::RecordingSink> sink_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

TEST_F(ProxySocketTest, InvokesAreAnsweredInTheOrderTheyFinish) {
  std::atomic<bool> slow_may_finish{false};
  dispatch_ = [&](const std::string& cmd, const json::Json& args) -> Result<json::Json> {
    if (cmd == "slow") {
      while (!slow_may_finish) std::this_thread::sleep_for(5ms);
      return json::Json("slow done");
    }
    if (cmd == "echo") return args;
    if (cmd == "fail") return fail("Terminal exited");
    if (cmd == "throw") throw std::runtime_error("boom");
    return fail("Unknown command: " + cmd);
  };
  start_host();
  Browser browser;
  join(browser, "desk");

  ASSERT_TRUE(browser.send(json::Json{{"id", 1}, {"type", "invoke"}, {"cmd", "slow"}}));
  ASSERT_TRUE(browser.send(json::Json{{"id", 2}, {"type", "invoke"}, {"cmd", "echo"}, {"args", {{"a", 1}}}}));
  auto fast = browser.read_answer();
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->dump(), R"({"data":{"a":1},"id":2,"type":"result"})");
  slow_may_finish = true;
  auto slow = browser.read_answer();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->dump(), R"({"data":"slow done","id":1,"type":"result"})");

  struct Case {
    std::string frame;
    std::string answer;  // empty: no answer at all
  };
  const Case cases[] = {
      {R"({"type":"invoke","cmd":"echo","args":{"x":true}})", R"({"data":{"x":true},"id":0,"type":"result"})"},
      {R"({"id":4,"type":"invoke"})", R"({"data":"Unknown command: ","id":4,"type":"error"})"},
      {R"({"id":5,"type":"invoke","cmd":"echo"})", R"({"data":null,"id":5,"type":"result"})"},
      {R"({"id":6,"type":"invoke","cmd":"fail","extra":[1]})", R"({"data":"Terminal exited","id":6,"type":"error"})"},
      {R"([7,"invoke","echo",{"y":2}])", R"({"data":{"y":2},"id":7,"type":"result"})"},
      {R"({"id":8,"type":"invoke","cmd":"throw"})", R"({"data":"Remote command throw failed: boom","id":8,"type":"error"})"},
      {"not json", ""},
      {R"({"id":9,"cmd":"echo"})", ""},
      {R"({"id":"10","type":"invoke","cmd":"echo"})", ""},
      {R"({"id":11,"type":"subscribe","cmd":"echo"})", ""},
      {R"({"type":"listen"})", ""},
      {R"({"type":"unlisten","event":"pty-data-term-404"})", ""},
      {R"({"type":"listen","event":"pty-data-term-404"})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(browser.send_text(c.frame));
    // An answerless frame is followed by an echo, whose answer must be the
    // next frame: nothing came for the frame and the connection stayed.
    if (c.answer.empty()) ASSERT_TRUE(browser.send(json::Json{{"id", 99}, {"type", "invoke"}, {"cmd", "echo"}}));
    auto answer = browser.read_answer();
    ASSERT_TRUE(answer.has_value()) << c.frame;
    EXPECT_EQ(answer->dump(), c.answer.empty() ? R"({"data":null,"id":99,"type":"result"})" : c.answer) << c.frame;
  }
}

TEST_F(ProxySocketTest, BrowsersSeeEachOtherAndEveryNewTerminal) {
  start_host();
  Browser first;
  ASSERT_EQ(first.connect(port_, cookie_), 101u);
  auto own = first.read_event("client-connected");
  ASSERT_TRUE(own.has_value());
  const auto& me = own->at("payload");
  EXPECT_EQ(me.at("deviceName"), "Remote client");
  EXPECT_EQ(me.at("ip"), "127.0.0.1");
  EXPECT_EQ(me.at("clientId").get<std::string>().size(), 32u);
  EXPECT_NEAR(me.at("connectedAt").get<double>(), static_cast<double>(std::time(nullptr)), 5.0);

  Browser second;
  ASSERT_EQ(second.connect(port_, cookie_, "?device_name=Phone%20%C3%A9"), 101u);
  auto second_own = second.read_until(connected("Phone \xc3\xa9"));
  ASSERT_TRUE(second_own.has_value());
  const std::string second_id = second_own->at("payload").at("clientId").get<std::string>();
  // The first hears of the second; the second is told of the first, who was
  // there before it.
  auto joined = first.read_event("client-connected");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->at("payload").at("deviceName"), "Phone \xc3\xa9");
  std::set<std::string> names;
  for (const auto& client : list_clients(*state_)) names.insert(client.at("deviceName").get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Remote client", "Phone \xc3\xa9"}));
  EXPECT_EQ(sink_->count("client-connected"), 2u);

  const std::string id = spawn("echo hi", /*announce=*/true);
  for (Browser* browser : {&first, &second}) {
    auto created = browser->read_event("pty-created");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->at("payload").at("id"), id);
    EXPECT_EQ(created->dump().find(R"({"event":"pty-created","payload":)"), 0u);
  }

  // The second leaves: the first and the desktop hear of it, the list shrinks.
  second = Browser();
  auto left = first.read_event("client-disconnected");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->at("payload").dump(), json::Json({{"clientId", second_id}, {"deviceName", "Phone \xc3\xa9"}}).dump());
  ASSERT_TRUE(sink_->wait_for_event("client-disconnected"));
  EXPECT_EQ(list_clients(*state_).size(), 1u);
}

TEST_F(ProxySocketTest, ALaterBrowserIsToldOfThoseAlreadyThere) {
  start_host();
  Browser first;
  const std::string first_id = join(first, "laptop");
  Browser second;
  ASSERT_EQ(second.connect(port_, cookie_, "?device_name=tablet"), 101u);
  std::set<std::string> told;
  while (told.size() < 2) {
    auto frame = second.read_event("client-connected");
    ASSERT_TRUE(frame.has_value()) << "told of " << told.size() << " clients only";
    told.insert(frame->at("payload").at("deviceName").get<std::string>());
  }
  EXPECT_EQ(told, (std::set<std::string>{"laptop", "tablet"}));
}

TEST_F(ProxySocketTest, AKickSaysGoodbyeEndsTheLoginAndLeavesOthersAlone) {
  start_host();
  const std::string other_cookie = *korvanel::testing::login(port_, kPassword);
  Browser kicked;
  const std::string kicked_id = join(kicked, "intruder");
  Browser bystander;
  join(bystander, "owner", other_cookie);
  // The kicked browser's terminal page, opened with the same login.
  const std::string term = spawn("");
  WsClient terminal_page;
  ASSERT_EQ(terminal_page.connect(port_, "/ws/terminal/" + term, {{"cookie", cookie_}}), 101u);
  // Drain what the kicked browser was sent before the kick.
  ASSERT_TRUE(kicked.read_until(connected("owner")).has_value());

  ASSERT_TRUE(kick_client(*state_, kicked_id).has_value());
  EXPECT_TRUE(kick_client(*state_, kicked_id).has_value());  // still closing: fires nothing more
  auto farewell = kicked.read_text();
  ASSERT_TRUE(farewell.has_value());
  EXPECT_EQ(*farewell, kKicked);
  EXPECT_TRUE(kicked.closed_within(5s));
  EXPECT_TRUE(terminal_page.closed_within(5s));

  auto gone = bystander.read_event("client-disconnected");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->at("payload").at("clientId"), kicked_id);
  ASSERT_TRUE(sink_->wait_for_event("client-disconnected"));
  EXPECT_EQ(kick_client(*state_, kicked_id).error(), "Client not found");
  ASSERT_EQ(list_clients(*state_).size(), 1u);

  // Its login opens nothing any more; the other login still works.
  Browser again;
  EXPECT_EQ(again.connect(port_, cookie_), 401u);
  EXPECT_EQ(http_request(port_, "GET", "/api/terminals", {{"cookie", cookie_}}).status, 401u);
  EXPECT_EQ(http_request(port_, "GET", "/api/terminals", {{"cookie", other_cookie}}).status, 200u);
  ASSERT_TRUE(bystander.send(listen_frame("pty-data-" + term)));
  ASSERT_TRUE(pty::write_terminal(*state_, term, "echo still-$((6*7))\n").has_value());
  Screen screen;
  EXPECT_TRUE(draw_until(bystander, "pty-data-" + term, screen, "still-42"));
}

TEST_F(ProxySocketTest, DataListenersReplayFromWhereTheBrowserStopped) {
  start_host();
  const std::string id = spawn("for i in $(seq 1 300); do echo line-$i; sleep 0.001; done; echo done-$((6*7))");
  ASSERT_TRUE(history_has(id, "done-42"));
  const std::uint64_t settled = settled_seq(id);
  const auto all = pty::terminal_output_since(*state_, id, 0);
  ASSERT_TRUE(all.has_value());
  const auto& chunks = std::get<pty::TerminalOutputRecovery::Delta>(all->value).chunks;
  ASSERT_GE(chunks.size(), 4u);
  const std::uint64_t latest = chunks.back().seq;
  ASSERT_EQ(latest, settled);
  const std::uint64_t after = chunks[chunks.size() / 2].seq;

  Browser browser;
  join(browser, "viewer");
  const std::string event = "pty-data-" + id;
  // Exactly the chunks after `after`, each once, as chunks to append.
  ASSERT_TRUE(browser.send(listen_frame(event, {{"afterSeq", after}})));
  for (std::uint64_t seq = after + 1; seq <= latest; ++seq) {
    auto frame = browser.read_event(event);
    ASSERT_TRUE(frame.has_value()) << seq;
    const auto& payload = frame->at("payload");
    EXPECT_EQ(payload.at("seq"), seq);
    EXPECT_EQ(payload.at("snapshot"), false);
    EXPECT_EQ(payload.at("data"), chunks[seq - chunks.front().seq].data);
  }

  // Without options: the whole screen. Two listens of one name leave one
  // listener: what follows arrives once, not twice.
  ASSERT_TRUE(browser.send(listen_frame(event)));
  ASSERT_TRUE(browser.send(listen_frame(event)));
  auto first_screen = browser.read_event(event);
  ASSERT_TRUE(first_screen.has_value());
  EXPECT_EQ(first_screen->at("payload").at("snapshot"), true);
  EXPECT_EQ(first_screen->at("payload").at("seq"), settled);
  EXPECT_EQ(*base64_decode(first_screen->at("payload").at("data").get<std::string>()),
            pty::terminal_output_snapshot(*state_, id)->data);
  Screen screen;
  screen.apply(first_screen->at("payload"));
  ASSERT_TRUE(pty::write_terminal(*state_, id, "echo next-$((6*7))\n").has_value());
  ASSERT_TRUE(draw_until(browser, event, screen, "next-42"));
  EXPECT_TRUE(screen.continuous);
  EXPECT_LE(screen.snapshots, 2u);

  // Listening from the latest seq replays nothing; live output follows.
  const std::uint64_t now_at = settled_seq(id);
  ASSERT_TRUE(browser.send(listen_frame(event, {{"afterSeq", now_at}})));
  ASSERT_TRUE(browser.send(json::Json{{"id", 2}, {"type", "invoke"}, {"cmd", "x"}}));
  Screen live;
  live.seq = now_at;
  // Anything of the earlier listener still in flight comes before the answer.
  ASSERT_TRUE(browser.read_answer().has_value());
  ASSERT_TRUE(pty::write_terminal(*state_, id, "echo last-$((6*7))\n").has_value());
  ASSERT_TRUE(draw_until(browser, event, live, "last-42"));
  EXPECT_TRUE(live.continuous);
  EXPECT_EQ(live.snapshots, 0u);

  // Unlisten stops the events; the connection goes on answering.
  ASSERT_TRUE(browser.send(json::Json{{"type", "unlisten"}, {"event", event}}));
  ASSERT_TRUE(browser.send(json::Json{{"id", 3}, {"type", "invoke"}, {"cmd", "x"}}));
  ASSERT_TRUE(browser.read_answer().has_value());
  ASSERT_TRUE(pty::write_terminal(*state_, id, "echo quiet\n").has_value());
  ASSERT_TRUE(history_has(id, "quiet\r\n"));
  EXPECT_FALSE(browser.read_event(event, 500ms).has_value());
}

TEST_F(ProxySocketTest, QuietTerminalsStartWithTheirFirstChunkAndExitsAreTold) {
  start_host();
  Browser browser;
  join(browser, "viewer");
  // A program that prints nothing until it is typed to.
  const auto folder = home_.home() / "bin";
  std::filesystem::create_directories(folder);
  env_.set("SHELL", korvanel::testing::write_script(folder, "quiet-shell",
                                                    "#!/bin/sh\nstty -echo\nread line\necho \"got:$line\"\nexit 3\n")
                        .string());
  const std::string id = spawn("");
  ASSERT_TRUE(browser.send(listen_frame("pty-data-" + id)));
  ASSERT_TRUE(browser.send(listen_frame("pty-exit-" + id)));
  std::this_thread::sleep_for(200ms);  // let stty run before typing
  ASSERT_TRUE(pty::write_terminal(*state_, id, "hello\n").has_value());
  auto first = browser.read_until(
      [](const json::Json& f) { return f.at("type") == "event" && f.at("event") != "client-connected"; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("event"), "pty-data-" + id);
  EXPECT_EQ(first->at("payload").at("snapshot"), false);
  EXPECT_EQ(first->at("payload").at("seq"), 1u);
  auto exit = browser.read_event("pty-exit-" + id);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->dump(), R"({"event":"pty-exit-)" + id + R"(","payload":null,"type":"event"})");

  // A browser that asks after the program has already ended is told at once.
  Browser late;
  join(late, "late");
  ASSERT_TRUE(late.send(listen_frame("pty-exit-" + id)));
  auto told = late.read_event("pty-exit-" + id);
  ASSERT_TRUE(told.has_value());
  EXPECT_TRUE(told->at("payload").is_null());
}

TEST_F(ProxySocketTest, ABrowserFarBehindCatchesUpAndKeepsListening) {
  start_host();
  const std::string id = spawn("");
  Browser browser;
  browser.set_receive_buffer(4096);
  join(browser, "slow");
  const std::string event = "pty-data-" + id;
  ASSERT_TRUE(browser.send(listen_frame(event)));
  ASSERT_TRUE(pty::write_terminal(*state_, id, "seq 1 2000000; echo done-$((6*7))\n").has_value());
  // Not reading while thousands of chunks pass: far more than the channel
  // and the socket buffers hold.
  ASSERT_TRUE(history_has(id, "done-42", 240s));
  // The output of `seq 1 2000000` (16,888,896 bytes) in base64 is many
  // times what the live channel holds.
  static_assert(16888896 / 3 * 4 > 8 * pty::kLiveChannelBytes);

  Screen screen;
  ASSERT_TRUE(draw_until(browser, event, screen, "done-42", 20s));
  EXPECT_TRUE(screen.continuous);
  EXPECT_NE(screen.text.find("1999999\r\n2000000\r\n"), std::string::npos);
  const auto retained = pty::terminal_output_snapshot(*state_, id);
  ASSERT_TRUE(retained.has_value());
  const std::size_t n = std::min<std::size_t>(1u << 20, retained->data.size());
  ASSERT_GE(screen.text.size(), n);
  EXPECT_EQ(screen.text.substr(screen.text.size() - n), retained->data.substr(retained->data.size() - n));

  // Still listening afterwards.
  ASSERT_TRUE(pty::write_terminal(*state_, id, "echo after-$((6*7))\n").has_value());
  ASSERT_TRUE(draw_until(browser, event, screen, "after-42"));
  EXPECT_TRUE(screen.continuous);
}

TEST_F(ProxySocketTest, ABrowserThatStopsReadingIsSlowedDownNotBufferedWithoutBound) {
  // Each answer is 128 KiB; 500 of them would be 64 MiB held for a browser
  // that reads nothing.
  constexpr int kInvokes = 500;
  std::atomic<int> dispatched{0};
  dispatch_ = [&](const std::string&, const json::Json& args) -> Result<json::Json> {
    ++dispatched;
    return json::Json{{"n", args.at("n")}, {"fill", std::string(128u << 10, 'x')}};
  };
  start_host();
  Browser browser;
  browser.set_receive_buffer(4096);
  join(browser, "stalled");
  for (int n = 0; n < kInvokes; ++n) {
    ASSERT_TRUE(browser.send(json::Json{{"id", n + 1}, {"type", "invoke"}, {"cmd", "big"}, {"args", {{"n", n}}}}));
  }
  // The host stops taking invokes once a few MiB of answers wait.
  int before = -1;
  while (before != dispatched) {
    before = dispatched;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(dispatched.load(), kInvokes / 2);

  // Reading again: every answer comes, once.
  std::set<int> answered;
  while (answered.size() < kInvokes) {
    auto answer = browser.read_answer(20s);
    ASSERT_TRUE(answer.has_value()) << answered.size() << " answers";
    ASSERT_EQ(answer->at("type"), "result");
    const int n = answer->at("data").at("n").get<int>();
    EXPECT_EQ(answer->at("id").get<int>(), n + 1);
    EXPECT_TRUE(answered.insert(n).second) << "answered twice: " << n;
  }
  EXPECT_EQ(dispatched.load(), kInvokes);
}

// The preview capture the host polls, scripted per call.
struct ScriptedCapture {
  std::mutex mutex;
  std::vector<Result<json::Json>> script;  // the last one repeats
  std::vector<std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>> calls;
  std::vector<std::chrono::steady_clock::time_point> times;

  PreviewCapture capture() {
    return [this](std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality,
                  std::chrono::milliseconds) -> Result<json::Json> {
      std::lock_guard lock(mutex);
      calls.emplace_back(max_width, quality);
      times.push_back(std::chrono::steady_clock::now());
      return script[std::min(calls.size(), script.size()) - 1];
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

TEST_F(ProxySocketTest, PreviewFramesAreNumberedPacedAndNotRepeated) {
  ScriptedCapture capture;
  capture.script = {
      fail("Cannot open the X display"),  // no frame; the loop goes on
      json::Json{{"image", "a"}},
      json::Json{{"image", "b"}, {"previewCached", true}},
      json::Json{{"image", "c"}, {"previewSequence", 2}},  // the same number as the last: not sent
      json::Json{{"image", "d"}},
  };
  preview_capture_ = capture.capture();
  start_host();
  Browser browser;
  join(browser, "viewer");
  ASSERT_TRUE(browser.send(
      listen_frame("desktop-preview-stream", {{"intervalMs", 10}, {"maxWidth", 640}, {"quality", "high"}})));
  std::vector<json::Json> frames;
  while (frames.size() < 4) {
    auto frame = browser.read_event("desktop-preview-stream");
    ASSERT_TRUE(frame.has_value());
    frames.push_back(frame->at("payload"));
  }
  EXPECT_EQ(frames[0].dump(), R"({"image":"a","previewCached":false,"previewSequence":1})");
  EXPECT_EQ(frames[1].dump(), R"({"image":"b","previewCached":true,"previewSequence":2})");
  EXPECT_EQ(frames[2].dump(), R"({"image":"d","previewCached":false,"previewSequence":3})");
  EXPECT_EQ(frames[3].dump(), R"({"image":"d","previewCached":false,"previewSequence":4})");
  {
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.calls[0], std::make_pair(std::optional<std::int32_t>(640), std::optional<std::int32_t>()));
    // An interval of 10 ms is raised to 40.
    for (std::size_t i = 1; i < capture.times.size(); ++i) EXPECT_GE(capture.times[i] - capture.times[i - 1], 38ms);
  }

  // Unlisten: the captures stop. A loaded machine may still finish the one in
  // flight, so wait for the count to hold still rather than for a fixed time.
  ASSERT_TRUE(browser.send(json::Json{{"type", "unlisten"}, {"event", "desktop-preview-stream"}}));
  std::size_t stopped_at = capture.count();
  bool stopped = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !stopped && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = capture.count();
    stopped = now == stopped_at;
    stopped_at = now;
  }
  EXPECT_TRUE(stopped) << "captures went on after unlisten";

  // An interval of 5000 ms is lowered to one second.
  ASSERT_TRUE(browser.send(listen_frame("desktop-preview-stream", {{"intervalMs", 5000}})));
  ASSERT_TRUE(browser.read_event("desktop-preview-stream").has_value());
  ASSERT_TRUE(browser.read_event("desktop-preview-stream", 3s).has_value());
  std::lock_guard lock(capture.mutex);
  ASSERT_GE(capture.times.size(), stopped_at + 2);
  const auto gap = capture.times[stopped_at + 1] - capture.times[stopped_at];
  EXPECT_GE(gap, 950ms);
  EXPECT_LE(gap, 2000ms);
}

}  // namespace
}  // namespace korvanel::remote
