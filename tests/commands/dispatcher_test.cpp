/*
 * Tests the command dispatcher: how invoke arguments are checked against each row's declared
 * parameters before any body runs, what bodies receive and answer, and on which thread or lane
 * they run. DispatcherHarness wraps a dispatcher over either the real desktop table or a probe
 * table built here. call and call_text return a finished answer, while invoke with a
 * RecordingReply shows when answers arrive. Probe rows share a call counter and a latch gate with
 * the ProbeDispatch fixture, so tests can count body runs and hold a lane busy until the gate is
 * counted down. show renders an answer as "ok <json>" or "error <text>" for exact comparison.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "commands/invoke_lanes.hpp"
#include "commands/recording_reply.hpp"
#include "model/update_operation.hpp"
#include "support/test_env.hpp"

namespace korvanel::commands {
namespace {

using testing::DispatcherHarness;
using testing::RecordingReply;
using testing::show;

// What an invoke of the real table should come to: the body reached (for a
// row not built yet that is its "Not available yet" answer), or the argument
// error naming `key`.
struct ArgumentCase {
  // Row name looked up in desktop_command_table and invoked.
  std::string name;
  // Argument JSON as text, parsed by call_text before the invoke.
  std::string args;
  std::string rejected_key;  // empty: the body is reached
};

// Each ArgumentCase runs against a fresh harness over the real desktop table.
class DesktopTableArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(DesktopTableArguments, AreExtractedBeforeTheBody) {
  const auto& c = GetParam();
  DispatcherHarness harness;
  const auto answer = harness.call_text(c.name, c.args);
  if (c.rejected_key.empty()) {
    // The row's built flag decides which success is expected: a built row reached its body, so any
    // error must be the body's own; an unbuilt row answers exactly the placeholder.
    if (desktop_command_table()->find(c.name)->info.built) {
      // The body ran: it answers a value or its own error (an argument
      // error would name the command).
      if (!answer.has_value()) {
        // An argument error would contain the command name, so its absence shows the error came
        // from the body.
        EXPECT_EQ(answer.error().find(c.name), std::string::npos) << show(answer);
        EXPECT_EQ(answer.error().find("Not available yet"), std::string::npos) << show(answer);
      }
    } else {
      EXPECT_EQ(show(answer), "error Not available yet: " + c.name);
    }
  } else {
    ASSERT_FALSE(answer.has_value()) << show(answer);
    // An argument error quotes the failing key in backticks and names the command; for example
    // rows 70000 gives an error containing "`rows`" and "pty_resize".
    EXPECT_NE(answer.error().find("`" + c.rejected_key + "`"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find(c.name), std::string::npos) << answer.error();
    // No placeholder here shows that arguments are extracted even for rows whose body is not
    // built.
    EXPECT_EQ(answer.error().find("Not available yet"), std::string::npos) << answer.error();
  }
}

// Bounds are checked at their exact edges: 65535 passes as u16 while 70000 fails, 4294967295
// passes as u32 and 4294967296 fails, -2147483648 passes as i32 and 2147483648 fails, and cols 0
// is in range.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DesktopTableArguments,
    ::testing::Values(
        // u16 range, sign, fraction and type.
        ArgumentCase{"pty_resize", R"({"termId":"term-1","rows":70000,"cols":80})", "rows"},
        ArgumentCase{"pty_resize", R"({"termId":"term-1","rows":-1,"cols":80})", "rows"},
        ArgumentCase{"pty_resize", R"({"termId":"term-1","rows":24.5,"cols":80})", "rows"},
        ArgumentCase{"pty_resize", R"({"termId":"term-1","rows":"24","cols":80})", "rows"},
        ArgumentCase{"pty_resize", R"({"termId":"term-1","rows":65535,"cols":0})", ""},
        // Missing keys, in declaration order: the first failure wins.
        ArgumentCase{"pty_write", R"({"termId":"term-1"})", "data"},
        ArgumentCase{"pty_write", R"({"data":"aGk="})", "termId"},
        ArgumentCase{"pty_write", R"({"termId":5})", "termId"},
        ArgumentCase{"pty_write", R"({"termId":"term-1","data":null})", "data"},
        // Optional: absent and null are the same; a wrong type still fails.
        ArgumentCase{"capture_monitor_cmd", R"({})", ""},
        ArgumentCase{"capture_monitor_cmd", R"({"monitorId":null})", ""},
        ArgumentCase{"capture_monitor_cmd", R"({"monitorId":7})", "monitorId"},
        // any: null is a value, absence is not.
        ArgumentCase{"save_config_cmd", R"({"data":null})", ""}, ArgumentCase{"save_config_cmd", R"({})", "data"},
        ArgumentCase{"relay_client_send_envelope",
                     R"({"sessionId":"s","channel":"c","messageType":"m","payload":null})", ""},
        ArgumentCase{"relay_client_send_envelope", R"({"sessionId":"s","channel":"c","messageType":"m"})", "payload"},
        // Keys a command does not declare are ignored.
        ArgumentCase{"get_home_dir", R"({"unexpected":true,"termId":1})", ""},
        // Lists and maps are both required here.
        ArgumentCase{"save_mcp_cmd", R"({"name":"n","command":"c","env":{},"scope":"user"})", "args"},
        ArgumentCase{"save_mcp_cmd", R"({"name":"n","command":"c","args":["-y"],"scope":"user"})", "env"},
        ArgumentCase{"save_mcp_cmd", R"({"name":"n","command":"c","args":["-y"],"env":{"A":1},"scope":"user"})", "env"},
        ArgumentCase{"save_mcp_cmd", R"({"name":"n","command":"c","args":[1],"env":{},"scope":"user"})", "args"},
        ArgumentCase{"save_custom_workflows_cmd", R"({"workflows":{}})", "workflows"},
        ArgumentCase{"save_custom_workflows_cmd", R"({"workflows":[1,"two",null]})", ""},
        // Async rows check the same way, from their task.
        ArgumentCase{"get_audit_events", R"({"limit":4294967296})", "limit"},
        ArgumentCase{"get_audit_events", R"({"limit":-1})", "limit"}, ArgumentCase{"get_audit_events", R"({})", ""},
        ArgumentCase{"get_audit_events", R"({"limit":4294967295,"eventType":null})", ""},
        ArgumentCase{"get_audit_events", R"({"eventType":3})", "eventType"},
        // u64 up to its last value.
        ArgumentCase{"get_pty_output_since", R"({"termId":"t","afterSeq":18446744073709551615})", ""},
        ArgumentCase{"get_pty_output_since", R"({"termId":"t","afterSeq":18446744073709551616})", "afterSeq"},
        ArgumentCase{"automation_complete_cmd", R"({"requestId":"r","ok":"yes"})", "ok"},
        ArgumentCase{"automation_complete_cmd", R"({"requestId":"r","ok":false,"result":null})", ""},
        // Records: an object is needed; optional ones take null.
        ArgumentCase{"ui_click_cmd", R"({"args":5})", "args"}, ArgumentCase{"ui_click_cmd", R"({"args":null})", "args"},
        ArgumentCase{"ui_click_cmd", R"({"args":{"x":1,"y":2}})", ""},
        ArgumentCase{"ui_move_cmd", R"({"args":{"x":10.5,"y":1}})", "args"},
        ArgumentCase{"ui_move_cmd", R"({"args":{"x":2147483648,"y":1}})", "args"},
        ArgumentCase{"ui_move_cmd", R"({"args":{"x":-2147483648,"y":1}})", ""},
        ArgumentCase{"read_window_ui_cmd", R"({"selector":{"windowid":"1"}})", ""},
        ArgumentCase{"create_endpoint_operation_task", R"({"args":{"inputs":{}}})", "args"},
        ArgumentCase{"capture_screen_preview_cmd", R"({})", ""},
        ArgumentCase{"capture_screen_preview_cmd", R"({"args":null})", ""},
        ArgumentCase{"capture_screen_preview_cmd", R"({"args":[]})", "args"},
        // The blocking pool path reaches its body too.
        ArgumentCase{"get_sessions_cmd", R"({})", ""}));

// A record given as a string fails with the record's type name, not just its key.
TEST(Dispatcher, ARecordGivenAsAnotherValueNamesTheRecord) {
  DispatcherHarness harness;
  const auto answer = harness.call_text("ui_click_cmd", R"({"args":"left"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("struct UiClickArgs"), std::string::npos) << answer.error();
}

// A payload that is not an object fails the first declared argument, even an optional one, while a
// row with no declared arguments ignores it.
TEST(Dispatcher, ARawPayloadFailsEveryNamedArgumentButNotCommandsWithoutThem) {
  DispatcherHarness harness;
  const auto write = harness.call("pty_write", json::Json("raw bytes"));
  ASSERT_FALSE(write.has_value());
  EXPECT_NE(write.error().find("`termId`"), std::string::npos) << write.error();

  const auto optional_only = harness.call("capture_monitor_cmd", json::Json::array({1, 2}));
  ASSERT_FALSE(optional_only.has_value());
  EXPECT_NE(optional_only.error().find("`monitorId`"), std::string::npos) << optional_only.error();

  const auto runtime = harness.call("get_e2e_runtime", json::Json("raw bytes"));
  ASSERT_TRUE(runtime.has_value()) << show(runtime);
  EXPECT_TRUE(runtime->contains("enabled"));

  // No arguments at all is an empty object.
  const auto no_arguments = harness.call("get_e2e_runtime", json::Json());
  ASSERT_TRUE(no_arguments.has_value()) << show(no_arguments);
  EXPECT_TRUE(no_arguments->contains("enabled"));
}

TEST(Dispatcher, ThePrivilegedExecutionStatusIsThisProcesssBrokerStatus) {
  korvanel::testing::IsolatedHome home;
  korvanel::testing::TempDir data;
  korvanel::testing::ScopedEnv env;
  // PROGRAMDATA is pointed at a temporary folder so the queue path can be predicted below.
  env.set("PROGRAMDATA", data.path().string());
  DispatcherHarness harness;
  const auto status = harness.call("get_privileged_execution_status_cmd", json::Json());
  ASSERT_TRUE(status.has_value()) << show(status);
  EXPECT_EQ((*status)["ok"], true);
  // The queue folder is derived as <PROGRAMDATA>/korvanel/runtime/privileged-broker-queue.
  EXPECT_EQ((*status)["queueDir"], (data.path() / "korvanel" / "runtime" / "privileged-broker-queue").string());
  EXPECT_EQ((*status)["serviceHostRuntime"]["present"], false);
  EXPECT_EQ((*status)["supportedActions"].size(), 5u);
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndNeverAnswered) {
  DispatcherHarness harness;
  RecordingReply recorder;
  // Names match exactly: case, a leading or trailing space, a prefix or the empty string all make
  // invoke return false, and the reply is never called.
  for (const std::string name : {"Get_config", "get_config ", " get_config", "get_confi", "getconfig", ""}) {
    EXPECT_FALSE(harness.dispatcher().invoke(name, json::Json::object(), "main", recorder.reply())) << name;
  }
  // A command queued behind them is answered; nothing else was.
  EXPECT_TRUE(harness.dispatcher().invoke("get_e2e_runtime", json::Json::object(), "main", recorder.reply()));
  ASSERT_TRUE(recorder.wait_for(1));
  // The pause gives a stray reply time to arrive, so a count of one proves the unknown names were
  // never answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_TRUE(recorder.answers()[0].has_value());
}

TEST(Dispatcher, ParsedPayloadKeepsTheLastOfARepeatedKey) {
  // With a repeated key the last value is kept, so rows becomes 24 rather than 70000.
  auto parsed = parse_invoke_arguments(R"({"rows":70000,"termId":"t","rows":24,"cols":80})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["rows"], 24);
  DispatcherHarness harness;
  // 24 reached the body (70000 would have been refused as an argument).
  EXPECT_EQ(show(harness.call("pty_resize", *parsed)), "error Terminal not found");
  // Text after the closing brace makes parsing fail.
  EXPECT_FALSE(parse_invoke_arguments("{\"a\":1} trailing").has_value());
}

TEST(Dispatcher, ConfigurationBodiesAnswerFromTheConfigurationFolder) {
  DispatcherHarness harness;
  const auto config = harness.call("get_config");
  ASSERT_TRUE(config.has_value()) << config.error();
  // The answer reports the harness's configuration folder as its workspace root.
  EXPECT_EQ((*config)["workspaceRoot"], harness.config_folder().string());
  EXPECT_EQ((*config)["gridRows"], 2);

  // Before any save the workflow list is empty; the save writes korvanel-workflows.json and a
  // later read returns the saved list.
  EXPECT_EQ(show(harness.call("get_custom_workflows_cmd")), "ok []");
  EXPECT_EQ(show(harness.call_text("save_custom_workflows_cmd", R"({"workflows":[{"name":"review","steps":[]}]})")),
            "ok true");
  EXPECT_EQ(show(harness.call("get_custom_workflows_cmd")), R"(ok [{"name":"review","steps":[]}])");
  EXPECT_TRUE(std::filesystem::exists(harness.config_folder() / "korvanel-workflows.json"));
}

// ---- Rows with probe bodies, to see what the bodies receive and where they run.

std::shared_ptr<const CommandTable> probe_table(std::shared_ptr<std::atomic<int>> calls,
                                                std::shared_ptr<std::latch> gate) {
  // Each probe row exercises one feature: an argument kind, a way of receiving state, a body
  // result type, an exception, or an executor (sync, async or blocking).
  std::vector<CommandEntry> rows = {
      sync_cmd("optional_text", kNone, optional_text("monitorId")).body([](std::optional<std::string> id) {
        // "<absent>" lets tests tell an absent or null monitorId apart from a given string.
        return id ? json::Json(*id) : json::Json("<absent>");
      }),
      sync_cmd("any_value", kNone, any("data")).body([](json::Json data) {
        return json::Json{{"isNull", data.is_null()}, {"data", data}};
      }),
      sync_cmd("counted", kNone, text("termId"), text("data")).body([calls](const std::string&, const std::string&) {
        // Counts body runs, so a test can show that a failed argument kept the body from running.
        ++*calls;
        return true;
      }),
      sync_cmd("thread_id", kNone).body([] {
        // The running thread's id is hashed to a string so answers can be compared for thread
        // identity.
        return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
      }),
      sync_cmd("wait_at_gate", kNone, u32("order")).body([gate](std::uint32_t order) {
        // Holds its lane until the fixture's gate is counted down; returning order shows the order
        // in which bodies ran.
        gate->wait();
        return order;
      }),
      sync_cmd("status_ok", kNone).body([]() -> Status { return {}; }),
      sync_cmd("body_error", kNone).body([]() -> Result<int> { return fail("Terminal not found"); }),
      sync_cmd("a_record", kNone).body([] {
        return model::make_update_operation("desktop_update", "accepted", "desktop-update-1", std::nullopt,
                                            std::string("Preparing local update."), 5);
      }),
      sync_cmd("state_by_reference", kState).body([](app::AppState& state) { return state.next_terminal_id(); }),
      sync_cmd("state_shared", kAppState).body([](const AppHandle& app, std::shared_ptr<app::AppState> state) {
        // True only if the handle's state is the same object passed separately and a runtime is
        // attached.
        return app.state == state && app.runtime != nullptr;
      }),
      sync_cmd("throws", kNone).body([]() -> int { throw std::runtime_error("boom"); }),
      async_cmd("async_counted", kState, optional_u32("limit"))
          .body([calls](app::AppState&, std::optional<std::uint32_t> limit) -> asio::awaitable<Result<json::Json>> {
            ++*calls;
            // The sleep forces a real suspension, so the answer comes from a resumed coroutine.
            co_await sleep_for(std::chrono::milliseconds(1));
            co_return json::Json(limit ? json::Json(*limit) : json::Json(nullptr));
          }),
      // A coroutine body that keeps references to its context until it ends.
      async_cmd("async_shared_state", kState, text("prefix"))
          .body([](const std::shared_ptr<app::AppState>& state,
                   const std::string& prefix) -> asio::awaitable<std::string> {
            co_await sleep_for(std::chrono::milliseconds(2));
            // The shared_ptr parameter keeps the state alive across the suspension before it is
            // used.
            co_return prefix + state->next_terminal_id();
          }),
      async_cmd("async_where", kApp).body([](const AppHandle& app) -> asio::awaitable<bool> {
        // Answers true because async bodies resume on the runtime's io executor.
        co_return app.runtime->io().get_executor().running_in_this_thread();
      }),
      async_cmd("async_throws", kNone).body([]() -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("async boom");
      }),
      blocking_cmd("blocking_where", kApp).body([](const AppHandle& app) {
        // Answers false: blocking bodies run on a pool, not on the io threads.
        return app.runtime->io().get_executor().running_in_this_thread();
      }),
      blocking_cmd("blocking_throws", kNone).body([]() -> int { throw std::runtime_error("pool boom"); }),
      async_cmd("fixture_first", kState).fixture("cloud_devices").body([](app::AppState&) {
        return json::Json("asked the service");
      }),
  };
  // The table owns the rows and is shared read-only with the dispatcher.
  return std::make_shared<const CommandTable>(std::move(rows));
}

class ProbeDispatch : public ::testing::Test {
 protected:
  // Shared with the probe bodies by pointer, so captures in the table stay valid for the whole
  // test.
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  // A count of one: a single count_down releases every body waiting at the gate.
  std::shared_ptr<std::latch> gate_ = std::make_shared<std::latch>(1);
};

TEST_F(ProbeDispatch, BodiesReceiveWhatTheRulesSay) {
  DispatcherHarness harness(probe_table(calls_, gate_));
  struct Case {
    std::string name;
    std::string args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"optional_text", R"({})", R"(ok "<absent>")"},
      {"optional_text", R"({"monitorId":null})", R"(ok "<absent>")"},
      {"optional_text", R"({"monitorId":"\\\\.\\DISPLAY1"})", R"(ok "\\\\.\\DISPLAY1")"},
      {"any_value", R"({"data":null})", R"(ok {"data":null,"isNull":true})"},
      {"any_value", R"({"data":{"k":[1,2]},"extra":1})", R"(ok {"data":{"k":[1,2]},"isNull":false})"},
      {"status_ok", R"({})", "ok null"},
      {"body_error", R"({})", "error Terminal not found"},
      {"state_by_reference", R"({})", R"(ok "term-1")"},
      {"state_shared", R"({})", "ok true"},
      {"throws", R"({})", "error Command throws failed: boom"},
      {"async_counted", R"({"limit":7})", "ok 7"},
      {"async_counted", R"({})", "ok null"},
      {"async_shared_state", R"({"prefix":"new "})", R"(ok "new term-2")"},
      {"async_where", R"({})", "ok true"},
      {"async_throws", R"({})", "error Command async_throws failed: async boom"},
      {"blocking_where", R"({})", "ok false"},
      {"blocking_throws", R"({})", "error Command blocking_throws failed: pool boom"},
  };
  // show output is compared whole, so key order and quoting in each expected answer matter.
  for (const auto& c : cases) EXPECT_EQ(show(harness.call_text(c.name, c.args)), c.answer) << c.name << " " << c.args;

  // Records answer with their own keys.
  const auto record = harness.call("a_record");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ((*record)["operationId"], "desktop-update-1");
  EXPECT_EQ((*record)["targetVersion"], nullptr);
  EXPECT_EQ((*record)["restartManagedByInstaller"], true);
}

TEST_F(ProbeDispatch, NoBodyRunsWhenAnArgumentFails) {
  DispatcherHarness harness(probe_table(calls_, gate_));
  // data is missing, so counted must not run.
  EXPECT_FALSE(harness.call_text("counted", R"({"termId":"term-1"})").has_value());
  EXPECT_FALSE(harness.call_text("async_counted", R"({"limit":-1})").has_value());
  EXPECT_EQ(calls_->load(), 0);
  // An empty string is still a valid text argument.
  EXPECT_TRUE(harness.call_text("counted", R"({"termId":"term-1","data":""})").has_value());
  EXPECT_EQ(calls_->load(), 1);
}

TEST_F(ProbeDispatch, AnAsyncInvokeIsHandledAtOnceAndRejectedLater) {
  // One runtime thread, held busy: the task can only run once it is freed.
  DispatcherHarness harness(probe_table(calls_, gate_), 1);
  std::latch release(1);
  asio::post(harness.runtime().io(), [&] { release.wait(); });
  RecordingReply recorder;
  // invoke returns true at once even with a bad limit: arguments are checked later, inside the
  // task.
  EXPECT_TRUE(harness.dispatcher().invoke("async_counted", json::Json{{"limit", -1}}, "main", recorder.reply()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No answer yet, not even the rejection, while the only thread is held.
  EXPECT_EQ(recorder.count(), 0u);
  release.count_down();
  ASSERT_TRUE(recorder.wait_for(1));
  const auto answer = recorder.answers()[0];
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("`limit`"), std::string::npos) << answer.error();
  // The rejection came from the task, and the body never ran.
  EXPECT_EQ(calls_->load(), 0);
}

TEST_F(ProbeDispatch, SyncBodiesRunInOrderOnOneThreadThatIsNotTheCaller) {
  DispatcherHarness harness(probe_table(calls_, gate_));
  RecordingReply recorder;
  // The first body waits at the gate; invoking must not wait with it.
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t order = 0; order < 5; ++order) {
    // invoke must return without waiting for the blocked first body.
    ASSERT_TRUE(harness.dispatcher().invoke("wait_at_gate", json::Json{{"order", order}}, "main", recorder.reply()));
  }
  ASSERT_TRUE(harness.dispatcher().invoke("thread_id", json::Json::object(), "main", recorder.reply()));
  ASSERT_TRUE(harness.dispatcher().invoke("thread_id", json::Json::object(), "main", recorder.reply()));
  // All seven invokes returned quickly despite the gate.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Every sync body is queued behind the first, which waits at the gate.
  EXPECT_EQ(recorder.count(), 0u);
  gate_->count_down();
  ASSERT_TRUE(recorder.wait_for(7));
  const auto answers = recorder.answers();
  // Answers arrive in invoke order, 0 through 4.
  for (std::uint32_t order = 0; order < 5; ++order) EXPECT_EQ(show(answers[order]), "ok " + std::to_string(order));
  const std::string caller = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  EXPECT_EQ(show(answers[5]), show(answers[6]));
  // Both thread_id bodies ran on the same thread, and it is not the test's thread.
  EXPECT_NE(show(answers[5]), "ok \"" + caller + "\"");
}

TEST_F(ProbeDispatch, QueuedSyncInvokesAreAnsweredWhenTheDispatcherGoes) {
  Runtime runtime(1, 1);
  RecordingReply recorder;
  {
    // The dispatcher is scoped so its destruction happens before the count is checked.
    Dispatcher dispatcher(app::new_app_state(), app::new_app_context(8), runtime, probe_table(calls_, gate_));
    for (std::uint32_t order = 0; order < 3; ++order) {
      ASSERT_TRUE(dispatcher.invoke("wait_at_gate", json::Json{{"order", order}}, "main", recorder.reply()));
    }
    // The gate opens just before the destructor runs, so the queued bodies can finish.
    gate_->count_down();
  }
  // All three queued invokes were answered by the time destruction ended.
  EXPECT_EQ(recorder.count(), 3u);
}

// Each lane keeps its own order, and a lane held up by a slow body holds up
// nobody else's invokes.
TEST_F(ProbeDispatch, ALaneHeldUpHoldsUpOnlyItself) {
  auto order = std::make_shared<std::vector<std::uint32_t>>();
  std::vector<CommandEntry> rows = {
      sync_cmd("slow_state", kNone).body([gate = gate_] {
        gate->wait();
        return true;
      }),
      sync_cmd("terminal_step", kNone, u32("order")).lane(Lane::Terminal).body([order](std::uint32_t n) {
        order->push_back(n);  // only the terminal lane's thread touches it
        return n;
      }),
  };
  DispatcherHarness harness(std::make_shared<const CommandTable>(std::move(rows)));
  RecordingReply slow, steps;
  ASSERT_TRUE(harness.dispatcher().invoke("slow_state", json::Json::object(), "main", slow.reply()));
  for (std::uint32_t n = 0; n < 50; ++n) {
    ASSERT_TRUE(harness.dispatcher().invoke("terminal_step", json::Json{{"order", n}}, "main", steps.reply()));
  }
  ASSERT_TRUE(steps.wait_for(50));
  // All fifty terminal steps finished while slow_state stayed blocked.
  EXPECT_EQ(slow.count(), 0u);
  // The terminal lane kept invoke order.
  for (std::uint32_t n = 0; n < 50; ++n) EXPECT_EQ((*order)[n], n);
  gate_->count_down();
  ASSERT_TRUE(slow.wait_for(1));
}

// A remote browser's invoke takes the lane of its desktop row: a keystroke
// waits for the terminal lane, a settings read for the state lane, and a
// command of the blocking pool for neither.
TEST(RemoteDispatch, RunsOnTheLanesOfTheDesktopRows) {
  DispatcherHarness harness;
  const auto lanes = harness.dispatcher().lanes();
  const auto dispatch =
      remote_host_dispatch(AppHandle{harness.state_ptr(), app::new_app_context(8), &harness.runtime(), lanes});
  std::latch terminal_gate(1), state_gate(1);
  // Each lane is occupied until its latch is counted down.
  lanes->post(Lane::Terminal, [&] { terminal_gate.wait(); });
  lanes->post(Lane::State, [&] { state_gate.wait(); });
  auto write = std::async(std::launch::async, [&] {
    return dispatch("pty_write", json::Json{{"termId", "term-9"}, {"data", "eA=="}});
  });
  auto config = std::async(std::launch::async, [&] { return dispatch("get_config", json::Json::object()); });
  // Answered while both lanes are blocked, so this row runs on neither.
  EXPECT_TRUE(dispatch("get_usage_stats_cmd", json::Json::object()).has_value()) << "answered beside the lanes";
  // pty_write waits behind the held terminal lane.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  terminal_gate.count_down();
  // Once the terminal lane is freed, the write reaches its body and fails because term-9 does not
  // exist.
  EXPECT_EQ(show(write.get()), "error Terminal not found");
  // Freeing the terminal lane does not free the state lane.
  EXPECT_EQ(config.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still behind the state lane";
  state_gate.count_down();
  EXPECT_TRUE(config.get().has_value());
}

TEST_F(ProbeDispatch, AFixtureRowAsksTheServiceWithoutAStoredAnswer) {
  DispatcherHarness harness(probe_table(calls_, gate_));
  // A fixture row with no stored answer still reaches its body.
  EXPECT_EQ(show(harness.call("fixture_first")), R"(ok "asked the service")");
}

}  // namespace
}  // namespace korvanel::commands
