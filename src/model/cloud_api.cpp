/*
 * Reads cloud answers into typed records and works out token lifetimes with saturating arithmetic.
 * Each parse function passes the body to the shared JSON record reader with duplicate keys
 * rejected, and prefixes any error with its own label. The time helpers keep expiry sums from
 * wrapping past the uint64 maximum.
 */
#include "model/cloud_api.hpp"

#include <limits>

namespace korvanel::model {
namespace {

template <class T>
Result<T> read_answer(std::string_view body, std::string_view what) {
  // A duplicate key fails the whole answer rather than letting one of the copies win.
  auto record = json::read_record_text<T>(body, json::Duplicates::Reject);
  if (!record) return fail("Invalid " + std::string(what) + " response: " + record.error());
  return record;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Headroom is checked before adding, so max − 1 plus 5 gives max instead of wrapping to 3.
  return b > max - a ? max : a + b;
}

}  // namespace

Result<DeviceTokenResponse> parse_device_token_response(std::string_view body) {
  return read_answer<DeviceTokenResponse>(body, "device token");
}
Result<DeviceExchangeResponse> parse_device_exchange_response(std::string_view body) {
  return read_answer<DeviceExchangeResponse>(body, "device exchange");
}
Result<ControllerTokenResponse> parse_controller_token_response(std::string_view body) {
  return read_answer<ControllerTokenResponse>(body, "controller token");
}
Result<ControllerTokenResponse> parse_controller_step_up_response(std::string_view body) {
  return read_answer<ControllerTokenResponse>(body, "controller step-up");
}
Result<ControllerExchangeResponse> parse_controller_exchange_response(std::string_view body) {
  return read_answer<ControllerExchangeResponse>(body, "controller exchange");
}
Result<ControllerProfile> parse_controller_profile_response(std::string_view body) {
  return read_answer<ControllerProfile>(body, "controller profile");
}

std::uint64_t token_expiry_ms(std::uint64_t now, std::optional<std::int64_t> expires_in_secs,
                              std::uint64_t default_lifetime_ms) {
  if (!expires_in_secs || *expires_in_secs < 0) return saturating_add(now, default_lifetime_ms);
  const auto secs = static_cast<std::uint64_t>(*expires_in_secs);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Seconds × 1000 is capped before the addition; an expiresIn of 60 at now = 1,000 gives 61,000.
  const std::uint64_t lifetime_ms = secs > max / 1000 ? max : secs * 1000;
  return saturating_add(now, lifetime_ms);
}

bool token_reusable(std::uint64_t now, std::uint64_t expires_at) {
  // The comparison is strict: a token that expires exactly 30,000 ms from now is not reused.
  return saturating_add(now, kTokenReuseMarginMs) < expires_at;
}

std::int64_t step_up_expires_in(const ControllerTokenResponse& response) {
  // Zero is kept as reported; only an absent or negative value falls back to 120.
  if (!response.expires_in || *response.expires_in < 0) return kDefaultStepUpLifetimeSecs;
  return *response.expires_in;
}

}  // namespace korvanel::model
