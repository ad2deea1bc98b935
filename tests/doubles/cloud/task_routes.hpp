#pragma once
// The cloud's task API in the double: GET /api/instances/{id}/tasks/{tid}
// answers the task a test put on the board, PATCH records each runtime
// action in the order it came; a test scripts refusals per action. The
// control listener puts tasks (and sends "task.assign" to the host on
// request) and lists the actions, for runs of the real program.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace korvanel::doubles {

class CloudDouble;

struct TaskAction {
  std::string instance_id;
  std::string task_id;
  json::Json body;
  int status = 200;  // what the double answered
};

class TaskBoard {
 public:
  void put_task(const std::string& instance_id, json::Json task);
  std::optional<json::Json> task(const std::string& instance_id, const std::string& task_id) const;
  // The next `count` PATCHes whose "action" is `action` are answered `status`.
  void refuse_action(const std::string& action, int status, std::uint32_t count = 1);
  std::optional<int> take_refusal(const std::string& action);
  void record(TaskAction action);
  std::vector<TaskAction> actions() const;
  // The "action" members in order, for one task.
  std::vector<std::string> action_names(const std::string& task_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, json::Json> tasks_;
  std::map<std::string, std::pair<int, std::uint32_t>> refusals_;
  std::vector<TaskAction> actions_;
};

// Installs the routes on `cloud` and answers the board they share.
std::shared_ptr<TaskBoard> install_task_routes(CloudDouble& cloud);

// The frame the relay service sends a host when a task is assigned.
std::string task_assign_frame(const std::string& task_id);

}  // namespace korvanel::doubles
