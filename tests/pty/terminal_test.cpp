// Terminals on real pseudo terminals running a real shell, driven through
// the command bodies the page calls.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "pty/commands.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/pump.hpp"
#include "pty/recording_sink.hpp"
#include "support/test_env.hpp"

namespace korvanel::pty {
namespace {

using namespace std::chrono_literals;

// Each test gets an isolated home, a plain bash environment and a fresh app state whose app handle
// is a recording sink. The terminal timings are shortened so that kill and exit tests finish
// within their polling limits.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip happens before state_ exists, which is why TearDown checks state_ for null.
    if (auto missing = missing_terminal_support()) KORVANEL_SKIP_OR_FAIL(*missing);
    use_plain_bash(env_);
    state_ = app::new_app_state();
    sink_ = std::make_shared<RecordingSink>();
    state_->app_handle.set(sink_);
    registry_ = terminal_registry(*state_);
    // With a 300 ms hang-up grace, the kill test's wait of up to 3 s for the session to empty has
    // a wide margin.
    registry_->set_timings({.hangup_grace = 300ms, .exit_status_wait = 3000ms});
  }

  void TearDown() override {
    // Ends every terminal a test left running, so no shell outlives its fixture.
    if (state_) kill_all_terminals(*state_);
  }

  // An empty cwd means the isolated home. A failed spawn records a test failure and returns an
  // empty id instead of aborting the test.
  std::string spawn(const std::string& command, const std::string& cwd = "") {
    auto id = pty_spawn(state_, cwd.empty() ? home_.home().string() : cwd, command);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id ? id->get<std::string>() : std::string();
  }

  // Waits until the shell runs commands typed into it.
  bool answers(const std::string& id) {
    // Every call uses a new n, so the expected text can only come from the shell's arithmetic and
    // not from the echoed input. For example, the third call types $((3*2)) and waits for mark-6.
    const int n = ++marks_;
    if (!pty_write(*state_, id, b64("echo mark-$((" + std::to_string(n) + "*2))\n")).has_value()) return false;
    return sink_->wait_for_output(id, "mark-" + std::to_string(n * 2) + "\r\n");
  }

  // Searches list_running_terminals. These tests expect that list to leave out terminals that have
  // exited or been killed.
  bool running(const std::string& id) {
    const auto list = list_running_terminals(*state_).value();
    for (const auto& t : list) {
      if (t.at("id") == id) return true;
    }
    return false;
  }

  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<TerminalRegistry> registry_;
  int marks_ = 0;
};

TEST_F(TerminalTest, AgentLineRunsInTheFolderThenTheShellStaysInteractive) {
  testing::TempDir folder;
  auto remote = state_->remote_events.subscribe();
  // The line prints the terminal's environment. ${VAR-unset} prints "unset" only when the variable
  // is unset, so C=[] means it is set but empty. The trailing --resume 'ab1' becomes the event's
  // sessionId.
  const std::string id =
      spawn("echo \"cwd=$(pwd) T=$TERM P=$PYTHONIOENCODING C=[${CLAUDECODE-unset}] $((6*7))\" --resume 'ab1'",
            folder.path().string());
  EXPECT_EQ(id, "term-1");
  // pwd prints the canonical path, so the expected cwd is canonicalised here, while the created
  // event carries the folder as it was passed.
  const std::string expected = "cwd=" + std::filesystem::canonical(folder.path()).string() +
                               " T=xterm-256color P=utf-8 C=[] 42 --resume ab1";
  EXPECT_TRUE(sink_->wait_for_output(id, expected)) << sink_->output_of(id);

  // The shell is still there after the line ended.
  ASSERT_TRUE(pty_write(*state_, id, b64("echo again-$((40+2))\n")).has_value());
  EXPECT_TRUE(sink_->wait_for_output(id, "again-42")) << sink_->output_of(id);
  EXPECT_TRUE(running(id));

  // Announced to the page and, as an event message, to remote viewers.
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  // The command is compared with the registry's stored summary rather than with a literal.
  EXPECT_EQ(events.front().name, "pty-created");
  EXPECT_EQ(events.front().payload, json::Json({{"id", id},
                                                {"name", "echo"},
                                                {"cwd", folder.path().string()},
                                                {"command", registry_->find(id)->summary().command},
                                                {"sessionId", "ab1"}}));
  // The subscription was opened before the spawn, so the published event is already queued, and
  // try_recv does not block.
  auto message = remote.try_recv();
  ASSERT_TRUE(std::holds_alternative<Broadcast<std::string>::Item>(message));
  const auto published = json::Json::parse(*std::get<Broadcast<std::string>::Item>(message));
  EXPECT_EQ(published.at("type"), "event");
  EXPECT_EQ(published.at("event"), "pty-created");
  EXPECT_EQ(published.at("payload"), events.front().payload);
}

