// The terminal commands as the page invokes them: through the dispatcher and
// the desktop command table, on a real terminal.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "commands/recording_reply.hpp"
#include "pty/operations.hpp"
#include "pty/recording_sink.hpp"

namespace korvanel::pty {
namespace {

// Every call goes through harness.call by command name with a JSON argument object, so argument
// names such as termId and afterSeq are checked as the page sends them.
TEST(TerminalCommands, SpawnWriteResizeCatchUpAndKillThroughTheTable) {
  // Skips, or fails, when the host cannot run pseudo terminals, before any state is made.
  if (auto missing = missing_terminal_support()) KORVANEL_SKIP_OR_FAIL(*missing);
  testing::ScopedEnv env;
  use_plain_bash(env);
  testing::TempDir folder;
  commands::testing::DispatcherHarness harness;
  auto sink = std::make_shared<RecordingSink>();
  // With the recording sink as the app handle, the test can wait on emitted output and events.
  harness.state().app_handle.set(sink);

  // The output contains 42 only if a shell expanded the arithmetic, and a fresh state numbers its
  // first terminal term-1.
  const auto id = harness.call("pty_spawn", {{"cwd", folder.path().string()}, {"command", "echo agent-$((6*7))"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_EQ(*id, "term-1");
  ASSERT_TRUE(sink->wait_for_output("term-1", "agent-42"));

  EXPECT_EQ(commands::testing::show(harness.call("pty_resize", {{"termId", "term-1"}, {"rows", 30}, {"cols", 100}})),
            "ok null");
  EXPECT_EQ(commands::testing::show(harness.call("pty_write", {{"termId", "term-1"}, {"data", b64("stty size\n")}})),
            "ok null");
  // stty prints rows then columns, so "30 100" shows the resize reached the terminal before the
  // written line was run.
  EXPECT_TRUE(sink->wait_for_output("term-1", "30 100\r\n")) << sink->output_of("term-1");

  const auto list = harness.call("list_running_terminals").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id"), "term-1");
  // The listed name is the command's first word, and cwd is the folder exactly as it was passed.
  EXPECT_EQ(list[0].at("name"), "echo");
  EXPECT_EQ(list[0].at("cwd"), folder.path().string());
  EXPECT_TRUE(list[0].at("createdAt").is_number_unsigned());

  // On a live terminal, output after seq 0 comes as a delta whose first chunk is seq 1.
  const auto since = harness.call("get_pty_output_since", {{"termId", "term-1"}, {"afterSeq", 0}}).value();
  EXPECT_EQ(since.at("mode"), "delta");
  EXPECT_EQ(since.at("chunks").at(0).at("seq"), 1);
  const auto status = harness.call("ack_pty_output", {{"termId", "term-1"}, {"seq", 1}}).value();
  EXPECT_EQ(status.at("ackedSeq"), 1);
  EXPECT_TRUE(harness.call("get_pty_output_snapshot", {{"termId", "term-1"}}).value().at("data").is_string());
  EXPECT_TRUE(harness.call("get_pty_output_buffer", {{"termId", "term-1"}}).value().is_string());

  // After a kill the exit event fires, the list is empty, and later writes to the same id fail
  // with Terminal not found.
  EXPECT_EQ(commands::testing::show(harness.call("pty_kill", {{"termId", "term-1"}})), "ok null");
  EXPECT_TRUE(sink->wait_for_event("pty-exit-term-1"));
  EXPECT_EQ(harness.call("list_running_terminals").value(), json::Json::array());
  EXPECT_EQ(commands::testing::show(harness.call("pty_write", {{"termId", "term-1"}, {"data", b64("x")}})),
            "error Terminal not found");
  kill_all_terminals(harness.state());
}

// The desktop table with three bodies that wait at `gate`: one on the state
// lane, one on the input lane, one on the blocking pool.
std::shared_ptr<const commands::CommandTable> table_with_slow_bodies(std::shared_ptr<std::latch> gate) {
  using namespace commands;
  // The test starts from the full desktop table, so pty_spawn and pty_write keep their own lanes,
  // and then appends three bodies that share one gate.
  std::vector<CommandEntry> rows = desktop_command_table()->entries();
  // The lambda holds the latch through a shared pointer copy, so the latch lives as long as the
  // table does. Each body blocks until the latch reaches zero and then returns true.
  const auto wait = [gate] {
    gate->wait();
    return true;
  };
  rows.push_back(sync_cmd("slow_state", kNone).body(wait));
  rows.push_back(sync_cmd("slow_input", kNone).lane(Lane::Input).body(wait));
  rows.push_back(blocking_cmd("slow_pool", kNone).body(wait));
  return std::make_shared<const CommandTable>(std::move(rows));
}

// A keystroke is written, echoed and answered while a settings body, a
// synthetic-input body and enough pool work to fill the blocking pool all
// wait; the keystrokes sent one after another without waiting arrive in
// order.
TEST(TerminalCommands, KeystrokesAreAnsweredWhileSlowBodiesRunAndKeepTheirOrder) {
  if (auto missing = missing_terminal_support()) KORVANEL_SKIP_OR_FAIL(*missing);
  testing::ScopedEnv env;
  use_plain_bash(env);
  testing::TempDir folder;
  // The count is one, so a single count_down releases every waiting body at once.
  auto gate = std::make_shared<std::latch>(1);
  commands::testing::DispatcherHarness harness(table_with_slow_bodies(gate));
  auto sink = std::make_shared<RecordingSink>();
  harness.state().app_handle.set(sink);
  const auto id = harness.call("pty_spawn", {{"cwd", folder.path().string()}, {"command", "cat"}});
  ASSERT_TRUE(id.has_value()) << id.error();

  commands::testing::RecordingReply slow;
  // The harness's pool has two threads: both are taken.
  for (const char* name : {"slow_state", "slow_input", "slow_pool", "slow_pool"}) {
    // slow_pool is invoked twice so that both pool threads are occupied. Each invoke is only
    // accepted here, and its reply stays pending.
    ASSERT_TRUE(harness.dispatcher().invoke(name, json::Json::object(), "main", slow.reply()));
  }
  commands::testing::RecordingReply keys;
  const std::string typed = "the quick brown fox";
  // Each character is its own pty_write, sent without waiting for the previous reply, so a lane
  // that reordered work would scramble the echoed text.
  for (char c : typed) {
    ASSERT_TRUE(harness.dispatcher().invoke("pty_write", {{"termId", *id}, {"data", b64(std::string(1, c))}}, "main",
                                            keys.reply()));
  }
  ASSERT_TRUE(harness.dispatcher().invoke("pty_write", {{"termId", *id}, {"data", b64("\n")}}, "main", keys.reply()));
  // One reply is expected per character, plus one for the newline.
  ASSERT_TRUE(keys.wait_for(typed.size() + 1));
  for (const auto& answer : keys.answers()) EXPECT_EQ(commands::testing::show(answer), "ok null");
  // The terminal's echo of the whole typed line must appear intact, followed by CR LF.
  EXPECT_TRUE(sink->wait_for_output(id->get<std::string>(), typed + "\r\n")) << sink->output_of(id->get<std::string>());
  // No slow body has answered yet, which shows the keystrokes were served while all four were
  // still blocked.
  EXPECT_EQ(slow.count(), 0u) << "the slow bodies were still waiting";
  gate->count_down();
  // Releasing the gate lets all four slow bodies answer.
  ASSERT_TRUE(slow.wait_for(4));
  kill_all_terminals(harness.state());
}

}  // namespace
}  // namespace korvanel::pty
