/*
 * Builds and writes the privileged execution records. write_privileged_action_receipt merges the
 * extra members into the result and takes a broker status snapshot. It then writes the receipt
 * under a unique name by hard-linking a finished temporary file, and answers a response that names
 * that file. privileged_broker_status derives the broker kind and readiness from the role, the
 * elevation and the service host runtime, and counts waiting requests and receipts by their .json
 * names. write_promotion_status summarises the payload and replaces the promotion status file.
 */
#include "endpoint/broker_status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/status_file.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

// Writers that meet within one millisecond (same process, same key) take
// the next free suffix; this many tries before giving up.
constexpr int kMaxReceiptNameTries = 1000;

// Only ASCII letters and digits are kept, and every other byte becomes '_'. Example: ms
// 1700000000000, pid 42 and key "endpoint.install_service" give
// "1700000000000-42-endpoint_install_service".
std::string receipt_stem(std::uint64_t ms, std::uint32_t pid, std::string_view action_key) {
  std::string key;
  key.reserve(action_key.size());
  for (const char c : action_key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    key += alnum ? c : '_';
  }
  return fmt::format("{}-{}-{}", ms, pid, key);
}

// The content is complete under a private temporary name first; the link
// then gives it its receipt name only when that name is still free, so a
// receipt is never overwritten and never seen half written.
Result<fs::path> write_receipt_file(const fs::path& dir, const std::string& stem, const std::string& content) {
  // The temporary name ends in .tmp, not .json, so scan_json_records never counts a half-written
  // receipt.
  const fs::path temp = dir / fmt::format(".receipt-{}.tmp", random_hex(8));
  if (auto written = write_file_atomic(temp, content); !written) return fail(written.error());
  for (int n = 1; n <= kMaxReceiptNameTries; ++n) {
    // Tries "<stem>.json" first, then "<stem>-2.json" and onward, up to "<stem>-1000.json".
    const fs::path target = dir / (n == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, n));
    // Unlike rename, link fails with EEXIST when the target exists, so a receipt that is already
    // there is never replaced.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return target;
    }
    // Any error other than a taken name stops the search and removes the temporary file.
    if (errno != EEXIST) {
      const int err = errno;
      ::unlink(temp.c_str());
      return fail(fmt::format("Failed to write {}: {}", target.string(), std::strerror(err)));
    }
  }
  ::unlink(temp.c_str());
  return fail(fmt::format("Failed to find a free receipt name for {}", stem));
}

std::optional<std::string> path_text(const Result<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// A member that is there and not null, else null.
json::Json member_or_null(const json::Json& object, std::string_view key) {
  // A non-object, a missing key and a member that is explicitly null all give null, so
  // first_present falls back on every one of them.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json::Json(nullptr) : *it;
}

json::Json first_present(const json::Json& a, const json::Json& b, std::string_view key) {
  json::Json value = member_or_null(a, key);
  return value.is_null() ? member_or_null(b, key) : value;
}

json::Json promotion_summary(const json::Json& payload) {
  // When the payload has a "result" member, as a runner response does, the summary reads that
  // member. Otherwise it reads the payload itself.
  const bool has_result = payload.is_object() && payload.contains("result");
  const json::Json& m = has_result ? payload.at("result") : payload;
  const json::Json ctx = member_or_null(m, "context");
  return json::Json{
      {"errorCode", member_or_null(m, "errorCode")}, {"message", member_or_null(m, "message")},
      {"binPath", first_present(m, ctx, "binPath")}, {"serviceName", member_or_null(m, "name")},
      {"serviceState", member_or_null(m, "state")},  {"promotion", first_present(m, ctx, "promotion")},
  };
}

}  // namespace

bool has_json_extension(const fs::path& path) { return lower_ascii(path.extension().string()) == ".json"; }

std::vector<fs::path> scan_json_records(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path())) out.push_back(it->path());
  }
  return out;
}

