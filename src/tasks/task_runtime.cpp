/*
 * Runs worker tasks that the cloud relay assigns to this workstation. A task.assign frame is
 * announced as events, and on a detached thread its detail is fetched with a GET.
 * accept_assigned_task then records the task id in state->worker_tasks, which turns away
 * duplicates, and runs the task on another detached thread. A run claims and starts the execution,
 * starts the worker process and sends its output as log lines while a second thread sends lease
 * heartbeats. It then reports the step and the end of the execution, each as a PATCH to the same
 * task URL, and the id leaves worker_tasks when the run ends, whatever the outcome.
 */
#include "tasks/task_runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud_http.hpp"
#include "cloud/device_token.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/relay_log.hpp"
#include "config/config.hpp"
#include "tasks/worker_plan.hpp"
#include "tasks/worker_process.hpp"

namespace korvanel::tasks {
namespace {

// Filled by cloud_url with the instance id, then the task id.
constexpr std::string_view kTaskPath = "/api/instances/{}/tasks/{}";
// How often the run looks at its process between output blocks.
constexpr std::chrono::milliseconds kProcessPoll{50};

// Shared timing; each heartbeat loop reads the interval once as it starts.
Guarded<TaskRuntimeTiming> g_timing;

// Empty when the value is not an object, lacks the key or holds a non-string there.
std::string text_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json::Json member_or_null(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? *it : json::Json(nullptr);
}

json::Json optional_text(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// The element of `list` whose `match_key` names this workstation, else the
// first; its `value_key` when that is text.
std::optional<std::string> pick_for_instance(const json::Json& task, const char* list, const char* match_key,
                                             const char* value_key, std::string_view instance_id) {
  // Example: steps of {id a, targetInstanceId x} and {id b, targetInstanceId me} give b for
  // instance me, and a for any other instance, since the first element is the fallback.
  if (!task.is_object() || !task.contains(list) || !task[list].is_array() || task[list].empty()) return std::nullopt;
  const json::Json& items = task[list];
  const json::Json* chosen = &items.front();
  for (const auto& item : items) {
    if (item.is_object() && item.contains(match_key) && item[match_key].is_string() &&
        item[match_key].get<std::string>() == instance_id) {
      chosen = &item;
      break;
    }
  }
  // A chosen element whose value is missing or not text gives nullopt; no other element is tried.
  if (!chosen->is_object() || !chosen->contains(value_key) || !(*chosen)[value_key].is_string()) return std::nullopt;
  return (*chosen)[value_key].get<std::string>();
}

// Raised once; the heartbeat waits on it.
class StopSignal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // True when raised within `wait`.
  bool wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate makes a raise that came before the wait return true at once, and it ignores
    // spurious wake-ups.
    return changed_.wait_for(lock, wait, [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// step_id and target_instance_id are JSON, so they go out as null when the task names none; state
// is borrowed from the caller.
struct TaskContext {
  app::AppState& state;
  std::string instance_id;
  std::string task_id;
  json::Json step_id;
  json::Json target_instance_id;

  Result<json::Json> send(json::Json body) const {
    return send_task_runtime_action(state, instance_id, task_id, body);
  }
  // The result is discarded, so a failed log upload never stops a run.
  void append_log(const std::string& message, const char* stream) const {
    (void)send({{"action", "append_log"}, {"message", message}, {"stream", stream}, {"stepId", step_id},
                {"targetInstanceId", target_instance_id}});
  }
};

void worker_execution_heartbeat_loop(const TaskContext& context, StopSignal& stop) {
  const auto interval = task_runtime_timing().lease_heartbeat;
  // One heartbeat goes out at once, then one each interval until the stop is raised.
  do {
    if (stop.raised()) return;
    (void)context.send({{"action", "heartbeat_execution"}, {"leaseSeconds", kLeaseSeconds},
                        {"stepId", context.step_id}, {"targetInstanceId", context.target_instance_id}});
  } while (!stop.wait_for(interval));
}

Result<json::Json> send_cloud_json(app::AppState& state, std::string_view method, const std::string& url,
                                   std::optional<std::string> body, std::string_view what_failed,
                                   std::string_view what_invalid) {
  // Its result supplies the request headers.
  auto headers = cloud::send_device_authenticated_request(state, method, url);
  if (!headers) return std::unexpected(headers.error());
  cloud::CloudRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers = std::move(*headers);
  request.body = std::move(body);
  request.timeouts = cloud::kDeviceTokenTimeouts;
  auto answer = cloud::cloud_http_send(cloud::cloud_endpoints(), request);
  if (!answer) return fail(fmt::format("{}: {}", what_failed, answer.error()));
  // Example: a 404 answer fails with the what_failed text, the status text in brackets and the
  // response body.
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("{} ({}): {}", what_failed, cloud::http_status_text(answer->status), answer->body));
  auto parsed = json::parse_json(answer->body);
  if (!parsed) return fail(fmt::format("{}: {}", what_invalid, parsed.error()));
  return std::move(*parsed);
}

// Steps 4 to 10 of a run: the worker, its output and the final report.
Status execute(const TaskContext& context, const json::Json& task) {
  // The configuration is read anew for each run.
  auto plan = build_worker_execution_plan(task, config::load_config());
  if (!plan) return std::unexpected(plan.error());
  auto started = start_worker(*plan);
  if (!started) {
    // Prompt files are removed on every path once a plan exists, here because no worker started.
    delete_prompt_files(*plan);
    return std::unexpected(started.error());
  }
  std::unique_ptr<WorkerProcess> worker = std::move(*started);

  StopSignal stop;
  // The thread holds references to context and stop, so it must be joined before this function
  // returns; end_heartbeat does that on each path after this point.
  std::thread heartbeat([&context, &stop] { worker_execution_heartbeat_loop(context, stop); });
  const std::uint64_t started_at = now_ms();
  std::string preview;
  bool stderr_seen = false;
  auto handle = [&](OutputBlock block) {
    // Marked even for an empty stderr block; any other stream name is logged as stdout.
    if (block.stream == "stderr") stderr_seen = true;
    if (block.text.empty()) return;
    append_output_preview(preview, block.text);
    context.append_log(block.text, block.stream == "stderr" ? "stderr" : "stdout");
  };

  // Output is taken until both pipes have ended, so what the worker wrote
  // just before it exited is still reported.
  bool ended = false;
  auto end_heartbeat = [&] {
    // The flag makes the join happen once, although two places can call this.
    ended = true;
    stop.raise();
    heartbeat.join();
  };
  // Each pass waits up to kProcessPoll for output and stops the heartbeat as soon as the process
  // has exited, even while its pipes are still open.
  while (!worker->channel->drained()) {
    if (auto block = worker->channel->recv_for(kProcessPoll)) handle(std::move(*block));
    if (!ended && !worker->process->running()) end_heartbeat();
  }
  // Both pipes have ended; a worker that closed them early is still waited for.
  const ProcessResult result = worker->process->wait();
  // The heartbeat is stopped here if the loop never saw the process end; blocks queued before the
  // pipes ended are then still taken.
  if (!ended) end_heartbeat();
  while (auto block = worker->channel->try_recv()) handle(std::move(*block));
  worker.reset();
  delete_prompt_files(*plan);

  // A worker ended by a signal has no exit code and so never counts as success; its summary then
  // says exit code -1.
  const std::optional<int> exit_code = result.signal == 0 ? std::optional<int>(result.exit_code) : std::nullopt;
  const std::uint64_t ended_at = now_ms();
  // Capped at the largest 32-bit value, and 0 when the end time is not after the start.
  const std::uint64_t duration = std::min<std::uint64_t>(ended_at > started_at ? ended_at - started_at : 0, 4294967295u);
  const bool success = exit_code == 0;
  const std::string summary = worker_task_summary(task, context.instance_id, exit_code, success, stderr_seen);

  (void)context.send({{"action", "update_step"},
                      {"stepId", context.step_id},
                      {"targetInstanceId", context.target_instance_id},
                      {"status", success ? "success" : "failed"},
                      {"outputPreview", preview},
                      {"exitCode", exit_code ? json::Json(*exit_code) : json::Json(nullptr)},
                      {"durationMs", duration},
                      {"error", success ? json::Json(nullptr) : json::Json(summary)}});
  // Only a failed finish_execution fails the run, since the update_step result above is ignored;
  // run_worker_task then logs that error and sends a failed finish.
  auto finished = context.send({{"action", "finish_execution"},
                                {"status", success ? "completed" : "failed"},
                                {"title", success ? "Worker task completed" : "Worker task failed"},
                                {"summary", summary}});
  if (!finished) return std::unexpected(finished.error());
  return {};
}

}  // namespace

TaskRuntimeTiming task_runtime_timing() { return g_timing.get(); }

void set_task_runtime_timing(TaskRuntimeTiming timing) { g_timing.set(timing); }

Result<std::string> relay_task_url(std::string_view instance_id, std::string_view task_id) {
  return cloud::cloud_url(cloud::cloud_endpoints().relay_base, kTaskPath, {instance_id, task_id});
}

void append_output_preview(std::string& preview, std::string_view text) {
  preview.append(text);
  const std::size_t length = utf8_length(preview);
  // Keeps the last kOutputPreviewChars UTF-8 characters: with three over the limit, the prefix
  // that utf8_prefix gives for 3 is erased.
  if (length > kOutputPreviewChars) preview.erase(0, utf8_prefix(preview, length - kOutputPreviewChars).size());
}

std::string worker_task_summary(const json::Json& task, std::string_view instance_id, std::optional<int> exit_code,
                                bool success, bool stderr_seen) {
  std::string mode = text_member(task, "mode");
  // Example: mode build on instance w1 gives build task finished successfully on w1., or on a
  // failure without an exit code, build task failed on w1 with exit code -1.
  if (mode.empty()) mode = "task";
  if (success) return fmt::format("{} task finished successfully on {}.", mode, instance_id);
  std::string text = fmt::format("{} task failed on {} with exit code {}.", mode, instance_id, exit_code.value_or(-1));
  if (stderr_seen) text += " stderr output was emitted.";
  return text;
}

std::optional<std::string> task_step_id(const json::Json& task, std::string_view instance_id) {
  return pick_for_instance(task, "steps", "targetInstanceId", "id", instance_id);
}

std::optional<std::string> task_target_instance_id(const json::Json& task, std::string_view instance_id) {
  return pick_for_instance(task, "targets", "instanceId", "instanceId", instance_id);
}

Result<json::Json> send_task_runtime_action(app::AppState& state, const std::string& instance_id,
                                            const std::string& task_id, const json::Json& body) {
  auto url = relay_task_url(instance_id, task_id);
  if (!url) return std::unexpected(url.error());
  // The body is sent as compact JSON.
  return send_cloud_json(state, "PATCH", *url, json::dump_compact(body), "Task runtime request failed",
                         "Invalid task runtime payload");
}

Result<json::Json> request_task_detail(app::AppState& state, const std::string& instance_id,
                                       const std::string& task_id) {
  auto url = relay_task_url(instance_id, task_id);
  if (!url) return std::unexpected(url.error());
  return send_cloud_json(state, "GET", *url, std::nullopt, "Task detail request failed", "Invalid task detail payload");
}

Status run_worker_task(app::AppState& state, const std::string& instance_id, const json::Json& task) {
  const std::string task_id = text_member(task, "id");
  if (task_id.empty()) return fail("Task payload missing id");
  TaskContext context{state, instance_id, task_id, optional_text(task_step_id(task, instance_id)),
                      optional_text(task_target_instance_id(task, instance_id))};
  // Claim, then start: if either is refused, the run ends there without any finish message.
  auto claimed = context.send({{"action", "claim_execution"}, {"leaseSeconds", kLeaseSeconds}});
  if (!claimed) return std::unexpected(claimed.error());
  auto started = context.send({{"action", "start_execution"}, {"leaseSeconds", kLeaseSeconds},
                               {"stepId", context.step_id}, {"targetInstanceId", context.target_instance_id}});
  if (!started) return std::unexpected(started.error());
  auto executed = execute(context, task);
  if (executed) return {};
  // An error before or during the run goes to the log as stderr and closes the execution as
  // failed; the result of that finish is ignored.
  context.append_log(executed.error(), "stderr");
  (void)context.send({{"action", "finish_execution"},
                      {"status", "failed"},
                      {"title", "Worker task failed"},
                      {"summary", executed.error()}});
  return executed;
}

void run_worker_task_logged(const std::shared_ptr<app::AppState>& state, const std::string& instance_id,
                            const std::string& task_id, const json::Json& task) {
  auto ran = run_worker_task(*state, instance_id, task);
  if (!ran) cloud::relay_log(*state, fmt::format("Worker task execution failed for {}: {}", task_id, ran.error()));
  // Runs on every outcome, so the same task id can be accepted again later.
  state->worker_tasks.with([&](auto& tasks) { tasks.erase(task_id); });
}

bool accept_assigned_task(const std::shared_ptr<app::AppState>& state, const std::string& instance_id,
                          const json::Json& task) {
  const std::string task_id = text_member(task, "id");
  if (task_id.empty()) return false;
  bool inserted = false;
  state->worker_tasks.with([&](auto& tasks) {
    // emplace leaves an existing entry in place and reports false, which turns away a second copy
    // of a task already running.
    inserted = tasks.emplace(task_id, std::make_shared<WorkerTask>(WorkerTask{task_id, now_ms()})).second;
  });
  if (!inserted) {
    cloud::relay_log(*state, fmt::format("Task {} already active locally", task_id));
    return false;
  }
  // The run holds the state for as long as it lasts; workers are not tied
  // to the relay connection that brought them.
  std::thread([state, instance_id, task_id, task] { run_worker_task_logged(state, instance_id, task_id, task); })
      .detach();
  return true;
}

void fetch_assigned_task_detail(const std::shared_ptr<app::AppState>& state, const std::string& instance_id,
                                const std::string& task_id) {
  auto detail = request_task_detail(*state, instance_id, task_id);
  if (!detail) {
    cloud::relay_log(*state, "Failed to fetch assigned task detail: " + detail.error());
    return;
  }
  // The detail event is emitted before acceptance, so it appears even for a task turned away as a
  // duplicate.
  state->emit(kTaskAssignedDetailEvent, json::dump_compact(json::Json{{"taskId", task_id}, {"task", *detail}}));
  (void)accept_assigned_task(state, instance_id, *detail);
}

void handle_task_assign_frame(const std::shared_ptr<app::AppState>& state, const json::Json& frame) {
  // Null when the frame has no payload, which then yields an empty task id.
  const json::Json payload = member_or_null(frame, "payload");
  const std::string task_id = text_member(payload, "taskId");
  if (task_id.empty()) {
    cloud::relay_log(*state, "Ignored task.assign without taskId");
    return;
  }
  cloud::relay_log(*state, fmt::format("Received task.assign for {}", task_id));
  const std::string event = json::dump_compact(json::Json{{"taskId", task_id},
                                                          {"channel", member_or_null(frame, "ch")},
                                                          {"type", member_or_null(frame, "type")},
                                                          {"seq", member_or_null(frame, "seq")},
                                                          {"ref", member_or_null(frame, "ref")},
                                                          {"payload", payload}});
  state->emit(kTaskAssignedEvent, event);
  // The same event text is emitted under both names.
  state->emit(kControlMessageEvent, event);
  // The relay connection does not wait for the detail request.
  std::thread([state, task_id] {
    // The cloud instance id is read from the configuration when the thread runs, not when the
    // frame arrived.
    const auto instance_id = config::load_config().cloud_instance_id;
    if (!instance_id || instance_id->empty()) {
      cloud::relay_log(*state, "Failed to fetch assigned task detail: Not linked to the cloud");
      return;
    }
    fetch_assigned_task_detail(state, *instance_id, task_id);
  }).detach();
}

}  // namespace korvanel::tasks
