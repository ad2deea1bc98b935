// The task runtime against the cloud double: the actions a run sends and
// their bodies, the lease heartbeat, refusals, the error path, a task id
// assigned twice, and the agents' lines run by fake claude and codex that
// record what they were given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "cloud/session_fixture.hpp"
#include "config/config.hpp"
#include "doubles/cloud/task_routes.hpp"
#include "tasks/task_runtime.hpp"
#include "tasks/worker_plan.hpp"

namespace korvanel::tasks {
namespace {

namespace fs = std::filesystem;

// Polls every 20 ms with a 60 s default. pred is checked before each deadline test, so a condition
// already true returns at once, and one more look happens after the last sleep before false is
// returned.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TaskRuntimeTest : public cloud::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // Stops here after a fatal failure or skip in the base setup, so no routes are installed and
    // no identity is enrolled on a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    board = doubles::install_task_routes(cloud);
    // bin_ comes first so the fake claude and codex scripts written there are found before any
    // installed copies; /usr/bin and /bin still supply sh and the usual tools.
    env.set("PATH", bin_.string() + ":/usr/bin:/bin");
    enrol();
    mark_linked("instance-1");
  }

  void TearDown() override {
    // Runs hold the state; none may outlive the double.
    EXPECT_TRUE(wait_until([&] { return state->worker_tasks.get().empty(); }));
    // Puts back the default timing, since a test may have shortened the heartbeat interval.
    set_task_runtime_timing({});
    SessionFixture::TearDown();
  }

  // Runs a task to its end the way an accepted assignment does.
  void run(const json::Json& task) {
    // Acceptance only says the run started; the run counts as over once worker_tasks is empty
    // again, with three minutes allowed for the long outputs.
    ASSERT_TRUE(accept_assigned_task(state, "instance-1", task));
    ASSERT_TRUE(wait_until([&] { return state->worker_tasks.get().empty(); }, std::chrono::minutes(3)));
  }

  // The first body of one action; a missing one fails the test instead of
  // reading past the end.
  json::Json first_body(const std::string& task_id, const std::string& action) const {
    const auto all = bodies(task_id, action);
    if (all.empty()) {
      ADD_FAILURE() << "no " << action << " for " << task_id;
      return json::Json::object();
    }
    return all.front();
  }

  std::vector<json::Json> bodies(const std::string& task_id, const std::string& action = {}) const {
    std::vector<json::Json> out;
    for (const auto& a : board->actions())
      if (a.task_id == task_id && (action.empty() || a.body["action"] == action)) out.push_back(a.body);
    return out;
  }

  // The append_log messages in order, of one stream or of both.
  std::string logged_output(const std::string& task_id, const std::string& stream = {}) const {
    std::string text;
    for (const auto& b : bodies(task_id, "append_log"))
      if (stream.empty() || b["stream"] == stream) text += b["message"].get<std::string>();
    return text;
  }

