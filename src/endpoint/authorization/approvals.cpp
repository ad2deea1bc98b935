/*
 * Keeps the shared approval store on disk: it reads trusted record files, serialises changes with
 * the store lock, and creates, lists and resolves approval records. Creating takes the lock, then
 * reads every record and either returns the operator's existing pending record for the same action
 * or writes a new pending one that carries a requested audit event. Listing reads without the lock
 * and keeps pending records of the current context, newest first. Resolving checks the approver
 * before touching the store, then locks, finds the record by id, checks its context, stamps the
 * outcome and replaces the file.
 */
#include "endpoint/authorization/approvals.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "controller/identity.hpp"
#include "endpoint/authorization/json_read.hpp"
#include "endpoint/authorization/operator_identity.hpp"
#include "endpoint/privileged_request.hpp"
#include "endpoint/runtime.hpp"

namespace korvanel::endpoint {
namespace {

namespace fs = std::filesystem;
using detail::optional_json;

// Five known keys get readable titles; any other key is used as its own title.
std::string_view approval_title(std::string_view key) {
  if (key == "endpoint.install_service") return "Install endpoint service";
  if (key == "endpoint.remove_service") return "Remove endpoint service";
  if (key == "endpoint.start_service") return "Start endpoint service";
  if (key == "endpoint.stop_service") return "Stop endpoint service";
  if (key == "endpoint.repair_install") return "Repair endpoint install";
  return key;
}

// The machine's name as the records show it; null when it has none or it
// is not valid text.
json::Json endpoint_name() {
  // The buffer's size minus one is passed, so the last byte stays zero and the name is terminated
  // even if gethostname truncates without one.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return nullptr;
  const std::string text(name);
  // utf8_lossy replaces invalid bytes, so any difference means the name is not valid UTF-8 and is
  // reported as null.
  if (utf8_lossy(text) != text) return nullptr;
  return text;
}

// Only the exact text "pending" counts; a missing or non-text status is treated as not pending.
bool is_pending(const json::Json& record) {
  const auto status = detail::text_of(record, "status");
  return status && *status == "pending";
}

// requestedAtMs as a signed number; 0 when it is none.
std::int64_t approval_requested_at_ms(const json::Json& record) {
  // A record without requestedAtMs sorts as 0, which puts it last in the newest-first listing.
  return detail::int_of(record, "requestedAtMs").value_or(0);
}

// A function-local static, built once and shared by every ApprovalStoreLock in this process.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Root or the effective user; files of any other account are ignored.
bool trusted_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Approving and rejecting are an administrator's: the organisation shared
// with an attached controller, the role, and a fresh re-authentication.
Status check_approver(app::AppState& state, const config::Config& config, bool approve, std::uint64_t now) {
  // The permission checks come before the token check, so a non-administrator gets the admin
  // message even without a step-up token. The token must have more than kApproverStepUpMarginMs
  // left.
  const auto role = optional_text(config.cloud_controller_org_role);
  const bool admin = role && (*role == "admin" || *role == "owner");
  const bool organisation = config.cloud_controller_org_id && !config.cloud_controller_org_id->empty();
  if (!controller_attached(config) || !organisation || !admin) {
    return fail(fmt::format("Admin access is required to {} privileged actions", approve ? "approve" : "reject"));
  }
  if (!token_usable(controller::cached_controller_step_up_token(state), now, kApproverStepUpMarginMs)) {
    return fail(std::string(kStepUpRequiredMessage));
  }
  return {};
}

}  // namespace

// The error_code overloads keep filesystem errors as failures instead of exceptions.
Result<std::vector<StoredRecord>> read_trusted_records(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  std::vector<StoredRecord> out;
  // The check at the loop's top catches a failed increment that did not end the loop; the check
  // after it catches one that did.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path path = it->path();
    // The extension must be exactly ".json", so the ".lock" file and other files are skipped.
    if (path.extension() != ".json") continue;
    struct stat st {};
    // lstat does not follow links, so a symlink shows as a link and S_ISREG rejects it below.
    if (::lstat(path.c_str(), &st) != 0) {
      // Gone since the listing (a writer's rename): not a record any more.
      if (errno == ENOENT) continue;
      return fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || !trusted_owner(st.st_uid)) continue;
    auto file = read_owned_file(path);
    if (!file) return fail(file.error());
    // The owner that read_owned_file reports for the text it actually read is checked again, apart
    // from the lstat result.
    if (!trusted_owner(file->owner)) continue;
    auto parsed = json::parse_json(file->text);
    if (!parsed) return fail(parsed.error());
    out.push_back({path, std::move(*parsed)});
  }
  if (ec) return fail(ec.message());
  return out;
}

Result<std::vector<StoredRecord>> read_approval_records() {
  auto dir = privileged_approvals_dir();
  if (!dir) return fail(dir.error());
  return read_trusted_records(*dir);
}

