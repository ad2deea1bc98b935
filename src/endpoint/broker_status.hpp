#pragma once
// The records of the runtime folder that describe privileged execution:
// one receipt per recorded outcome in privileged-broker-receipts, the broker
// status (which execution path this process has, how many requests wait,
// how many receipts exist) and the promotion status of an install in
// flight. Receipts get a name of their own (never another writer's file)
// and appear whole; the two status files are replaced whole by a rename.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

// The content of one receipt file.
struct PrivilegedReceipt {
  static constexpr std::string_view kRecordName = "PrivilegedReceipt";
  bool ok = true;
  std::uint64_t recorded_at = 0;
  std::uint32_t pid = 0;
  std::string action_key;
  std::string trust_class = "privileged";
  json::Json action_definition;
  std::string runtime_role;
  bool current_process_elevated = false;
  json::Json broker_status;
  json::Json result;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("recordedAt", recorded_at);
    v.required("pid", pid);
    v.required("actionKey", action_key);
    v.required("trustClass", trust_class);
    v.required("actionDefinition", action_definition);
    v.required("runtimeRole", runtime_role);
    v.required("currentProcessElevated", current_process_elevated);
    v.required("brokerStatus", broker_status);
    v.required("result", result);
  }
};

// What the receipt writer hands back to the execution paths.
struct PrivilegedRunnerResponse {
  static constexpr std::string_view kRecordName = "PrivilegedRunnerResponse";
  bool ok = true;
  std::string action_key;
  std::string trust_class = "privileged";
  json::Json action_definition;
  json::Json broker_status;
  std::optional<std::string> receipt_file;
  json::Json result;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("actionKey", action_key);
    v.required("trustClass", trust_class);
    v.required("actionDefinition", action_definition);
    v.required("brokerStatus", broker_status);
    v.optional("receiptFile", receipt_file);
    v.required("result", result);
  }
};

struct PrivilegedBrokerStatus {
  static constexpr std::string_view kRecordName = "PrivilegedBrokerStatus";
  bool ok = true;
  std::string broker_kind;
  bool broker_ready = false;
  bool execution_capable = false;
  bool structured_actions_available = true;
  bool current_process_elevated = false;
  std::string runtime_role;
  std::string recommended_path = "privileged_service_broker";
  bool local_step_up_available = false;
  std::string local_step_up_method = "uac_runner";
  std::optional<std::string> status_file;
  std::optional<std::string> queue_dir;
  std::optional<std::string> receipts_dir;
  std::uint64_t queue_depth = 0;
  std::uint64_t receipt_count = 0;
  std::optional<std::string> latest_receipt_file;
  std::optional<std::uint64_t> latest_receipt_at;
  std::vector<std::string> supported_actions;
  json::Json action_definitions;
  json::Json service_host_runtime;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("brokerKind", broker_kind);
    v.required("brokerReady", broker_ready);
    v.required("executionCapable", execution_capable);
    v.required("structuredActionsAvailable", structured_actions_available);
    v.required("currentProcessElevated", current_process_elevated);
    v.required("runtimeRole", runtime_role);
    v.required("recommendedPath", recommended_path);
    v.required("localStepUpAvailable", local_step_up_available);
    v.required("localStepUpMethod", local_step_up_method);
    v.optional("statusFile", status_file);
    v.optional("queueDir", queue_dir);
    v.optional("receiptsDir", receipts_dir);
    v.required("queueDepth", queue_depth);
    v.required("receiptCount", receipt_count);
    v.optional("latestReceiptFile", latest_receipt_file);
    v.optional("latestReceiptAt", latest_receipt_at);
    v.required("supportedActions", supported_actions);
    v.required("actionDefinitions", action_definitions);
    v.required("serviceHostRuntime", service_host_runtime);
  }
};

struct EndpointAgentPromotionStatus {
  static constexpr std::string_view kRecordName = "EndpointAgentPromotionStatus";
  bool ok = true;
  std::uint64_t updated_at = 0;
  std::string phase;
  std::string state;
  std::string action_key = "endpoint.install_service";
  std::string runtime_role;
  bool current_process_elevated = false;
  std::optional<std::string> execution_path;
  std::string status_file;
  std::optional<std::string> request_path;
  std::optional<std::string> response_path;
  json::Json receipt_file;
  json::Json summary;
  json::Json payload;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("updatedAt", updated_at);
    v.required("phase", phase);
    v.required("state", state);
    v.required("actionKey", action_key);
    v.required("runtimeRole", runtime_role);
    v.required("currentProcessElevated", current_process_elevated);
    v.optional("executionPath", execution_path);
    v.required("statusFile", status_file);
    v.optional("requestPath", request_path);
    v.optional("responsePath", response_path);
    v.required("receiptFile", receipt_file);
    v.required("summary", summary);
    v.required("payload", payload);
  }
};

// Merges `extra`'s members into an object `result`, records the receipt
// and answers the PrivilegedRunnerResponse (generic JSON, keys sorted).
// Never fails: a receipt that cannot be written leaves `receiptFile` null.
json::Json write_privileged_action_receipt(std::string_view action_key, json::Json result,
                                           const std::optional<json::Json>& extra);
json::Json write_action_receipt(std::string_view action_key, json::Json result);

// The PrivilegedBrokerStatus of this process. Never fails.
json::Json get_privileged_execution_status();
// The same for the given role, elevation and service host runtime status.
json::Json privileged_broker_status(std::string_view role, bool elevated, const json::Json& service_host_runtime);
// Writes privileged-broker-status.json and answers what it wrote.
Result<json::Json> write_privileged_broker_status(std::string_view role, bool elevated,
                                                  const json::Json& service_host_runtime);

// Writes endpoint-agent-promotion-status.json and answers what it wrote.
Result<json::Json> write_promotion_status(std::string_view phase, std::string_view state,
                                          const std::optional<std::string>& execution_path, const json::Json& payload,
                                          const std::optional<std::filesystem::path>& request_path,
                                          const std::optional<std::filesystem::path>& response_path);

// The extension is "json" in any ASCII letter case.
bool has_json_extension(const std::filesystem::path& path);
// Entries of `dir` with a JSON extension, in directory order; none when the
// folder cannot be read.
std::vector<std::filesystem::path> scan_json_records(const std::filesystem::path& dir);

}  // namespace korvanel::endpoint
