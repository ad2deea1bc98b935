#pragma once
// The cloud service answers the program keeps parts of: access tokens, the
// workstation's instance id and the controller's profile. Every other answer
// stays a generic JSON value. A malformed answer fails the call that asked
// for it with the call's own prefix and the reader's reason; nothing of it is
// kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::model {

// POST /api/device/token.
struct DeviceTokenResponse {
  static constexpr std::string_view kRecordName = "DeviceTokenResponse";
  std::string access_token;
  std::optional<std::int64_t> expires_in;  // seconds
  template <class V>
  void fields(V& v) {
    v.required("accessToken", access_token);
    v.optional("expiresIn", expires_in);
  }
};

// POST /api/device/exchange.
struct DeviceExchangeResponse {
  static constexpr std::string_view kRecordName = "DeviceExchangeResponse";
  std::string instance_id;
  std::string access_token;  // cached only when not empty
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> email;
  std::optional<std::string> name;  // passed to the page, not stored
  template <class V>
  void fields(V& v) {
    v.required("instanceId", instance_id);
    v.required("accessToken", access_token);
    v.optional("expiresIn", expires_in);
    v.optional("email", email);
    v.optional("name", name);
  }
};

// POST /api/controllers/token and POST /api/controllers/step-up/exchange.
struct ControllerTokenResponse {
  static constexpr std::string_view kRecordName = "ControllerTokenResponse";
  std::string access_token;
  std::optional<std::int64_t> expires_in;
  template <class V>
  void fields(V& v) {
    v.required("accessToken", access_token);
    v.optional("expiresIn", expires_in);
  }
};

// POST /api/controllers/exchange.
struct ControllerExchangeResponse {
  static constexpr std::string_view kRecordName = "ControllerExchangeResponse";
  std::string controller_device_id;
  std::string access_token;  // cached only when not empty
  std::optional<std::int64_t> expires_in;
  template <class V>
  void fields(V& v) {
    v.required("controllerDeviceId", controller_device_id);
    v.required("accessToken", access_token);
    v.optional("expiresIn", expires_in);
  }
};

// Every member required: a partial organisation fails the whole profile.
struct ControllerProfileOrganization {
  static constexpr std::string_view kRecordName = "ControllerProfileOrganization";
  std::string organization_id;
  std::string organization_name;
  std::string role;
  bool is_personal = false;
  std::string organization_type;
  std::string billing_model;
  std::string ownership_model;
  std::string effective_plan;
  std::string effective_plan_source;
  std::string enforced_plan;
  bool plan_model_aligned = false;
  template <class V>
  void fields(V& v) {
    v.required("organizationId", organization_id);
    v.required("organizationName", organization_name);
    v.required("role", role);
    v.required("isPersonal", is_personal);
    v.required("organizationType", organization_type);
    v.required("billingModel", billing_model);
    v.required("ownershipModel", ownership_model);
    v.required("effectivePlan", effective_plan);
    v.required("effectivePlanSource", effective_plan_source);
    v.required("enforcedPlan", enforced_plan);
    v.required("planModelAligned", plan_model_aligned);
  }
};

struct ControllerProfileDevice {
  static constexpr std::string_view kRecordName = "ControllerProfileDevice";
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> trusted_state;
  template <class V>
  void fields(V& v) {
    v.optional("id", id);
    v.optional("type", type);
    v.optional("trustedState", trusted_state);
  }
};

// GET /api/me.
struct ControllerProfile {
  static constexpr std::string_view kRecordName = "ControllerProfile";
  std::string id;  // read, not used
  std::string email;
  std::optional<std::string> name;
  std::optional<ControllerProfileOrganization> active_organization;
  std::optional<ControllerProfileDevice> controller_device;
  template <class V>
  void fields(V& v) {
    v.required("id", id);
    v.required("email", email);
    v.optional("name", name);
    v.optional("activeOrganization", active_organization);
    v.optional("controllerDevice", controller_device);
  }
};

// Body readers, each failing with its call's text followed by the reason
// ("Invalid device token response: missing field `accessToken`").
Result<DeviceTokenResponse> parse_device_token_response(std::string_view body);
Result<DeviceExchangeResponse> parse_device_exchange_response(std::string_view body);
Result<ControllerTokenResponse> parse_controller_token_response(std::string_view body);
Result<ControllerTokenResponse> parse_controller_step_up_response(std::string_view body);
Result<ControllerExchangeResponse> parse_controller_exchange_response(std::string_view body);
Result<ControllerProfile> parse_controller_profile_response(std::string_view body);

// Lifetimes used when an answer gives no usable `expiresIn`.
inline constexpr std::uint64_t kDefaultTokenLifetimeMs = 300'000;
inline constexpr std::int64_t kDefaultStepUpLifetimeSecs = 120;
// A cached token is reused only while it stays valid this much longer.
inline constexpr std::uint64_t kTokenReuseMarginMs = 30'000;

// now + expires_in × 1000, saturating at the largest time; an absent or
// negative lifetime gives now + default_lifetime_ms.
std::uint64_t token_expiry_ms(std::uint64_t now, std::optional<std::int64_t> expires_in_secs,
                              std::uint64_t default_lifetime_ms = kDefaultTokenLifetimeMs);

// True while now + the reuse margin is still before `expires_at`.
bool token_reusable(std::uint64_t now, std::uint64_t expires_at);

// The step-up token's lifetime in seconds as reported: 120 when the answer
// gives none (or a negative one).
std::int64_t step_up_expires_in(const ControllerTokenResponse& response);

}  // namespace korvanel::model