TEST_F(TerminalTest, OutputIsNumberedKeptAndReplayedExactly) {
  // About 300 KB: several chunks, all of them kept by the backlog.
  const std::string id = spawn("head -c 300000 /dev/zero | tr '\\0' x; echo; echo end-of-it");
  ASSERT_TRUE(sink_->wait_for_output(id, "end-of-it"));

  // The history may be ahead of what has been emitted; compare up to its seq.
  const auto since = get_pty_output_since(*state_, id, 0).value();
  ASSERT_EQ(since.at("mode"), "delta");
  // lastSeq is the newest chunk number in the history at the moment of the call.
  const std::uint64_t latest = since.at("lastSeq").get<std::uint64_t>();
  ASSERT_GT(latest, 1u);  // several chunks
  // The sink can lag behind the history, so the test waits until the sink has chunk latest before
  // comparing.
  ASSERT_TRUE(sink_->wait_for_seq(id, latest));
  const std::string shown = sink_->output_of(id, latest);
  EXPECT_NE(shown.find(std::string(300000, 'x')), std::string::npos);
  std::string replayed;
  std::uint64_t expected_seq = 1;
  // The delta must number its chunks 1, 2, 3 and so on without gaps. Joined together, their bytes
  // must equal what the sink shows up to latest.
  for (const auto& c : since.at("chunks")) {
    EXPECT_EQ(c.at("seq").get<std::uint64_t>(), expected_seq++);
    const std::string bytes = base64_decode(c.at("data").get<std::string>()).value();
    EXPECT_LE(bytes.size(), kMaxChunk);
    replayed += bytes;
  }
  EXPECT_EQ(expected_seq - 1, latest);
  EXPECT_EQ(replayed, shown);

  // Every emitted chunk carries the next number and is no snapshot.
  expected_seq = 1;
  for (const auto& e : sink_->events()) {
    if (e.name != "pty-data-" + id) continue;
    EXPECT_EQ(e.payload.at("seq").get<std::uint64_t>(), expected_seq++);
    EXPECT_EQ(e.payload.at("snapshot"), false);
  }

  // A snapshot covers the output up to its own seq, so it is compared with the sink's output up to
  // that seq and not up to latest.
  const auto snapshot = get_pty_output_snapshot(*state_, id).value();
  const std::uint64_t snapshot_seq = snapshot.at("seq").get<std::uint64_t>();
  ASSERT_TRUE(sink_->wait_for_seq(id, snapshot_seq));
  EXPECT_EQ(base64_decode(snapshot.at("data").get<std::string>()).value(), sink_->output_of(id, snapshot_seq));
  const std::string buffer = get_pty_output_buffer(*state_, id).value().get<std::string>();
  // The buffer may have grown past shown, so only its prefix is compared.
  EXPECT_EQ(base64_decode(buffer)->substr(0, shown.size()), shown);

  // Acking latest sets ackedSeq and records an ack time. historyExhausted stays false for output
  // of this size.
  const auto status = ack_pty_output(*state_, id, latest).value();
  EXPECT_EQ(status.at("ackedSeq").get<std::uint64_t>(), latest);
  EXPECT_FALSE(status.at("lastAckAtMs").is_null());
  EXPECT_FALSE(status.at("historyExhausted").get<bool>());

  // All four output commands answer an unknown id with the same text.
  for (const auto& error : {get_pty_output_since(*state_, "term-99", 0), get_pty_output_snapshot(*state_, "term-99"),
                            get_pty_output_buffer(*state_, "term-99"), ack_pty_output(*state_, "term-99", 1)}) {
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), "Terminal not found");
  }
}

