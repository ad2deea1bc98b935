#pragma once
// The controller's cloud identity beside the workstation's own: the
// controller key in the credential store, and three short-lived values kept
// only in memory (the access token, the step-up token that proves a recent
// re-authentication, the organisation's security policy). Every controller
// request authorises itself here; a sign-in stores its session here, and
// sign-out (asked for, or after any 401) forgets all of it.
//
// Each slot sits behind its own lock, held only to copy or replace it, never
// across a request. There is no single-flight refresh: two requests that
// both find no usable token each fetch one, and the last stored wins.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "cloud/cloud_http.hpp"
#include "config/config.hpp"
#include "model/cloud_api.hpp"

namespace korvanel::controller {

using ControllerAccessToken = app::TokenCache;
using ControllerStepUpToken = app::TokenCache;
using SecurityPolicyCache = app::SecurityPolicyCache;

inline constexpr std::string_view kMissingControllerKey = "Controller private key not found in keyring";
inline constexpr std::string_view kStepUpUnavailable = "Controller step-up token not available";
inline constexpr std::string_view kStepUpHeader = "X-Korvanel-Step-Up";
inline constexpr std::string_view kControllerTokenPath = "/api/controllers/token";
inline constexpr std::string_view kControllerProfilePath = "/api/me";
inline constexpr std::string_view kSecurityPolicyPath = "/api/org/security-policy";

inline constexpr std::uint64_t kAccessTokenMarginMs = model::kTokenReuseMarginMs;
inline constexpr std::uint64_t kStepUpMarginMs = 10'000;
inline constexpr std::int64_t kSecurityPolicyMaxAgeMs = 300'000;
inline constexpr cloud::CloudTimeouts kControllerTimeouts{std::chrono::seconds(12), std::chrono::seconds(8)};

// One fresh client per request: the endpoints of this call and the
// controller's time-outs. Nothing outlives the request.
struct ControllerHttpClient {
  cloud::CloudEndpoints endpoints;
  cloud::CloudTimeouts timeouts = kControllerTimeouts;
  Result<cloud::CloudResponse> send(cloud::CloudRequest request) const;
};
Result<ControllerHttpClient> build_controller_http_client();

// Authorization (bearer), DPoP (bound to the token, for `method` and `url`
// without its query) and Content-Type. The key is looked for first, even
// with a token cached; a token within 30 s of its expiry is refreshed.
Result<std::vector<cloud::CloudHeader>> authorize_controller_request(app::AppState& state, std::string_view method,
                                                                     std::string_view url);

// The step-up token while more than 10 s of it remain.
Result<std::string> require_controller_step_up_token(app::AppState& state);
// {expiresIn, stepUp: true}; 120 s when the answer gives no lifetime.
json::Json store_controller_step_up_token(app::AppState& state, const model::ControllerTokenResponse& response);

// The slots emptied, the answer's token cached (an empty one is not), the
// controller keys of the configuration set; {authMode, controllerDeviceId,
// controllerDisplayName, controllerPlatform, controllerType}.
json::Json apply_controller_exchange(app::AppState& state, const model::ControllerExchangeResponse& response,
                                     std::string_view platform, std::string_view display_name);

// GET /api/me into the account and organisation keys of the configuration.
// Its 401 does not sign out; a bad profile changes nothing.
Status fetch_controller_profile(app::AppState& state);

// Enabled, an enrolled device id, and a key entry in the store.
bool controller_signed_in(const config::Config& config);
// The status object the views read.
json::Json controller_status_json();
// The same with the expiries of the cached tokens, when there are any.
json::Json controller_status_with_expiries(app::AppState& state);
// `get_controller_status` outside end-to-end fixtures.
json::Json get_controller_status(app::AppState& state);

// The key deleted, the slots emptied, the 17 controller keys reset. Relay
// client sessions already open stay open.
void controller_sign_out(app::AppState& state);

// Refetches the policy when a controller is attached and the cache is
// empty or at least 5 minutes old; failures leave the cache as it was.
void fetch_org_security_policy(app::AppState& state);

void store_controller_access_token(app::AppState& state, std::string token, std::uint64_t expires_at_ms);
std::optional<ControllerAccessToken> cached_controller_access_token(app::AppState& state);
void clear_controller_access_token(app::AppState& state);
std::optional<ControllerStepUpToken> cached_controller_step_up_token(app::AppState& state);
void clear_controller_step_up_token(app::AppState& state);
void store_security_policy_cache(app::AppState& state, const json::Json& policy, std::uint64_t fetched_at_ms);
void clear_security_policy_cache(app::AppState& state);
// The cached policy as JSON, or nothing.
std::optional<json::Json> cached_security_policy(app::AppState& state);

}  // namespace korvanel::controller
