/*
 * Issues a privileged grant only while the cached controller step-up token is usable, and checks
 * it before any approval is touched. When the action's stub requires approval, the first matching
 * approval record is consumed under the store lock and audited. The grant record expires at the
 * sooner of its own lifetime and the step-up token's expiry, and carries a SHA-256 of grant id,
 * action key and expiry. Its file is written best effort.
 */
#include "endpoint/authorization/grants.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "config/config.hpp"
#include "controller/identity.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/authorization/approvals.hpp"
#include "endpoint/authorization/json_read.hpp"
#include "endpoint/authorization/operator_identity.hpp"
#include "endpoint/runtime.hpp"

namespace korvanel::endpoint {
namespace {

namespace fs = std::filesystem;
using detail::optional_json;

// Example: 300 seconds gives 300,000 ms and 0 gives 1,000 ms. A missing or negative value gives
// the 120,000 ms default.
std::uint64_t grant_ttl_ms(const json::Json& definition) {
  // Any integer that is not negative, however the value was made.
  const auto seconds = detail::int_of(definition, "timeoutSeconds");
  if (!seconds || *seconds < 0) return kDefaultGrantTtlMs;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(*seconds), 1) * 1000;
}

// Consumes the first approved, unconsumed, unexpired record of this action
// and operator, under the store lock so that no other grant takes it too.
Result<std::optional<json::Json>> consume_approval(std::string_view action_key) {
  auto dir = privileged_approvals_dir();
  if (!dir) return fail(dir.error());
  // The lock is held until the function returns, across the read, the update and the write-back.
  auto lock = lock_approval_store(*dir);
  if (!lock) return fail(lock.error());
  const config::Config config = config::load_config();
  const std::uint64_t now = now_ms();
  auto records = read_trusted_records(*dir);
  if (!records) return fail(records.error());
  for (auto& [path, record] : *records) {
    const auto status = detail::text_of(record, "status");
    const auto expires = detail::int_of(record, "expiresAtMs");
    // A record is taken only if it matches this operator and action, is `approved` and not yet
    // `consumed`, and has an expiry later than now. A record without `expiresAtMs` never
    // qualifies.
    if (!operator_email_matches(record, action_key, config) || !status || *status != "approved" ||
        detail::is_true(record, "consumed") || !expires || *expires <= static_cast<std::int64_t>(now)) {
      continue;
    }
    record["consumed"] = true;
    record["consumedAtMs"] = now;
    record["consumedByUserEmail"] = optional_json(current_operator_email(config));
    record["consumedByIdentitySource"] = operator_identity_source(config);
    record["consumedByRole"] = optional_json(config.cloud_controller_org_role);
    append_audit_event(record, "privileged_action_approval_consumed", now, operator_identity(config),
                       json::Json{{"actionKey", std::string(action_key)},
                                  {"approvalId", detail::value_or_null(record, "id")}});
    // The record is marked consumed on disk before it is returned, so a later call skips it.
    if (auto written = write_approval_record(path, record); !written) return fail(written.error());
    return std::optional<json::Json>(approval_queue_record_json(std::move(record), path));
  }
  // No qualifying record is an empty optional, not an error; the caller turns it into
  // `kNoActiveApproval`.
  return std::optional<json::Json>();
}

}  // namespace

std::string grant_token_hash(std::string_view grant_id, std::string_view action_key, std::uint64_t expires_at_ms) {
  const std::string text = fmt::format("{}:{}:{}", grant_id, action_key, expires_at_ms);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-256 yields 32 bytes, so the result is 64 hex characters.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), size));
}

json::Json grant_record_json(json::Json grant, const fs::path& path) {
  if (!grant.is_object()) return grant;
  grant["recordFile"] = path.string();
  // A bare file name has no parent, which leaves `grantsDir` as an empty string.
  grant["grantsDir"] = path.has_parent_path() ? path.parent_path().string() : std::string();
  return grant;
}

GrantOutcome issue_privileged_grant(app::AppState* state, std::string_view action_key) {
  return issue_privileged_grant(state, action_key, endpoint_action_definition(action_key));
}

GrantOutcome issue_privileged_grant(app::AppState* state, std::string_view action_key, const json::Json& definition) {
  GrantOutcome out;
  const auto step_up = state ? controller::cached_controller_step_up_token(*state) : std::nullopt;
  const std::uint64_t now = now_ms();
  // Checked before the approval, so a missing or nearly expired step-up token leaves every
  // approval unconsumed.
  if (!token_usable(step_up, now, kGrantStepUpMarginMs)) {
    out.refusal = GrantOutcome::Refusal::NoStepUp;
    return out;
  }
  const json::Json stub = detail::object_or_empty(definition, "policyStub");
  std::optional<std::string> approval_id;
  if (detail::is_true(stub, "approvalRequired")) {
    auto consumed = consume_approval(action_key);
    if (!consumed || !*consumed) {
      out.refusal = GrantOutcome::Refusal::Approval;
      // A store failure reaches the caller as the message; no matching record gives
      // `kNoActiveApproval`.
      out.message = consumed ? std::string(kNoActiveApproval) : consumed.error();
      return out;
    }
    approval_id = detail::text_of(**consumed, "id");
    out.consumed_approval = std::move(**consumed);
  }
  // An approval consumed above stays consumed even when no grant follows. The outcome then has
  // neither grant nor refusal.
  if (!detail::is_true(stub, "stepUpRequired") || !detail::is_true(stub, "grantRequired")) return out;

  // Example: now 1,000,000, lifetime 120,000, step-up expiry 1,050,000 gives an expiry of
  // 1,050,000.
  const std::uint64_t expires = std::min(now + grant_ttl_ms(definition), step_up->expires_at_ms);
  const config::Config config = config::load_config();
  PrivilegedGrantRecord record;
  record.action_key = std::string(action_key);
  record.approval_id = approval_id;
  record.controller_device_id = config.cloud_controller_device_id;
  record.controller_step_up_token_expires_at_ms = step_up->expires_at_ms;
  record.endpoint_id = config.cloud_instance_id;
  record.expires_at_ms = expires;
  record.grant_id = "grant-" + random_hex(16);
  record.grant_token_hash = grant_token_hash(record.grant_id, action_key, expires);
  record.issued_at_ms = now;
  // Marked used at issue: the grant is consumed the moment it exists.
  record.used_at_ms = now;
  record.operator_cloud_user_email = config.cloud_user_email;
  record.operator_controller_email = config.cloud_controller_email;
  record.operator_identity_source = operator_identity_source(config);
  record.operator_role = config.cloud_controller_org_role;
  record.operator_user_email = current_operator_email(config);
  record.org_id = config.cloud_controller_org_id;
  // Whole seconds, rounded down with a minimum of 1. Example: 50,000 ms left gives 50, and 500 ms
  // gives 1.
  record.ttl_seconds = std::max<std::uint64_t>((expires - now) / 1000, 1);
  json::Json grant = json::to_generic(json::write_record(record));

  // Best effort: the grant stands even when its record cannot be kept.
  if (auto dir = privileged_grants_dir()) {
    const fs::path path = *dir / (record.grant_id + ".json");
    // When the write fails, the grant is still returned, without `recordFile` and `grantsDir`.
    if (write_file_atomic(path, json::dump_pretty(grant))) grant = grant_record_json(std::move(grant), path);
  }
  out.grant = std::move(grant);
  return out;
}

}  // namespace korvanel::endpoint
