#pragma once
// The approval queue of privileged endpoint actions: one record file per
// request in the runtime folder's privileged-approvals folder, created
// pending (or the pending one of the same action and operator handed back),
// approved or rejected once by an administrator with a fresh step-up, and
// consumed once by a grant.
//
// The folder is shared by every account on the machine, so a reader takes
// only regular files owned by root or by this account, never through a
// link. Every read-modify-replace (create, resolve, consume) holds the
// store lock: a mutex within this process and an flock on the folder's
// ".lock" across processes, so two grants never consume one approval. A
// record is replaced by a rename, so a writer killed halfway leaves the old
// record or the new one.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace korvanel::endpoint {

// A record is a generic JSON map (keys sorted in the file and in answers).
using PrivilegedApprovalRecord = json::Json;

inline constexpr std::string_view kApprovalSummary = "Approval is required before this privileged action can execute.";
inline constexpr std::string_view kStepUpRequiredMessage =
    "A valid controller step-up token is required before this privileged action can execute.";
// How long an approval may be consumed after it was given.
inline constexpr std::uint64_t kApprovalLifetimeMs = 600'000;
// What an approver's step-up token must still have left.
inline constexpr std::uint64_t kApproverStepUpMarginMs = 10'000;

struct StoredRecord {
  std::filesystem::path path;
  json::Json record;
};

// The records of a shared folder in listing order: entries whose extension
// is exactly "json", regular files owned by root or this account (links
// and other owners' files are passed over). The first file that cannot be
// read or parsed fails the whole read with its text.
Result<std::vector<StoredRecord>> read_trusted_records(const std::filesystem::path& dir);
// The same for the privileged-approvals folder.
Result<std::vector<StoredRecord>> read_approval_records();

// Held while a record of the approval store is read, changed and replaced.
class ApprovalStoreLock {
 public:
  ApprovalStoreLock(ApprovalStoreLock&& other) noexcept;
  ApprovalStoreLock& operator=(ApprovalStoreLock&&) = delete;
  ~ApprovalStoreLock();

 private:
  friend Result<ApprovalStoreLock> lock_approval_store(const std::filesystem::path& dir);
  ApprovalStoreLock(std::unique_lock<std::mutex> guard, int fd);
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};
Result<ApprovalStoreLock> lock_approval_store(const std::filesystem::path& dir);

// Writes the record pretty (two spaces, no final line feed) whole.
Status write_approval_record(const std::filesystem::path& path, const json::Json& record);

// The record with `recordFile` and `queueDir` added; any other value as is.
json::Json approval_queue_record_json(json::Json record, const std::filesystem::path& path);
// Same endpoint, organisation and requester as the configuration.
bool record_in_current_context(const json::Json& record, const config::Config& config);

// The pending record of this action and operator, made when there is none.
// Only the definition's `approvalMode`, `trustClass` and `allowedScopes`
// are read.
Result<json::Json> create_privileged_approval_request(std::string_view action_key, const json::Json& definition);

// The pending records of the current context, newest first.
Result<json::Json> get_pending_privileged_approvals_cmd();
// Approves or rejects a pending record. Only an administrator (role admin
// or owner) of the organisation with an attached controller and a step-up
// token with more than 10 s left may; a record that is no longer pending
// comes back unchanged.
Result<json::Json> resolve_privileged_approval(app::AppState& state, const std::string& id, bool approve);
Result<json::Json> approve_pending_privileged_approval_cmd(app::AppState& state, const std::string& id);
Result<json::Json> reject_pending_privileged_approval_cmd(app::AppState& state, const std::string& id);

}  // namespace korvanel::endpoint
