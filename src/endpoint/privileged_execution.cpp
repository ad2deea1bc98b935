/*
 * Runs a privileged service action by one of three routes, chosen in
 * execute_privileged_service_action. It runs the action directly when this process is elevated or
 * is the service host. It goes through the service host's queue folder when that host is running.
 * Otherwise it goes through pkexec, which starts this executable as the privileged runner. The
 * queue and consent routes publish a request file under a fresh id and poll for a response file in
 * the receipts folder until a deadline; every route tags its result with an executionPath.
 */
#include "endpoint/privileged_execution.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/bundle.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_control.hpp"
#include "endpoint/service_host_status.hpp"

namespace korvanel::endpoint {

namespace fs = std::filesystem;

namespace {

// polkit's pkexec asks for authorization, then runs the rest of argv as root.
constexpr const char* kConsentPrompt = "pkexec";

bool is_install(const PrivilegedActionFields& fields) { return fields.action_key == kActionInstallService; }

// Only the install-service action records promotion status. The write's result is discarded, so
// bookkeeping never changes the action's outcome.
void promotion(const PrivilegedActionFields& fields, std::string_view phase, std::string_view state,
               std::string_view execution_path, const json::Json& payload, const std::optional<fs::path>& request,
               const std::optional<fs::path>& response) {
  if (!is_install(fields)) return;
  (void)write_promotion_status(phase, state, std::string(execution_path), payload, request, response);
}

// The pending payload is the request id plus the promotion context for the executable, or null
// when none can be built.
json::Json pending_payload(const PrivilegedActionFields& fields, std::string_view request_id) {
  auto context = service_action_promotion(fields.inputs.executable_path);
  return json::Json{{"ok", true}, {"requestId", std::string(request_id)},
                    {"result", context ? *context : json::Json(nullptr)}};
}

// A failed read, a non-object status, or a missing or non-boolean "running" all count as not
// running, which sends the caller to the consent route.
bool service_host_running() {
  auto status = get_service_host_runtime_status();
  if (!status || !status->is_object()) return false;
  const auto it = status->find("running");
  return it != status->end() && it->is_boolean() && it->get<bool>();
}

// An empty response means nothing usable arrived before the deadline.
struct Answer {
  std::optional<json::Json> response;
  // Why the last file seen could not be used (for the consent path's text).
  std::string last_error = "Timed out waiting for elevated runner response";
};

// Waits for the response until the deadline. Only a regular file of root
// or of this account counts, and one that does not parse yet is looked at
// again: anyone could plant a file under a name that is easy to guess.
Answer await_response(const fs::path& response_path, std::uint64_t deadline) {
  // The file is read at least once even when the deadline has already passed, because the deadline
  // check follows the read.
  const auto poll = privileged_timings().poll_interval;
  const uid_t self = ::geteuid();
  Answer answer;
  for (;;) {
    if (auto file = read_owned_file(response_path); file && (file->owner == 0 || file->owner == self)) {
      // Valid JSON that is not an object is skipped without touching last_error; a parse error is
      // kept for the time-out message.
      if (auto parsed = json::parse_json(file->text); parsed && parsed->is_object()) {
        answer.response = std::move(*parsed);
        return answer;
      } else if (!parsed) {
        answer.last_error = parsed.error();
      }
    }
    if (now_ms() >= deadline) return answer;
    std::this_thread::sleep_for(poll);
  }
}

std::uint64_t deadline_from_now() {
  return now_ms() + static_cast<std::uint64_t>(privileged_timings().response_wait.count());
}

struct RequestFiles {
  std::string id;
  fs::path request;
  fs::path response;
};

// Each try takes a fresh id, so the response name "<id><suffix>" in the receipts folder always
// pairs with its request. After four failed publishes (attempts 0 to 3), the last write error is
// returned.
Result<RequestFiles> publish_request(const PrivilegedActionFields& fields, const fs::path& request_dir,
                                     std::string_view response_suffix) {
  auto receipts = privileged_broker_receipts_dir();
  if (!receipts) return fail(receipts.error());
  // A name already taken (another process of the same pid namespace in the
  // same millisecond) gets the next id.
  for (int attempt = 0;; ++attempt) {
    RequestFiles files;
    files.id = new_privileged_request_id(fields.action_key);
    files.request = request_dir / fmt::format("{}.json", files.id);
    files.response = *receipts / fmt::format("{}{}", files.id, response_suffix);
    const json::Json request = build_broker_request(files.id, fields, files.response);
    auto written = publish_new_file(files.request, json::dump_pretty(request));
    if (written) return files;
    if (attempt >= 3) return fail(written.error());
  }
}

// Runs the action in this process. `extra` goes to the receipt writer, and `service_host` picks
// the executionPath label.
Result<json::Json> execute_direct(const PrivilegedActionFields& fields, const std::optional<json::Json>& extra,
                                  bool service_host) {
  auto result = execute_broker_service_action(fields.action_key, fields.inputs);
  if (!result) {
    // The failure is on record like any other outcome; the caller still
    // gets the error itself.
    (void)write_action_receipt(fields.action_key,
                               json::Json{{"ok", false}, {"errorCode", "direct_execution_failed"},
                                          {"message", result.error()}});
    // Direct-route failures come back as a failed Result, unlike the queue and consent routes,
    // which return receipts with ok false.
    return fail(result.error());
  }
  // The state recorded for promotion is derived from the receipted result.
  json::Json receipted = write_privileged_action_receipt(fields.action_key, std::move(*result), extra);
  receipted = set_execution_path(std::move(receipted), service_host ? "service_host_direct" : "local_elevated_direct");
  promotion(fields, "direct_execution_completed", executed_or_failed(receipted),
            receipted.value("executionPath", std::string()), receipted, std::nullopt, std::nullopt);
  return receipted;
}

// Publishes into the service host's queue and waits for the host to write the response.
Result<json::Json> execute_through_queue(const PrivilegedActionFields& fields) {
  auto queue = privileged_broker_queue_dir();
  if (!queue) return fail(queue.error());
  auto files = publish_request(fields, *queue, "-response.json");
  if (!files) return fail(files.error());
  promotion(fields, "queued_for_service_host", "pending", "service_host_queue_pending",
            pending_payload(fields, files->id), files->request, files->response);

  Answer answer = await_response(files->response, deadline_from_now());
  // Answered or not, the request is withdrawn: a late run would surprise
  // a caller that has reported the time-out.
  ::unlink(files->request.c_str());
  // The host's own answer decides the promotion state and is returned as it is, labelled
  // service_host_queue.
  if (answer.response) {
    promotion(fields, "service_host_response", executed_or_failed(*answer.response), "service_host_queue",
              *answer.response, files->request, files->response);
    return set_execution_path(std::move(*answer.response), "service_host_queue");
  }
  // On time-out, a broker_timeout receipt is written and returned as a successful Result carrying
  // ok false, so callers must read "ok".
  json::Json timeout{
      {"ok", false},
      {"errorCode", "broker_timeout"},
      {"message", fmt::format("Timed out waiting for privileged service broker to execute '{}'.", fields.action_key)},
      {"recommendedPath", "privileged_service_broker"}};
  json::Json receipted = write_action_receipt(fields.action_key, std::move(timeout));
  promotion(fields, "service_host_timeout", "failed", "service_host_queue", receipted, files->request,
            files->response);
  return set_execution_path(std::move(receipted), "service_host_queue");
}

// The service name falls back to kDefaultServiceName when the inputs name none. The stepUp fields
// and optional context go into the elevation-required result before it is receipted.
json::Json consent_failure(const PrivilegedActionFields& fields, std::string_view outcome, std::string_view message) {
  json::Json extra{{"stepUpMethod", "uac_runner"}, {"stepUpOutcome", std::string(outcome)}, {"uacFallback", true}};
  if (auto context = service_action_promotion(fields.inputs.executable_path)) extra["context"] = *context;
  const std::string name = fields.inputs.service_name.value_or(std::string(kDefaultServiceName));
  json::Json result = elevation_required_result(endpoint_action_verb(fields.action_key), name, message, extra);
  return write_action_receipt(fields.action_key, std::move(result));
}

// Consent route: publish the request, start pkexec on this executable in runner mode, wait, then
// end the launcher.
Result<json::Json> execute_through_consent(const PrivilegedActionFields& fields) {
  auto requests = privileged_runner_requests_dir();
  if (!requests) return fail(requests.error());
  auto files = publish_request(fields, *requests, "-uac-response.json");
  if (!files) return fail(files.error());
  promotion(fields, "step_up_requested", "pending", "uac_step_up_pending", pending_payload(fields, files->id),
            files->request, files->response);
  auto exe = current_exe_string();
  // Each early exit after publishing unlinks the request, so no request lingers without a waiter.
  if (!exe) {
    ::unlink(files->request.c_str());
    return fail(exe.error());
  }
  // The verb names the action in the failure messages below.
  const std::string verb(endpoint_action_verb(fields.action_key));

  ProcessOptions options;
  // argv is pkexec, this executable, --privileged-action-runner and the request path. Output is
  // discarded, so only the response file carries the outcome.
  options.argv = {kConsentPrompt, *exe, std::string(kPrivilegedRunnerArg), files->request.string()};
  options.stdout_mode = OutputMode::Discard;
  options.stderr_mode = OutputMode::Discard;
  auto launcher = start_process(options);
  // A launcher that cannot start becomes a receipted elevation-required result, not a failed
  // Result.
  if (!launcher) {
    ::unlink(files->request.c_str());
    json::Json receipted = consent_failure(
        fields, "failed", fmt::format("Local UAC step-up launcher for '{}' failed to start. {}", verb, launcher.error()));
    promotion(fields, "step_up_launcher_failed", "failed", "uac_step_up_failed", receipted, files->request,
              files->response);
    return set_execution_path(std::move(receipted), "uac_step_up_failed");
  }

  // Waits up to the response deadline, even when the launcher has already exited.
  Answer answer = await_response(files->response, deadline_from_now());
  // The prompt and whatever it started end with the call.
  if ((*launcher)->running()) (*launcher)->kill();
  (*launcher)->wait();
  ::unlink(files->request.c_str());
  // No usable response: the message appends last_error, either the default time-out text or the
  // last parse error.
  if (!answer.response) {
    json::Json receipted = consent_failure(
        fields, "timed_out",
        fmt::format("Local UAC step-up for '{}' did not complete within the broker timeout. {}", verb,
                    answer.last_error));
    promotion(fields, "step_up_timed_out", "failed", "uac_step_up_failed", receipted, files->request,
              files->response);
    return set_execution_path(std::move(receipted), "uac_step_up_failed");
  }
  // The promotion state and the label below both come from executed_or_failed.
  promotion(fields, "step_up_completed", executed_or_failed(*answer.response), "uac_elevated_runner",
            *answer.response, files->request, files->response);
  // "executed" gives uac_step_up; any other state gives uac_step_up_failed.
  const std::string path = executed_or_failed(*answer.response) == "executed" ? "uac_step_up" : "uac_step_up_failed";
  return set_execution_path(std::move(*answer.response), path);
}

}  // namespace

// Route order: elevated or the service-host role runs directly (labelled service_host_direct only
// for that role); else a running service host takes the queue; else consent. E.g. a non-elevated
// interactive app with the service host down goes through pkexec.
Result<json::Json> execute_privileged_service_action(const PrivilegedActionFields& fields,
                                                     const std::optional<json::Json>& extra) {
  const std::string role = current_runtime_role();
  const bool elevated = is_process_elevated();
  if (elevated || role == kRoleServiceHost) return execute_direct(fields, extra, role == kRoleServiceHost);
  if (service_host_running()) return execute_through_queue(fields);
  return execute_through_consent(fields);
}

}  // namespace korvanel::endpoint