json::Json privileged_broker_status(std::string_view role, bool elevated, const json::Json& service_host_runtime) {
  // Only a boolean true counts as running; a missing member or a member of another type counts as
  // not running.
  const bool running = service_host_runtime.is_object() && service_host_runtime.contains("running") &&
                       service_host_runtime.at("running").is_boolean() && service_host_runtime.at("running").get<bool>();
  const bool service_host_role = role == kRoleServiceHost;

  PrivilegedBrokerStatus status;
  // First match wins: a running service host or the service host role, then elevation, then the
  // stub.
  status.broker_kind = running || service_host_role ? "service_host_structured_broker"
                       : elevated                   ? "local_elevated_console"
                                                    : "local_structured_stub";
  // For example, an unelevated workbench with no running service host is neither ready nor
  // capable.
  status.broker_ready = elevated || running || service_host_role;
  status.execution_capable = status.broker_ready;
  status.current_process_elevated = elevated;
  status.runtime_role = std::string(role);
  // Step-up is offered in every role except the service host.
  status.local_step_up_available = !service_host_role;
  status.status_file = path_text(privileged_broker_status_path());
  const auto queue = privileged_broker_queue_dir();
  const auto receipts = privileged_broker_receipts_dir();
  status.queue_dir = path_text(queue);
  status.receipts_dir = path_text(receipts);
  // Only names are counted: a request the broker has claimed (renamed to
  // .processing) no longer waits.
  if (queue) status.queue_depth = scan_json_records(*queue).size();
  if (receipts) {
    const auto records = scan_json_records(*receipts);
    status.receipt_count = records.size();
    for (const auto& record : records) {
      struct stat st {};
      // The entry itself: a link laid in the folder says nothing of a receipt.
      if (::lstat(record.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
      // Milliseconds since the epoch: tv_sec 1700000000 with tv_nsec 250000000 gives
      // 1700000000250.
      const std::uint64_t at =
          static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
      // The comparison is strict, so among receipts with equal times the first one in directory
      // order is kept.
      if (!status.latest_receipt_at || at > *status.latest_receipt_at) {
        status.latest_receipt_at = at;
        status.latest_receipt_file = record.string();
      }
    }
  }
  status.action_definitions = json::Json::array();
  // Adds one supported name and one definition per key, in the order of kPrivilegedActionKeys.
  for (const auto key : kPrivilegedActionKeys) {
    status.supported_actions.emplace_back(key);
    status.action_definitions.push_back(endpoint_action_definition(key));
  }
  status.service_host_runtime = service_host_runtime;
  return json::to_generic(json::write_record(status));
}

json::Json get_privileged_execution_status() {
  auto runtime = get_service_host_runtime_status();
  // When the service host status cannot be read, it is shown as not present and not running, so
  // the broker kind then depends on role and elevation alone.
  const json::Json runtime_view =
      runtime ? std::move(*runtime)
              : json::Json{{"ok", false}, {"present", false}, {"running", false}, {"mode", "service_host"}};
  return privileged_broker_status(current_runtime_role(), is_process_elevated(), runtime_view);
}

Result<json::Json> write_privileged_broker_status(std::string_view role, bool elevated,
                                                  const json::Json& service_host_runtime) {
  auto path = privileged_broker_status_path();
  if (!path) return fail(path.error());
  json::Json status = privileged_broker_status(role, elevated, service_host_runtime);
  // When the write fails, the caller gets the error and not the status.
  if (auto written = write_status_file(*path, status); !written) return fail(written.error());
  return status;
}

json::Json write_privileged_action_receipt(std::string_view action_key, json::Json result,
                                           const std::optional<json::Json>& extra) {
  // Merges only when both are objects. Members of extra overwrite members of the same name in
  // result.
  if (result.is_object() && extra && extra->is_object()) {
    for (auto it = extra->begin(); it != extra->end(); ++it) result[it.key()] = it.value();
  }
  // The snapshot is taken before this receipt is written, so its receiptCount does not include
  // this receipt.
  const json::Json broker_status = get_privileged_execution_status();

  PrivilegedReceipt receipt;
  receipt.recorded_at = now_ms();
  receipt.pid = static_cast<std::uint32_t>(::getpid());
  receipt.action_key = std::string(action_key);
  receipt.action_definition = endpoint_action_definition(action_key);
  receipt.runtime_role = current_runtime_role();
  receipt.current_process_elevated = is_process_elevated();
  receipt.broker_status = broker_status;
  receipt.result = result;

  std::optional<std::string> receipt_file;
  // When the folder cannot be resolved or the write fails, receipt_file stays empty and the
  // response is still returned.
  if (auto dir = privileged_broker_receipts_dir()) {
    const std::string content = json::dump_pretty(json::to_generic(json::write_record(receipt)));
    if (auto written = write_receipt_file(*dir, receipt_stem(receipt.recorded_at, receipt.pid, action_key), content)) {
      receipt_file = written->string();
    }
  }

  PrivilegedRunnerResponse response;
  const auto ok = member_or_null(result, "ok");
  // A result with no boolean ok, including a non-object result, reports ok true.
  response.ok = ok.is_boolean() ? ok.get<bool>() : true;
  response.action_key = std::string(action_key);
  // The receipt has already been serialised, so its definition can be moved into the response.
  response.action_definition = std::move(receipt.action_definition);
  response.broker_status = broker_status;
  response.receipt_file = std::move(receipt_file);
  response.result = std::move(result);
  return json::to_generic(json::write_record(response));
}

json::Json write_action_receipt(std::string_view action_key, json::Json result) {
  return write_privileged_action_receipt(action_key, std::move(result), std::nullopt);
}

Result<json::Json> write_promotion_status(std::string_view phase, std::string_view state,
                                          const std::optional<std::string>& execution_path, const json::Json& payload,
                                          const std::optional<fs::path>& request_path,
                                          const std::optional<fs::path>& response_path) {
  auto path = promotion_status_path();
  if (!path) return fail(path.error());
  EndpointAgentPromotionStatus status;
  status.updated_at = now_ms();
  status.phase = std::string(phase);
  status.state = std::string(state);
  status.runtime_role = current_runtime_role();
  status.current_process_elevated = is_process_elevated();
  status.execution_path = execution_path;
  status.status_file = path->string();
  if (request_path) status.request_path = request_path->string();
  if (response_path) status.response_path = response_path->string();
  // A top-level receiptFile member of the payload, as a runner response carries; null otherwise.
  status.receipt_file = member_or_null(payload, "receiptFile");
  status.summary = promotion_summary(payload);
  status.payload = payload;
  json::Json written = json::to_generic(json::write_record(status));
  if (auto done = write_status_file(*path, written); !done) return fail(done.error());
  return written;
}

}  // namespace korvanel::endpoint
