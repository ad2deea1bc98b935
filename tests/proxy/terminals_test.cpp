// The terminal rows on a real terminal running bash.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "base/encoding.hpp"
#include "proxy/proxy_fixture.hpp"
#include "pty/commands.hpp"
#include "pty/recording_sink.hpp"

namespace korvanel::proxy::testing {
namespace {

using json::Json;

// Every test runs a real pseudo terminal. The sink stands in for the page and records events such
// as pty-destroyed and pty-exit-<id>.
class ProxyTerminals : public ProxyTest {
 protected:
  void SetUp() override {
    // When no pseudo terminal opens or /bin/bash is not executable, the reason goes to
    // KORVANEL_SKIP_OR_FAIL and nothing below runs.
    if (auto missing = pty::missing_terminal_support()) KORVANEL_SKIP_OR_FAIL(*missing);
    // Without the users' start-up files, the shell prints only what the commands ask for, so the
    // expected strings can match.
    pty::use_plain_bash(env_);
    // The sink is installed before any terminal is spawned, so the events the tests wait for land
    // in it.
    state_->app_handle.set(sink_);
  }

  // The terminal's retained output, once it holds `needle`.
  std::string wait_for_output(const std::string& id, const std::string& needle) {
    std::string text;
    // Polls the snapshot every 20 ms for up to kPatience (10 s). On timeout it returns the last
    // text seen, and on a failed call it returns the error, so a caller's find simply misses.
    const auto deadline = std::chrono::steady_clock::now() + pty::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto snapshot = call("get_pty_output_snapshot", {{"termId", id}});
      if (!snapshot) return snapshot.error();
      text = base64_decode(snapshot->at("data").get<std::string>()).value();
      if (text.find(needle) != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

  std::shared_ptr<pty::RecordingSink> sink_ = std::make_shared<pty::RecordingSink>();
  korvanel::testing::TempDir folder_;
};

TEST_F(ProxyTerminals, SpawnWriteResizeReadAndKillARealTerminal) {
  // The text "proxy-42" is not in the command itself, so finding it proves bash evaluated
  // $((6*7)).
  const auto id = call("pty_spawn", {{"cwd", folder_.path().string()}, {"command", "echo proxy-$((6*7))"}});
  ASSERT_TRUE(id) << id.error();
  const std::string term = id->get<std::string>();
  EXPECT_NE(wait_for_output(term, "proxy-42").find("proxy-42"), std::string::npos);
  // A remote viewer learns of its terminal from the answer, not an event.
  EXPECT_EQ(sink_->count("pty-created"), 0u);

  EXPECT_EQ(show(call("pty_resize", {{"termId", term}, {"rows", 30}, {"cols", 100}})), "ok null");
  EXPECT_EQ(show(call("pty_get_size", {{"termId", term}})), R"(ok {"cols":100,"rows":30})");
  // stty size prints "rows cols", so "30 100" shows the resize reached the terminal itself, not
  // just the stored size.
  EXPECT_EQ(show(call("pty_write", {{"termId", term}, {"data", base64_encode("stty size\n")}})), "ok null");
  EXPECT_NE(wait_for_output(term, "30 100\r\n").find("30 100\r\n"), std::string::npos);
  // Written data must be base64; a string that is not base64 is refused.
  EXPECT_EQ(show(call("pty_write", {{"termId", term}, {"data", "not base64!"}})).substr(0, 6), "error ");

  // Sequence numbers may be left out: from the start, and nothing acknowledged.
  const auto since = call("get_pty_output_since", {{"termId", term}}).value();
  // With no seq given, the catch-up starts from 0, so the first chunk is seq 1. An ack without seq
  // acknowledges 0.
  EXPECT_EQ(since.at("mode"), "delta");
  EXPECT_EQ(since.at("chunks").at(0).at("seq"), 1);
  EXPECT_EQ(call("ack_pty_output", {{"termId", term}}).value().at("ackedSeq"), 0);
  EXPECT_EQ(call("ack_pty_output", {{"termId", term}, {"seq", 1}}).value().at("ackedSeq"), 1);
  const auto buffer = call("get_pty_output_buffer", {{"termId", term}}).value();
  EXPECT_NE(base64_decode(buffer.get<std::string>()).value().find("proxy-42"), std::string::npos);

  const auto listed = call("list_running_terminals").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), term);
  // The listed name is the first word of the command line.
  EXPECT_EQ(listed[0].at("name"), "echo");
  EXPECT_EQ(listed[0].at("cwd"), folder_.path().string());
  EXPECT_EQ(listed[0].at("command"), "echo proxy-$((6*7))");
  EXPECT_TRUE(listed[0].at("createdAt").is_number_unsigned());

  // Subscribing before the kill is what lets try_recv find the broadcast that the kill publishes.
  auto feed = state_->remote_events.subscribe();
  EXPECT_EQ(show(call("pty_kill", {{"termId", term}})), "ok null");
  EXPECT_TRUE(sink_->wait_for_event("pty-destroyed"));
  auto published = feed.try_recv();
  ASSERT_TRUE(std::holds_alternative<Broadcast<std::string>::Item>(published));
  EXPECT_EQ(json::parse_json(*std::get<Broadcast<std::string>::Item>(published)).value(),
            (Json{{"type", "event"}, {"event", "pty-destroyed"}, {"payload", {{"id", term}}}}));

  // Once killed, the id is gone from every read and write.
  for (const char* name : {"pty_get_size", "get_pty_output_buffer", "get_pty_output_snapshot"}) {
    EXPECT_EQ(show(call(name, {{"termId", term}})), "error Terminal not found") << name;
  }
  EXPECT_EQ(show(call("pty_write", {{"termId", term}, {"data", base64_encode("x")}})), "error Terminal not found");
}

// An exited terminal is still listed remotely and refuses writes with "Terminal exited"; only
// pty_kill removes it.
TEST_F(ProxyTerminals, AnEndedTerminalIsListedUntilItIsKilled) {
  const auto id = call("pty_spawn", {{"cwd", folder_.path().string()}, {"command", "exit 3"}});
  ASSERT_TRUE(id) << id.error();
  const std::string term = id->get<std::string>();
  ASSERT_TRUE(sink_->wait_for_event("pty-exit-" + term));

  const auto listed = call("list_running_terminals").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), term);
  // The desktop's own list leaves it out.
  EXPECT_EQ(pty::list_running_terminals(*state_).value(), Json::array());
  EXPECT_EQ(show(call("pty_write", {{"termId", term}, {"data", base64_encode("x")}})), "error Terminal exited");

  EXPECT_EQ(show(call("pty_kill", {{"termId", term}})), "ok null");
  EXPECT_EQ(show(call("list_running_terminals")), "ok []");
}

// An unknown id still gets ok null, but neither the sink nor the remote feed sees a pty-destroyed
// event.
TEST_F(ProxyTerminals, KillingAnUnknownTerminalAnswersNullAndTellsNobody) {
  auto feed = state_->remote_events.subscribe();
  EXPECT_EQ(show(call("pty_kill", {{"termId", "term-404"}})), "ok null");
  EXPECT_EQ(sink_->count("pty-destroyed"), 0u);
  EXPECT_TRUE(std::holds_alternative<Empty>(feed.try_recv()));
}

TEST_F(ProxyTerminals, ASpawnThatCannotStartRegistersNothing) {
  // A cwd that does not exist makes the spawn fail without leaving an entry behind.
  const auto failed = call("pty_spawn", {{"cwd", (folder_.path() / "missing").string()}, {"command", ""}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(show(call("list_running_terminals")), "ok []");
}

}  // namespace
}  // namespace korvanel::proxy::testing