// Private: only lock_approval_store builds a lock, after both the mutex and the flock are held.
ApprovalStoreLock::ApprovalStoreLock(std::unique_lock<std::mutex> guard, int fd) : guard_(std::move(guard)), fd_(fd) {}

// The moved-from object gets fd -1, so its destructor neither unlocks nor closes.
ApprovalStoreLock::ApprovalStoreLock(ApprovalStoreLock&& other) noexcept
    : guard_(std::move(other.guard_)), fd_(std::exchange(other.fd_, -1)) {}

// The body releases the flock and closes the file first; guard_ is destroyed after the body, so
// the process mutex is freed last.
ApprovalStoreLock::~ApprovalStoreLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// The mutex is taken first and held while the file is opened and while flock waits.
Result<ApprovalStoreLock> lock_approval_store(const fs::path& dir) {
  std::unique_lock guard(store_mutex());
  const fs::path path = dir / ".lock";
  // O_NOFOLLOW refuses a symlinked ".lock"; the file is created with mode 0644 if it is absent.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Another account's lock file in the shared folder: reading is enough to
  // lock it.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open {}: {}", path.string(), std::strerror(errno)));
  // A wait interrupted by a signal is retried. Any other error closes the descriptor, and the
  // guard unlocks on return.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    return fail(fmt::format("Failed to lock {}: {}", path.string(), std::strerror(error)));
  }
  return ApprovalStoreLock(std::move(guard), fd);
}

Status write_approval_record(const fs::path& path, const json::Json& record) {
  return write_file_atomic(path, json::dump_pretty(record));
}

// A path with no parent gives an empty queueDir text rather than null.
json::Json approval_queue_record_json(json::Json record, const fs::path& path) {
  if (!record.is_object()) return record;
  record["recordFile"] = path.string();
  record["queueDir"] = path.has_parent_path() ? path.parent_path().string() : std::string();
  return record;
}

bool record_in_current_context(const json::Json& record, const config::Config& config) {
  return record_matches_context(record, "requestedByUserEmail", config);
}

// The lock is held from before the configuration is loaded until the new file is written, so a
// concurrent creator sees either the earlier pending record or none.
Result<json::Json> create_privileged_approval_request(std::string_view action_key, const json::Json& definition) {
  auto dir = privileged_approvals_dir();
  if (!dir) return fail(dir.error());
  auto lock = lock_approval_store(*dir);
  if (!lock) return fail(lock.error());
  const config::Config config = config::load_config();
  auto records = read_trusted_records(*dir);
  if (!records) return fail(records.error());
  // A pending record of the same action and operator is returned, with its file fields added, and
  // no new file is written.
  for (const auto& [path, record] : *records) {
    if (operator_email_matches(record, action_key, config) && is_pending(record)) {
      return approval_queue_record_json(record, path);
    }
  }

  const std::uint64_t now = now_ms();
  const json::Json actor = operator_identity(config);
  const std::string id = "approval-" + uuid_v4();
  // The audit event takes the definition's raw values, null when absent, while the record takes
  // defaults. A definition without trustClass gives a record trustClass of "privileged" but a null
  // audit trustClass.
  const auto defined = [&](std::string_view key) { return detail::value_or_null(definition, key); };
  json::Json record{
      {"id", id},
      {"type", "privileged_action"},
      {"status", "pending"},
      {"actionKey", std::string(action_key)},
      {"title", std::string(approval_title(action_key))},
      {"summary", std::string(kApprovalSummary)},
      {"approvalMode", detail::present_or(definition, "approvalMode", "policy")},
      {"trustClass", detail::present_or(definition, "trustClass", "privileged")},
      {"requiredScopes", detail::present_or(definition, "allowedScopes", json::Json::array())},
      {"endpointId", optional_json(config.cloud_instance_id)},
      {"endpointName", endpoint_name()},
      {"orgId", optional_json(config.cloud_controller_org_id)},
      {"controllerDeviceId", optional_json(config.cloud_controller_device_id)},
      {"requestedByUserEmail", optional_json(current_operator_email(config))},
      {"requestedByIdentitySource", operator_identity_source(config)},
      {"requestedByControllerEmail", optional_json(config.cloud_controller_email)},
      {"requestedByCloudUserEmail", optional_json(config.cloud_user_email)},
      {"requestedByRole", optional_json(config.cloud_controller_org_role)},
      {"requestedAtMs", now},
      {"reason", nullptr},
      {"resolvedAtMs", nullptr},
      {"approvedAtMs", nullptr},
      {"approvedByUserEmail", nullptr},
      {"approvedByRole", nullptr},
      {"rejectedAtMs", nullptr},
      {"rejectedByUserEmail", nullptr},
      {"rejectedByRole", nullptr},
      {"expiresAtMs", nullptr},
      {"consumed", false},
      {"consumedAtMs", nullptr},
      {"consumedByUserEmail", nullptr},
      {"consumedByRole", nullptr},
      {"auditEvents", json::Json::array()},
  };
  append_audit_event(record, "privileged_action_requested", now, actor,
                     json::Json{{"actionKey", std::string(action_key)},
                                {"trustClass", defined("trustClass")},
                                {"approvalMode", defined("approvalMode")},
                                {"requiredScopes", defined("allowedScopes")}});
  // The file name is the id plus ".json", which is how read_trusted_records picks it up again.
  const fs::path path = *dir / (id + ".json");
  if (auto written = write_approval_record(path, record); !written) return fail(written.error());
  return approval_queue_record_json(std::move(record), path);
}

