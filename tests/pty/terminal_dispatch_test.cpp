// The terminal commands as the page invokes them: through the dispatcher and
// the desktop command table, on a real terminal.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/recording_reply.hpp"
#include "pty/operations.hpp"
#include "pty/recording_sink.hpp"

namespace korvanel::pty {
namespace {

TEST(TerminalCommands, SpawnWriteResizeCatchUpAndKillThroughTheTable) {
  if (auto missing = missing_terminal_support()) KORVANEL_SKIP_OR_FAIL(*missing);
  testing::ScopedEnv env;
  use_plain_bash(env);
  testing::TempDir folder;
  commands::testing::DispatcherHarness harness;
  auto sink = std::make_shared<RecordingSink>();
  harness.state().app_handle.set(sink);

  const auto id = harness.call("pty_spawn", {{"cwd", folder.path().string()}, {"command", "echo agent-$((6*7))"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_EQ(*id, "term-1");
  ASSERT_TRUE(sink->wait_for_output("term-1", "agent-42"));

  EXPECT_EQ(commands::testing::show(harness.call("pty_resize", {{"termId", "term-1"}, {"rows", 30}, {"cols", 100}})),
            "ok null");
  EXPECT_EQ(commands::testing::show(harness.call("pty_write", {{"termId", "term-1"}, {"data", b64("stty size\n")}})),
            "ok null");
  EXPECT_TRUE(sink->wait_for_output("term-1", "30 100\r\n")) << sink->output_of("term-1");

  const auto list = harness.call("list_running_terminals").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id"), "term-1");
  EXPECT_EQ(list[0].at("name"), "echo");
  EXPECT_EQ(list[0].at("cwd"), folder.path().string());
  EXPECT_TRUE(list[0].at("createdAt").is_number_unsigned());

  const auto since = harness.call("get_pty_output_since", {{"termId", "term-1"}, {"afterSeq", 0}}).value();
  EXPECT_EQ(since.at("mode"), "delta");
  EXPECT_EQ(since.at("chunks").at(0).at("seq"), 1);
  const auto status = harness.call("ack_pty_output", {{"termId", "term-1"}, {"seq", 1}}).value();
  EXPECT_EQ(status.at("ackedSeq"), 1);
  EXPECT_TRUE(harness.call("get_pty_output_snapshot", {{"termId", "term-1"}}).value().at("data").is_string());
  EXPECT_TRUE(harness.call("get_pty_output_buffer", {{"termId", "term-1"}}).value().is_string());

  EXPECT_EQ(commands::testing::show(harness.call("pty_kill", {{"termId", "term-1"}})), "ok null");
  EXPECT_TRUE(sink->wait_for_event("pty-exit-term-1"));
  EXPECT_EQ(harness.call("list_running_terminals").value(), json::Json::array());
  EXPECT_EQ(commands::testing::show(harness.call("pty_write", {{"termId", "term-1"}, {"data", b64("x")}})),
            "error Terminal not found");
  kill_all_terminals(harness.state());
}

}  // namespace
}  // namespace korvanel::pty
