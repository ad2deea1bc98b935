#pragma once
// Tasks the cloud assigns to this workstation: a "task.assign" frame names
// a task; the workstation fetches it, claims it, runs it as a worker and
// reports its output and result through the cloud's task API, renewing a
// 90 s lease every 30 s while the worker runs.
//
// Each accepted task runs on a thread of its own (several may run, one per
// task id), with a lease-heartbeat thread beside it. Every request has the
// device client's 12 s / 8 s time-outs, so a stuck request cannot keep a
// task id in the active set, and with it refuse that task, for good.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::tasks {

inline constexpr std::int64_t kLeaseSeconds = 90;
inline constexpr std::size_t kOutputPreviewChars = 2000;
inline constexpr std::string_view kTaskAssignedEvent = "relay-task-assigned";
inline constexpr std::string_view kTaskAssignedDetailEvent = "relay-task-assigned-detail";
inline constexpr std::string_view kControlMessageEvent = "relay-control-message";

// The lease heartbeat's interval; tests shorten it.
struct TaskRuntimeTiming {
  std::chrono::milliseconds lease_heartbeat{30'000};
};
TaskRuntimeTiming task_runtime_timing();
void set_task_runtime_timing(TaskRuntimeTiming timing);

// One entry of the active task set.
struct WorkerTask {
  std::string id;
  std::uint64_t accepted_at_ms = 0;
};

// A whole "task.assign" frame from the relay's control channel.
void handle_task_assign_frame(const std::shared_ptr<app::AppState>& state, const json::Json& frame);

// The detail request, then acceptance; failures are logged and the
// assignment dropped.
void fetch_assigned_task_detail(const std::shared_ptr<app::AppState>& state, const std::string& instance_id,
                                const std::string& task_id);
Result<json::Json> request_task_detail(app::AppState& state, const std::string& instance_id,
                                       const std::string& task_id);

// Starts the run unless the task is active already. False when nothing
// was started.
bool accept_assigned_task(const std::shared_ptr<app::AppState>& state, const std::string& instance_id,
                          const json::Json& task);

// Runs the task, logs a failure, and takes the id out of the active set.
void run_worker_task_logged(const std::shared_ptr<app::AppState>& state, const std::string& instance_id,
                            const std::string& task_id, const json::Json& task);
Status run_worker_task(app::AppState& state, const std::string& instance_id, const json::Json& task);

// One PATCH of the task with `body`; the answer as JSON.
Result<json::Json> send_task_runtime_action(app::AppState& state, const std::string& instance_id,
                                            const std::string& task_id, const json::Json& body);

Result<std::string> relay_task_url(std::string_view instance_id, std::string_view task_id);

// Keeps the last 2000 characters.
void append_output_preview(std::string& preview, std::string_view text);

std::string worker_task_summary(const json::Json& task, std::string_view instance_id, std::optional<int> exit_code,
                                bool success, bool stderr_seen);

// The step and target of this workstation in a task ("steps" by
// "targetInstanceId", "targets" by "instanceId"; else the first).
std::optional<std::string> task_step_id(const json::Json& task, std::string_view instance_id);
std::optional<std::string> task_target_instance_id(const json::Json& task, std::string_view instance_id);

}  // namespace korvanel::tasks
