#pragma once
// The request and response files that carry one privileged action between
// the process that asks and the process that executes it (the service
// host's broker or the consent-prompt runner), and the checks both
// executors make before they run anything.
//
// Every account on the machine can drop files into the exchange folders, so
// nothing in a request or response is trusted by its name: a file is opened
// once without following links, and its owner and content are judged on
// that descriptor. A request names one of the five catalogue actions, may
// name no service binary but the install path, and is stale after the
// caller's wait is over. Files appear whole (a temporary name, then a
// rename that never replaces) under names nobody else holds.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/service_control.hpp"

namespace korvanel::endpoint {

// How long a caller waits for its response, and how often it looks. A
// request older than the wait is stale: its caller has given up on it.
struct PrivilegedTimings {
  std::chrono::milliseconds response_wait{15000};
  std::chrono::milliseconds poll_interval{250};
};
PrivilegedTimings privileged_timings();
// Replaces the timings while it lives (tests only).
class ScopedPrivilegedTimings {
 public:
  explicit ScopedPrivilegedTimings(PrivilegedTimings timings);
  ~ScopedPrivilegedTimings();
  ScopedPrivilegedTimings(const ScopedPrivilegedTimings&) = delete;
  ScopedPrivilegedTimings& operator=(const ScopedPrivilegedTimings&) = delete;

 private:
  PrivilegedTimings previous_;
};

// The action fields a request carries.
struct PrivilegedActionFields {
  std::string action_key;
  EndpointServiceInputs inputs;
  std::optional<bool> force;
};

// "{ms}-{pid}-{key}", the key with every character outside ASCII letters
// and digits as "_". The milliseconds never repeat within this process, so
// two requests of one process never share an id.
std::string new_privileged_request_id(std::string_view action_key);

// The PrivilegedRunnerRequest object.
json::Json build_broker_request(std::string_view request_id, const PrivilegedActionFields& fields,
                                const std::filesystem::path& response_path);
// Sets `executionPath` on an object; any other value comes back unchanged.
json::Json set_execution_path(json::Json value, std::string_view path);

// "executed" when the receipted value's `result` has `ok` true, else
// "failed": the state a promotion status records.
std::string executed_or_failed(const json::Json& receipted);

// Writes `content` as a new file `path` (which must not exist yet): a
// temporary file made exclusively, then renamed without replacing.
Status publish_new_file(const std::filesystem::path& path, std::string_view content);

// A file read through one descriptor opened without following a link: a
// regular file, with its owner.
struct OwnedFile {
  uid_t owner = 0;
  std::string text;
};
Result<OwnedFile> read_owned_file(const std::filesystem::path& path);

// Whether `path` is a plain name directly inside `dir`.
bool is_plain_entry_of(const std::filesystem::path& path, const std::filesystem::path& dir);

// What an executor takes from a request: the fields, and the response path
// as written (checked separately).
struct ExecutorRequest {
  PrivilegedActionFields fields;
  std::optional<std::string> response_path;
  std::optional<std::uint64_t> requested_at;
};
ExecutorRequest read_executor_request(const json::Json& request);

// A request without its time, older than the response wait or from further
// ahead than that: its caller is no longer waiting for it.
bool executor_request_expired(const ExecutorRequest& request);
// Why an executor refuses a request, or none: a service binary other than
// the install path. Keys outside the catalogue are refused by the action
// dispatch itself.
std::optional<std::string> refuse_executor_request(const ExecutorRequest& request);

// Writes the receipted result as the response: only to a plain name inside
// the receipts folder, created anew. False when nothing was written.
bool write_executor_response(const std::optional<std::string>& response_path, const json::Json& receipted);

}  // namespace korvanel::endpoint