// A raw terminal floods in reads of every size: each full chunk is cut at a
// 3-byte group and the bytes after the cut start the next chunk. Numbered
// lines show a byte lost, doubled or moved across a cut.
TEST_F(TerminalTest, FloodIsCutIntoJoinableChunksWithoutLosingAByte) {
  constexpr int kLines = 100000;  // about 590 KB: a few dozen full chunks
  // Raw mode stops the terminal from turning LF into CR LF, so the replay can be matched against
  // seq's plain output.
  const std::string id = spawn("stty raw -echo; seq 1 " + std::to_string(kLines) + "; echo end-of-it");
  ASSERT_TRUE(sink_->wait_for_output(id, "end-of-it"));

  const auto since = get_pty_output_since(*state_, id, 0).value();
  ASSERT_EQ(since.at("mode"), "delta");
  std::string replayed;
  std::size_t full_chunks = 0;
  for (const auto& c : since.at("chunks")) {
    const std::string data = c.at("data").get<std::string>();
    const std::string bytes = base64_decode(data).value();
    EXPECT_LE(bytes.size(), kMaxChunk);
    // A chunk of at least kChunkFill bytes counts as full. Its length must be a multiple of 3, so
    // its base64 has no padding and joins the next chunk's: 3 bytes encode to 4 characters with no
    // '='.
    if (bytes.size() >= kChunkFill) {
      ++full_chunks;
      EXPECT_EQ(bytes.size() % 3, 0u) << "a full chunk's base64 must join the next one's";
      EXPECT_FALSE(data.ends_with('='));
    }
    replayed += bytes;
  }
  EXPECT_GT(full_chunks, 0u);
  std::string expected;
  // Builds "1\n2\n" and so on up to "100000\n".
  for (int n = 1; n <= kLines; ++n) expected += std::to_string(n) + "\n";
  // The check uses find, not equality, because the replay also holds the terminal output before
  // seq started and after it ended.
  EXPECT_NE(replayed.find(expected), std::string::npos);
}

TEST_F(TerminalTest, ResizeReachesTheProgram) {
  // An empty command gives an interactive shell, and answers waits until that shell runs typed
  // lines.
  const std::string id = spawn("");
  ASSERT_TRUE(answers(id));
  ASSERT_TRUE(pty_write(*state_, id, b64("stty size\n")).has_value());
  // A new terminal starts at 24 rows by 80 columns.
  EXPECT_TRUE(sink_->wait_for_output(id, "24 80\r\n")) << sink_->output_of(id);

  ASSERT_TRUE(pty_resize(*state_, id, 40, 120).has_value());
  ASSERT_TRUE(pty_write(*state_, id, b64("stty size\n")).has_value());
  EXPECT_TRUE(sink_->wait_for_output(id, "40 120\r\n")) << sink_->output_of(id);
  // The registry's stored size follows the resize as well.
  EXPECT_EQ(registry_->find(id)->with_state([](TerminalOutputState& s) { return s.size.cols; }), 120);

  const auto unknown = pty_resize(*state_, "term-99", 10, 10);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Terminal not found");
}