  bool relay_log_has(const std::string& text) const {
    for (const auto& line : state->relay_recent_events.get())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  static json::Json command_task(const std::string& id, const std::string& command) {
    // No steps or targets, so a run of this task reports null stepId and targetInstanceId.
    return {{"id", id}, {"mode", "command"}, {"plan", {{"command", command}}}};
  }

  std::shared_ptr<doubles::TaskBoard> board;
};

TEST_F(TaskRuntimeTest, ASuccessfulRunReportsInOrderWithThisWorkstationsStep) {
  json::Json task = command_task("t-1", "printf ok; printf warn >&2");
  // The first step targets another instance, so a start_execution carrying s-mine shows the step
  // is chosen by instance, not by position.
  task["steps"] = {{{"id", "s-other"}, {"targetInstanceId", "instance-2"}},
                   {{"id", "s-mine"}, {"targetInstanceId", "instance-1"}}};
  task["targets"] = {{{"instanceId", "instance-1"}}};
  ASSERT_NO_FATAL_FAILURE(run(task));
  const auto names = board->action_names("t-1");
  // At least claim, start, heartbeat, two append_log (stdout and stderr), update_step and finish.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names[0], "claim_execution");
  EXPECT_EQ(names[1], "start_execution");
  // The lease heartbeat runs beside the output; its first comes at once
  // (the interval is 30 s here, far longer than the run).
  const auto beat = std::find(names.begin(), names.end(), "heartbeat_execution");
  EXPECT_NE(beat, names.end());
  // The heartbeat must come before the last two entries. With seven names, for example, its index
  // must be below 5, so it is neither update_step nor finish_execution.
  EXPECT_LT(beat - names.begin(), static_cast<std::ptrdiff_t>(names.size()) - 2);
  EXPECT_EQ(bodies("t-1", "heartbeat_execution").at(0),
            (json::Json{{"action", "heartbeat_execution"}, {"leaseSeconds", 90}, {"stepId", "s-mine"},
                        {"targetInstanceId", "instance-1"}}));
  EXPECT_EQ(names[names.size() - 2], "update_step");
  EXPECT_EQ(names.back(), "finish_execution");

  EXPECT_EQ(first_body("t-1", "claim_execution"), (json::Json{{"action", "claim_execution"}, {"leaseSeconds", 90}}));
  const auto start = first_body("t-1", "start_execution");
  EXPECT_EQ(start["stepId"], "s-mine");
  EXPECT_EQ(start["targetInstanceId"], "instance-1");
  EXPECT_EQ(start["leaseSeconds"], 90);
  std::set<std::string> streams;
  for (const auto& b : bodies("t-1", "append_log")) streams.insert(b["stream"].get<std::string>());
  EXPECT_EQ(streams, (std::set<std::string>{"stdout", "stderr"}));

  const auto step = first_body("t-1", "update_step");
  EXPECT_EQ(step["status"], "success");
  EXPECT_EQ(step["exitCode"], 0);
  EXPECT_TRUE(step["error"].is_null());
  EXPECT_TRUE(step["durationMs"].is_number_unsigned());
  const std::string preview = step["outputPreview"].get<std::string>();
  // stdout and stderr are read separately, so their order in the preview is not fixed.
  EXPECT_TRUE(preview == "okwarn" || preview == "warnok") << preview;
  EXPECT_EQ(first_body("t-1", "finish_execution"),
            (json::Json{{"action", "finish_execution"},
                        {"status", "completed"},
                        {"title", "Worker task completed"},
                        {"summary", "command task finished successfully on instance-1."}}));
}

TEST_F(TaskRuntimeTest, FailureSummaryPreviewAndNullStep) {
  // 5000 characters (two bytes each) then a failure with stderr.
  ASSERT_NO_FATAL_FAILURE(run(command_task("t-2", "i=0; while [ $i -lt 5000 ]; do printf 'é'; i=$((i+1)); done; echo bad >&2; exit 2")));
  const std::string out = logged_output("t-2");
  EXPECT_EQ(logged_output("t-2", "stdout"), [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "é";
    return s;
  }());
  const auto step = first_body("t-2", "update_step");
  // This task has no steps, so both fields are sent as JSON null.
  EXPECT_TRUE(step["stepId"].is_null());
  EXPECT_TRUE(step["targetInstanceId"].is_null());
  EXPECT_EQ(step["status"], "failed");
  EXPECT_EQ(step["exitCode"], 2);
  const std::string summary = "command task failed on instance-1 with exit code 2. stderr output was emitted.";
  EXPECT_EQ(step["error"], summary);
  EXPECT_EQ(logged_output("t-2", "stderr"), "bad\n");
  // The preview is a tail of the logged output 2000 characters long, measured by utf8_length. With
  // two-byte é that can be up to 4000 bytes.
  EXPECT_EQ(utf8_length(step["outputPreview"].get<std::string>()), 2000u);
  EXPECT_TRUE(out.ends_with(step["outputPreview"].get<std::string>()));
  const auto finish = first_body("t-2", "finish_execution");
  EXPECT_EQ(finish["status"], "failed");
  EXPECT_EQ(finish["title"], "Worker task failed");
  EXPECT_EQ(finish["summary"], summary);
}

TEST_F(TaskRuntimeTest, TheErrorPathAndRefusals) {
  // An unknown mode: claimed and started, then the error on stderr.
  json::Json shell = command_task("t-3", "true");
  shell["mode"] = "shell";
  ASSERT_NO_FATAL_FAILURE(run(shell));
  // An unknown mode never reaches a process, so there is no update_step; the plan error goes to
  // stderr and into the finish summary.
  EXPECT_EQ(board->action_names("t-3"),
            (std::vector<std::string>{"claim_execution", "start_execution", "append_log", "finish_execution"}));
  EXPECT_EQ(first_body("t-3", "append_log")["message"], "Unsupported worker task mode 'shell'.");
  EXPECT_EQ(first_body("t-3", "append_log")["stream"], "stderr");
  EXPECT_EQ(first_body("t-3", "finish_execution")["summary"], "Unsupported worker task mode 'shell'.");
  EXPECT_TRUE(relay_log_has("Worker task execution failed for t-3: Unsupported worker task mode 'shell'."));

  // A refused claim sends nothing more.
  board->refuse_action("claim_execution", 409);
  ASSERT_NO_FATAL_FAILURE(run(command_task("t-4", "printf never")));
  // After a refused claim, only the claim itself appears for the task.
  EXPECT_EQ(board->action_names("t-4"), (std::vector<std::string>{"claim_execution"}));
  EXPECT_TRUE(relay_log_has("Worker task execution failed for t-4: Task runtime request failed (409 Conflict)"));

  // A refused finish is an execution failure: a second finish, failed.
  board->refuse_action("finish_execution", 500);
  ASSERT_NO_FATAL_FAILURE(run(command_task("t-5", "printf done")));
  const auto finishes = bodies("t-5", "finish_execution");
  // The refused finish is still recorded, which makes two: the completed one that was refused,
  // then the failed one.
  ASSERT_EQ(finishes.size(), 2u);
  EXPECT_EQ(finishes[1]["status"], "failed");
  EXPECT_TRUE(finishes[1]["summary"].get<std::string>().starts_with("Task runtime request failed (500"));
  const auto logs = bodies("t-5", "append_log");
  // The first log is the command's stdout; the second carries the refusal text on stderr, the same
  // text as the failed finish.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["stream"], "stderr");
  EXPECT_EQ(logs[1]["message"], finishes[1]["summary"]);

  // Without an id nothing starts; the runtime itself names the fault.
  EXPECT_FALSE(accept_assigned_task(state, "instance-1", {{"mode", "command"}}));
  // run_worker_task is called directly here, because accept_assigned_task only reports false.
  EXPECT_EQ(run_worker_task(*state, "instance-1", json::Json::object()).error(), "Task payload missing id");
}

TEST_F(TaskRuntimeTest, TheSameIdTwiceIsRefusedWhileItRunsAndHeartbeatsKeepTheLease) {
  // A 100 ms interval lets a one-second sleep produce several heartbeats; TearDown restores the
  // default.
  set_task_runtime_timing({.lease_heartbeat = std::chrono::milliseconds(100)});
  ASSERT_TRUE(accept_assigned_task(state, "instance-1", command_task("t-6", "sleep 1")));
  // t-6 is still running, so the second assignment with the same id is refused locally.
  EXPECT_FALSE(accept_assigned_task(state, "instance-1", command_task("t-6", "printf twice")));
  EXPECT_TRUE(relay_log_has("Task t-6 already active locally"));
  ASSERT_TRUE(wait_until([&] { return state->worker_tasks.get().empty(); }));
  const auto names = board->action_names("t-6");
  // About ten beats could fit in one second; asking for two leaves room for slow machines.
  EXPECT_GE(std::count(names.begin(), names.end(), "heartbeat_execution"), 2);
  // None after the process ended: the last heartbeat comes before the report.
  const auto last_beat = std::find(names.rbegin(), names.rend(), "heartbeat_execution");
  const auto report = std::find(names.rbegin(), names.rend(), "update_step");
  // Reverse iterators, so a larger distance means earlier. In [..., heartbeat, update_step,
  // finish] the heartbeat is at 2 and update_step at 1.
  EXPECT_GT(last_beat - names.rbegin(), report - names.rbegin());
  EXPECT_EQ(std::count(names.begin(), names.end(), "claim_execution"), 1);
  // Once done, the same id runs again.
  ASSERT_NO_FATAL_FAILURE(run(command_task("t-6", "true")));
  const auto again = board->action_names("t-6");
  // The rerun claims again, making two claims in all for t-6.
  EXPECT_EQ(std::count(again.begin(), again.end(), "claim_execution"), 2);
}

TEST_F(TaskRuntimeTest, AgentsGetThePromptFileAndItIsGoneAfterwards) {
  // Each fake records its argv, then its prompt file's mode and content.
  for (const char* agent : {"claude", "codex"}) {
    // Each fake writes its arguments one per line to $HOME/<agent>.argv. For every prompt file it
    // writes the octal mode followed by the contents to <agent>.prompt, then prints "answered" as
    // its output.
    testing::write_script(bin_, agent,
                          std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/") + agent +
                              ".argv\"\nfor f in \"$XDG_RUNTIME_DIR\"/korvanel/tasks/*; do stat -c %a \"$f\"; cat "
                              "\"$f\"; done > \"$HOME/" + agent + ".prompt\"\nprintf answered\n");
  }
  ASSERT_NO_FATAL_FAILURE(run({{"id", "t-7"}, {"mode", "prompt"}, {"plan", {{"promptText", "Say it's done"}}}}));
  // t-7 ran with the default agent, claude; only t-8 runs under codex.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.default_agent = "codex"; }));
  ASSERT_NO_FATAL_FAILURE(run({{"id", "t-8"}, {"mode", "investigate"}, {"intent", "Disk"}, {"plan", json::Json::object()}}));

  const fs::path home_dir = home.home();
  EXPECT_EQ(read_file(home_dir / "claude.argv").value_or(""),
            "-p\n--output-format\ntext\n--dangerously-skip-permissions\nSay it's done\n");
  // stat prints "600" and a newline, then cat copies the prompt exactly, without a trailing
  // newline.
  EXPECT_EQ(read_file(home_dir / "claude.prompt").value_or(""), "600\nSay it's done");
  const std::string codex_argv = read_file(home_dir / "codex.argv").value_or("");
  EXPECT_TRUE(codex_argv.starts_with(
      "exec\n--dangerously-bypass-approvals-and-sandbox\n--skip-git-repo-check\nYou are executing a Korvanel "
      "investigation task on a trusted worker.\n"))
      << codex_argv;
  EXPECT_TRUE(read_file(home_dir / "codex.prompt").value_or("").starts_with("600\nYou are executing"));
  EXPECT_EQ(logged_output("t-7"), "answered");
  EXPECT_EQ(first_body("t-8", "finish_execution")["summary"], "investigate task finished successfully on instance-1.");
  // Both runs have ended, so their prompt files must already be deleted.
  EXPECT_TRUE(fs::is_empty(prompt_folder().value()));
}

TEST_F(TaskRuntimeTest, AssignmentFetchesTheTaskAndEmitsItsEvents) {
  // The task is placed on the board for instance-1 so that the detail fetch started by the frame
  // finds it.
  board->put_task("instance-1", command_task("t/9", "printf ok"));
  handle_task_assign_frame(state, {{"ch", "control"}, {"type", "task.assign"}, {"seq", 4},
                                   {"payload", {{"taskId", "t/9"}}}});
  auto assigned = recorder->wait_for(kTaskAssignedEvent);
  ASSERT_TRUE(assigned);
  // The event echoes the frame: ch becomes channel, and the absent ref appears as null.
  EXPECT_EQ(assigned->payload, (json::Json{{"taskId", "t/9"}, {"channel", "control"}, {"type", "task.assign"},
                                           {"seq", 4}, {"ref", nullptr}, {"payload", {{"taskId", "t/9"}}}}));
  ASSERT_TRUE(recorder->wait_for(kControlMessageEvent));
  auto detail = recorder->wait_for(kTaskAssignedDetailEvent);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->payload["task"]["id"], "t/9");
  // handle_task_assign_frame returns before the fetched task finishes, so the test waits for
  // finish_execution to be the last action.
  ASSERT_TRUE(wait_until([&] {
    const auto names = board->action_names("t/9");
    return !names.empty() && names.back() == "finish_execution";
  }));
  EXPECT_EQ(logged_output("t/9"), "ok");
  EXPECT_TRUE(relay_log_has("Received task.assign for t/9"));

  handle_task_assign_frame(state, {{"ch", "control"}, {"type", "task.assign"}, {"payload", json::Json::object()}});
  EXPECT_TRUE(relay_log_has("Ignored task.assign without taskId"));
  handle_task_assign_frame(state, {{"ch", "control"}, {"type", "task.assign"}, {"payload", {{"taskId", "nope"}}}});
  // The fetch for an unknown id fails in the background with the double's 404, so the log line is
  // awaited rather than checked at once.
  EXPECT_TRUE(wait_until([&] { return relay_log_has("Failed to fetch assigned task detail: Task detail request failed (404 Not Found)"); }));
}

}  // namespace
}  // namespace korvanel::tasks