// Listing takes no store lock; it only reads. The stable sort keeps listing order among equal
// requestedAtMs values.
Result<json::Json> get_pending_privileged_approvals_cmd() {
  const config::Config config = config::load_config();
  auto records = read_approval_records();
  if (!records) return fail(records.error());
  std::vector<json::Json> pending;
  for (const auto& [path, record] : *records) {
    if (is_pending(record) && record_in_current_context(record, config)) {
      pending.push_back(approval_queue_record_json(record, path));
    }
  }
  std::stable_sort(pending.begin(), pending.end(), [](const json::Json& a, const json::Json& b) {
    return approval_requested_at_ms(a) > approval_requested_at_ms(b);
  });
  return json::Json(std::move(pending));
}

Result<json::Json> resolve_privileged_approval(app::AppState& state, const std::string& id, bool approve) {
  // One timestamp serves every stamp, so resolvedAtMs and approvedAtMs or rejectedAtMs are equal.
  const std::uint64_t now = now_ms();
  const config::Config config = config::load_config();
  if (auto allowed = check_approver(state, config, approve, now); !allowed) return fail(allowed.error());
  const json::Json actor = operator_identity(config);
  const auto email = current_operator_email(config);
  const std::string source = operator_identity_source(config);

  auto dir = privileged_approvals_dir();
  if (!dir) return fail(dir.error());
  auto lock = lock_approval_store(*dir);
  if (!lock) return fail(lock.error());
  auto records = read_trusted_records(*dir);
  if (!records) return fail(records.error());
  // The first record whose id text equals the given id is taken.
  const auto found = std::find_if(records->begin(), records->end(), [&](const StoredRecord& r) {
    const auto record_id = detail::text_of(r.record, "id");
    return record_id && *record_id == id;
  });
  if (found == records->end()) return fail(fmt::format("Privileged approval '{}' was not found", id));
  json::Json record = found->record;
  if (!record_in_current_context(record, config)) {
    return fail(fmt::format("Privileged approval '{}' is not available in the current organization context", id));
  }
  // A record that is already approved or rejected is returned without an error and is not
  // re-stamped, so repeating an approval changes nothing.
  if (!is_pending(record)) return approval_queue_record_json(std::move(record), found->path);

  // The prefix builds the field names: approving sets approvedAtMs, approvedByUserEmail,
  // approvedByIdentitySource and approvedByRole, and sets reason to "approved".
  const std::string prefix = approve ? "approved" : "rejected";
  record["status"] = prefix;
  record["resolvedAtMs"] = now;
  record[prefix + "AtMs"] = now;
  record[prefix + "ByUserEmail"] = optional_json(email);
  record[prefix + "ByIdentitySource"] = source;
  record[prefix + "ByRole"] = optional_json(config.cloud_controller_org_role);
  record["reason"] = prefix;
  // For example, now 1,000,000 gives expiresAtMs 1,600,000. A rejection leaves the null that
  // creation set.
  if (approve) record["expiresAtMs"] = now + kApprovalLifetimeMs;
  append_audit_event(record, approve ? "privileged_action_approved" : "privileged_action_denied", now, actor,
                     json::Json{{"approvalId", id},
                                {"status", prefix},
                                {"expiresAtMs", detail::value_or_null(record, "expiresAtMs")},
                                {"actionKey", detail::value_or_null(record, "actionKey")}});
  // The record is replaced under the store lock, so another resolver or a consuming grant sees the
  // old record or the new one.
  if (auto written = write_approval_record(found->path, record); !written) return fail(written.error());
  return approval_queue_record_json(std::move(record), found->path);
}

Result<json::Json> approve_pending_privileged_approval_cmd(app::AppState& state, const std::string& id) {
  return resolve_privileged_approval(state, id, true);
}

Result<json::Json> reject_pending_privileged_approval_cmd(app::AppState& state, const std::string& id) {
  return resolve_privileged_approval(state, id, false);
}

}  // namespace korvanel::endpoint