TEST_F(TerminalTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  const std::string id = spawn("");
  ASSERT_TRUE(answers(id));
  // The data lacks base64 padding, so pty_write refuses it with an error that mentions base64.
  const auto bad = pty_write(*state_, id, "ZWNobyBubw");  // no padding
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("base64"), std::string::npos);
  const auto unknown = pty_write(*state_, "term-99", b64("x"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Terminal not found");
  ASSERT_TRUE(pty_write(*state_, id, b64("echo written-$((1+1))\n")).has_value());
  ASSERT_TRUE(sink_->wait_for_output(id, "written-2"));
  // Nothing from the refused data reached the shell.
  EXPECT_EQ(sink_->output_of(id).find("no"), std::string::npos);
}

TEST_F(TerminalTest, InputNobodyReadsNeverBlocksTheCaller) {
  // The foreground program never reads: the terminal's input fills up.
  const std::string stuck = spawn("stty raw -echo; sleep 1000");
  const std::string other = spawn("");
  ASSERT_TRUE(answers(other));
  // Four writes of 1 MiB each far exceed what the terminal accepts. All four calls must still
  // return within 2 s in total, leaving the rest queued as pending input.
  const std::string big(1u << 20, 'y');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pty_write(*state_, stuck, b64(big)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(registry_->find(stuck)->input_pending());
  // Everything else goes on meanwhile.
  ASSERT_TRUE(pty_write(*state_, other, b64("echo still-$((2+3))\n")).has_value());
  EXPECT_TRUE(sink_->wait_for_output(other, "still-5"));
  EXPECT_TRUE(running(stuck));
  // The kill succeeds even with input still queued.
  ASSERT_TRUE(pty_kill(*state_, stuck).has_value());
  EXPECT_TRUE(sink_->wait_for_event("pty-exit-" + stuck));
}

TEST_F(TerminalTest, KillEndsTheReaderAndEveryProcessAndSaysSoOnce) {
  const std::string id = spawn("sleep 1000");
  auto terminal = registry_->find(id);
  ASSERT_NE(terminal, nullptr);
  // The child's pid identifies its session, so the test can watch every process in it.
  const pid_t session = terminal->child()->pid();
  // Wait until the agent (here: sleep) runs in the foreground.
  for (int i = 0; i < 500 && os::live_session_members(session).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // After up to 500 polls of 10 ms, the session must hold at least two live processes: the shell
  // and sleep.
  ASSERT_GE(os::live_session_members(session).size(), 2u);
  // Subscribing with no replay means the first thing received after the kill is the exit event.
  auto live = subscribe_terminal_output(*state_, id, OutputReplay::None).value();
  // The test drops its own reference before the kill, so it holds none while the terminal is
  // removed.
  terminal.reset();

  ASSERT_TRUE(pty_kill(*state_, id).has_value());
  EXPECT_FALSE(running(id));
  EXPECT_EQ(registry_->find(id), nullptr);
  EXPECT_TRUE(sink_->wait_for_event("pty-destroyed"));
  EXPECT_TRUE(sink_->wait_for_event("pty-exit-" + id));

  auto first = live.receiver.recv(1s);
  ASSERT_TRUE(std::holds_alternative<OutputEvents::Item>(first));
  // A killed terminal has no exit code, so exit_code is written as null.
  EXPECT_EQ(serialize_remote_terminal_event(*std::get<OutputEvents::Item>(first)),
            R"({"type":"exit","exit_code":null})");

  // Every process of the terminal's session is gone after the grace.
  for (int i = 0; i < 300 && !os::live_session_members(session).empty(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows up to 300 polls of 10 ms, which is well past the 300 ms hang-up grace
  // set in SetUp.
  EXPECT_TRUE(os::live_session_members(session).empty());

  // Nothing more arrives, and a second kill is a silent no-op.
  ASSERT_TRUE(pty_kill(*state_, id).has_value());
  // Waits 200 ms for any late duplicate before counting events.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink_->count("pty-exit-" + id), 1u);
  EXPECT_EQ(sink_->count("pty-destroyed"), 1u);
  // After a kill the live channel is closed, not merely empty.
  EXPECT_TRUE(std::holds_alternative<Closed>(live.receiver.recv(1s)));
  const auto destroyed = sink_->events();
  for (const auto& e : destroyed) {
    if (e.name == "pty-destroyed") {
      EXPECT_EQ(e.payload, json::Json({{"id", id}}));
    }
    if (e.name == "pty-exit-" + id) {
      // A kill's pty-exit event has a null payload.
      EXPECT_TRUE(e.payload.is_null());
    }
  }
}

TEST_F(TerminalTest, ShellThatEndsByItselfStaysReadableButRefusesInput) {
  // The shell reads one word, prints it and exits by itself with code 3.
  const std::string id = spawn("read -r word; echo bye-$word; exit 3");
  auto live = subscribe_terminal_output(*state_, id, OutputReplay::None).value();
  ASSERT_TRUE(pty_write(*state_, id, b64("now\n")).has_value());
  ASSERT_TRUE(sink_->wait_for_event("pty-exit-" + id));
  // The live channel: output, then one "exit" with the code, last.
  std::vector<std::string> frames;
  // Reads until the exit frame arrives, or until 2 s pass with nothing received.
  for (;;) {
    auto got = live.receiver.recv(2s);
    if (!std::holds_alternative<OutputEvents::Item>(got)) break;
    frames.push_back(serialize_remote_terminal_event(*std::get<OutputEvents::Item>(got)));
    if (frames.back().starts_with(R"({"type":"exit")")) break;
  }
  // Unlike after a kill, the channel is only empty here, not closed.
  EXPECT_TRUE(std::holds_alternative<Empty>(live.receiver.recv(100ms)));
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back(), R"({"type":"exit","exit_code":3})");
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(frames[i].starts_with(R"({"type":"output")"));
  EXPECT_NE(sink_->output_of(id).find("bye-now"), std::string::npos);
  EXPECT_EQ(sink_->count("pty-exit-" + id), 1u);
  EXPECT_FALSE(running(id));

  // A subscription made after the exit reports the exit code and replays the retained output as a
  // snapshot that ends at latest_seq.
  auto after = subscribe_terminal_output(*state_, id, OutputReplay::Retained).value();
  EXPECT_TRUE(after.exited);
  EXPECT_EQ(after.exit_code, std::optional<std::uint32_t>(3));
  ASSERT_TRUE(after.replay.has_value());
  const auto& snapshot = std::get<TerminalOutputRecovery::Snapshot>(after.replay->value);
  EXPECT_NE(base64_decode(snapshot.data)->find("bye-now"), std::string::npos);
  EXPECT_EQ(snapshot.seq, after.latest_seq);

  // The rows are read before and after the refusals, to show the refused resize left the stored
  // size unchanged.
  const auto size_before = registry_->find(id)->with_state([](TerminalOutputState& s) { return s.size.rows; });
  for (const auto& refused : {pty_write(*state_, id, b64("x")), pty_resize(*state_, id, 50, 50)}) {
    ASSERT_FALSE(refused.has_value());
    // The terminal stays registered, so writes and resizes fail with Terminal exited rather than
    // Terminal not found.
    EXPECT_EQ(refused.error(), "Terminal exited");
  }
  EXPECT_EQ(registry_->find(id)->with_state([](TerminalOutputState& s) { return s.size.rows; }), size_before);

  // Removing it does not end its output a second time.
  ASSERT_TRUE(pty_kill(*state_, id).has_value());
  // Removing an already exited terminal must not emit a second pty-exit.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink_->count("pty-exit-" + id), 1u);
}

TEST_F(TerminalTest, FolderThatCannotBeUsedFailsAndUsesNoId) {
  // The spawn fails before an id is taken, so the next two spawns get term-1 and term-2.
  const auto failed = pty_spawn(state_, "/nonexistent/korvanel-folder", "echo hi");
  ASSERT_FALSE(failed.has_value());
  // The error carries both the path and the system's text for a missing folder.
  EXPECT_NE(failed.error().find("/nonexistent/korvanel-folder"), std::string::npos);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(spawn(""), "term-1");
  EXPECT_EQ(spawn(""), "term-2");
}

TEST_F(TerminalTest, ProxySpawnIsNotAnnounced) {
  // Passes an empty folder and an empty command, which gives an interactive shell.
  auto id = spawn_terminal_for_proxy(state_, "", "");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(answers(*id));
  EXPECT_EQ(sink_->count("pty-created"), 0u);
  // An empty folder is the home folder.
  ASSERT_TRUE(pty_write(*state_, *id, b64("pwd\n")).has_value());
  EXPECT_TRUE(sink_->wait_for_output(*id, home_.home().string() + "\r\n"));
}

TEST_F(TerminalTest, SubscriberSeesEveryChunkExactlyOnce) {
  const std::string id = spawn("");
  ASSERT_TRUE(answers(id));
  // Subscribe while output flows: the replay, the live events and, when the
  // subscriber falls behind, the catch-ups together must be gapless and
  // without repeats.
  ASSERT_TRUE(
      pty_write(*state_, id, b64("for i in $(seq 1 60000); do echo line-$i; done; echo done-$((9*9))\n")).has_value());
  // Subscribing once line-1000 is shown makes the replay non-empty while the loop is still
  // printing.
  ASSERT_TRUE(sink_->wait_for_output(id, "line-1000"));
  // next is the seq expected next, carried across the replay, the live events and every catch-up.
  auto sub = subscribe_terminal_output(*state_, id, OutputReplay::Since, 0).value();
  ASSERT_TRUE(sub.replay.has_value());
  const auto& delta = std::get<TerminalOutputRecovery::Delta>(sub.replay->value);
  std::uint64_t next = 1;
  for (const auto& c : delta.chunks) EXPECT_EQ(c.seq, next++);
  // The replay ends at latest_seq, so live events must continue from latest_seq + 1.
  EXPECT_EQ(next - 1, sub.latest_seq);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = sub.receiver.recv(300ms);
    // An empty wait ends the loop only once done-81 has been shown; otherwise the loop keeps
    // waiting until the 10 s deadline.
    if (std::holds_alternative<Empty>(got)) {
      if (sink_->output_of(id).find("done-81") != std::string::npos) break;
      continue;
    }
    if (std::holds_alternative<Lagged>(got)) {
      // Fallen behind the live channel: catch up by sequence number, then
      // skip the live events the catch-up already brought.
      auto caught_up = terminal_output_since(*state_, id, next - 1).value();
      const auto& more = std::get<TerminalOutputRecovery::Delta>(caught_up.value);
      // The catch-up asks for everything after the last seq seen and must continue the numbering
      // without a gap.
      for (const auto& c : more.chunks) EXPECT_EQ(c.seq, next++);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OutputEvents::Item>(got)) << "the channel closed";
    const auto& out = std::get<RemoteTerminalEvent::Output>(std::get<OutputEvents::Item>(got)->value);
    // Live events that the replay or a catch-up already delivered are skipped, and the next one
    // must be exactly next.
    if (out.seq < next) continue;
    EXPECT_EQ(out.seq, next++);
  }
  // More chunks arrived after subscribing, and the count reaches the history's newest seq, so
  // nothing was missed at the end.
  EXPECT_GT(next, sub.latest_seq + 1);
  EXPECT_EQ(next - 1, registry_->find(id)->with_state([](TerminalOutputState& s) { return s.history.latest_seq(); }));
}

}  // namespace
}  // namespace korvanel::pty
