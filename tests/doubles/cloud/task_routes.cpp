/*
 * Serves the cloud's task API on the double's relay listener, plus two control routes, all sharing
 * one TaskBoard that install_task_routes creates and returns to the test. The device routes split
 * the path into instance and task ids and check the bearer and proof with check_device. They then
 * read a task from the board, or record a PATCHed action and answer the status the test scripted
 * with refuse_action when one is pending. The control routes put tasks, optionally push a
 * "task.assign" frame through the relay hub, and list the recorded actions. Every board method
 * locks the board's mutex, so routes and the test may call it from different threads.
 */
#include "doubles/cloud/task_routes.hpp"

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/relay_routes.hpp"

namespace korvanel::doubles {
namespace {

// Prefix of the task paths; task_path_ids cuts it off by its length.
constexpr std::string_view kInstances = "/api/instances/";

// One percent-encoded path segment as the id it names.
std::string decode_segment(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // When the two characters after a '%' decode as hex, their byte replaces all three ("a%2Fb"
    // gives "a/b"); otherwise, or when fewer than two characters follow, the '%' is copied as it
    // is.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const auto hex = hex_decode(segment.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

// "/api/instances/<id>/tasks/<tid>" → (id, tid), decoded.
std::pair<std::string, std::string> task_path_ids(const std::string& path) {
  // The route pattern gives the path the shape .../{id}/tasks/{tid}: for
  // "/api/instances/ws%201/tasks/t9", rest is "ws%201/tasks/t9", the instance is "ws 1", and the
  // task is "t9" once "tasks/" is skipped.
  const std::string rest = path.substr(kInstances.size());
  const auto slash = rest.find('/');
  const std::string instance = rest.substr(0, slash);
  const std::string tail = rest.substr(slash + 1);  // "tasks/<tid>"
  return {decode_segment(instance), decode_segment(tail.substr(tail.find('/') + 1))};
}

// The bearer of the instance named in the path, with a proof of its key.
std::optional<DoubleReply> check_device(CloudDouble& cloud, const std::string& instance_id, const ProofVerdict& proof) {
  // Checks run in this order and the first failure answers: no accepted proof gives 401; a token
  // that is unknown or issued for another instance gives 404, as if the instance did not exist; a
  // token expired at or before now gives 401; a key with no device or an inactive device gives
  // 401. No value means the request may go on.
  if (!proof.bearer || !proof.accepted) return refused(401, "invalid_proof", proof.reason);
  const auto token = cloud.token(*proof.bearer);
  if (!token || token->subject != instance_id) return refused(404, "unknown_instance");
  if (token->expires_at_ms <= now_ms()) return refused(401, "token_expired");
  const auto device = cloud.device(token->thumbprint);
  if (!device || !device->active) return refused(401, "key_not_active");
  return std::nullopt;
}

}  // namespace

void TaskBoard::put_task(const std::string& instance_id, json::Json task) {
  std::lock_guard lock(mutex_);
  // The key is the instance with the task's "id"; a task without one is stored under an empty id,
  // and putting the same id again replaces the earlier task.
  const std::string id = task.value("id", std::string());
  tasks_[{instance_id, id}] = std::move(task);
}

std::optional<json::Json> TaskBoard::task(const std::string& instance_id, const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find({instance_id, task_id});
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void TaskBoard::refuse_action(const std::string& action, int status, std::uint32_t count) {
  std::lock_guard lock(mutex_);
  // A new script for an action replaces any pending one, remaining count included; a count of 0
  // scripts nothing.
  refusals_[action] = {status, count};
}

std::optional<int> TaskBoard::take_refusal(const std::string& action) {
  std::lock_guard lock(mutex_);
  auto it = refusals_.find(action);
  // Each hit takes one off the count, so count 2 refuses two PATCHes and lets the third through;
  // the spent entry stays in the map at 0 and answers no refusal from then on.
  if (it == refusals_.end() || it->second.second == 0) return std::nullopt;
  --it->second.second;
  return it->second.first;
}

void TaskBoard::record(TaskAction action) {
  std::lock_guard lock(mutex_);
  actions_.push_back(std::move(action));
}

std::vector<TaskAction> TaskBoard::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

// Filters a copy taken under the lock by task id alone, across every instance; an action without
// an "action" member is named "?".
std::vector<std::string> TaskBoard::action_names(const std::string& task_id) const {
  std::vector<std::string> names;
  for (const auto& a : actions())
    if (a.task_id == task_id) names.push_back(a.body.value("action", std::string("?")));
  return names;
}

std::string task_assign_frame(const std::string& task_id) {
  return json::dump_compact(json::Json{{"ch", "control"}, {"type", "task.assign"}, {"payload", {{"taskId", task_id}}}});
}

std::shared_ptr<TaskBoard> install_task_routes(CloudDouble& cloud) {
  // The routes capture the shared pointer, so the board lives as long as the routes or the test's
  // copy.
  auto board = std::make_shared<TaskBoard>();
  cloud.add_route(Listener::Relay, "GET", "/api/instances/{}/tasks/{}",
                  [board](CloudDouble& c, const DoubleRequest& request, const ProofVerdict& proof) {
                    const auto [instance, task_id] = task_path_ids(request.path);
                    // Authentication comes before the lookup, so a request that fails it gets 401
                    // or 404 "unknown_instance" whether or not the task exists.
                    if (auto refusal = check_device(c, instance, proof)) return *refusal;
                    auto task = board->task(instance, task_id);
                    if (!task) return refused(404, "unknown_task");
                    return DoubleReply::json(200, *task);
                  });
  cloud.add_route(Listener::Relay, "PATCH", "/api/instances/{}/tasks/{}",
                  [board](CloudDouble& c, const DoubleRequest& request, const ProofVerdict& proof) {
                    const auto [instance, task_id] = task_path_ids(request.path);
                    if (auto refusal = check_device(c, instance, proof)) return *refusal;
                    // Duplicate keys make the body invalid, and the body must be an object with a
                    // string "action".
                    auto body = json::parse_json(request.body, json::Duplicates::Reject);
                    if (!body || !body->is_object() || !(*body)["action"].is_string())
                      return refused(400, "invalid_body");
                    // The scripted status is taken before recording, so a refused action is
                    // recorded too, with the status the double answered; without a pending refusal
                    // the answer is 200.
                    const int status = board->take_refusal((*body)["action"].get<std::string>()).value_or(200);
                    board->record({instance, task_id, *body, status});
                    if (status != 200) return refused(status, "refused_by_script");
                    return DoubleReply::json(200, {{"ok", true}});
                  });
  // Control: {"instanceId", "task", "assign": bool} puts a task and, when
  // asked, sends its "task.assign" to the instance's host socket.
  cloud.add_route(Listener::Control, "POST", "/control/tasks",
                  [board](CloudDouble& c, const DoubleRequest& request, const ProofVerdict&) {
                    auto body = json::parse_json(request.body, json::Duplicates::Reject);
                    if (!body || !body->is_object() || !(*body)["instanceId"].is_string() ||
                        !(*body)["task"].is_object())
                      return refused(400, "invalid_body");
                    const std::string instance = (*body)["instanceId"].get<std::string>();
                    board->put_task(instance, (*body)["task"]);
                    bool sent = false;
                    // The task stays on the board even when nothing is sent. "assigned" is false
                    // when "assign" is absent or false, or when the instance has no open host
                    // socket; a task without an "id" is assigned with an empty task id.
                    if (body->value("assign", false))
                      sent = c.relay().send_to_host(instance, task_assign_frame((*body)["task"].value("id", "")));
                    return DoubleReply::json(200, {{"assigned", sent}});
                  });
  cloud.add_route(Listener::Control, "GET", "/control/task-actions",
                  [board](CloudDouble&, const DoubleRequest&, const ProofVerdict&) {
                    // Lists every recorded action in the order the PATCHes arrived, refused ones
                    // included.
                    json::Json list = json::Json::array();
                    for (const auto& a : board->actions())
                      list.push_back({{"instanceId", a.instance_id}, {"taskId", a.task_id}, {"body", a.body},
                                      {"status", a.status}});
                    return DoubleReply::json(200, list);
                  });
  return board;
}

}  // namespace korvanel::doubles
