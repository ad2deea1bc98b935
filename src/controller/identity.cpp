/*
 * Authorises the controller's requests to the cloud and keeps its in-memory access-token, step-up
 * and security-policy slots in AppState. An authorised request first checks that the stored key
 * exists. It then reuses the cached access token while enough of it remains, or else refreshes it
 * with a DPoP proof from the key alone, and reloads the key to sign a second proof bound to that
 * token. Sign-in results and step-up answers are written into the same slots, while the
 * configuration keeps the device id and profile across runs. Sign-out deletes the key, empties all
 * three slots and resets the configuration's controller session.
 */
#include "controller/identity.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "base/clock.hpp"
#include "cloud/device_key.hpp"
#include "cloud/dpop.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/keyring.hpp"
#include "cloud/relay_metrics.hpp"
#include "config/controller_profile.hpp"
#include "controller/api_client.hpp"

namespace korvanel::controller {
namespace {

// The parsed private key paired with its public JWK; build_dpop_proof needs both, so they always
// travel together.
struct LoadedKey {
  cloud::P256PrivateKey key;
  cloud::EcPublicJwk jwk;
};

// The stored text is wiped as soon as it is parsed.
Result<LoadedKey> load_controller_key() {
  auto text = cloud::load_controller_private_key();
  // A missing entry and an empty one give the same kMissingControllerKey error, so callers cannot
  // tell them apart.
  if (!text || text->empty()) return fail(std::string(kMissingControllerKey));
  auto key = cloud::parse_p256_private_key(*text);
  // Wiped before the parse result is checked, so the text is cleared whether parsing succeeded or
  // failed.
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return fail(key.error());
  auto jwk = cloud::public_jwk_from_key(*key);
  if (!jwk) return fail(jwk.error());
  return LoadedKey{std::move(*key), std::move(*jwk)};
}

// Checks only that the store returned an entry, without parsing it, so a malformed key still
// counts as present here and fails later in load_controller_key.
bool controller_key_present() {
  auto text = cloud::load_controller_private_key();
  if (!text) return false;
  OPENSSL_cleanse(text->data(), text->size());
  return true;
}

// Absent values become JSON null rather than being left out, so every status key is always present
// for the views.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// Records the re-authentication failure metric. It is used only once the refresh request has been
// attempted; missing-key, URL and proof errors before that return without recording.
Result<std::string> refresh_failure(app::AppState& state, std::string text) {
  cloud::record_controller_reauth_failure(state);
  return fail(std::move(text));
}

// POST /api/controllers/token with a proof of the key alone: no bearer, no
// body.
Result<std::string> refresh_access_token(app::AppState& state) {
  auto loaded = load_controller_key();
  if (!loaded) return fail(loaded.error());
  auto client = build_controller_http_client();
  if (!client) return fail(client.error());
  auto url = cloud::cloud_url(client->endpoints.relay_base, kControllerTokenPath);
  if (!url) return fail(url.error());
  // No access token is bound into this proof, since this request is the one that obtains the
  // token.
  auto proof = cloud::build_dpop_proof(loaded->key, loaded->jwk, "POST", *url, std::nullopt);
  if (!proof) return fail(proof.error());
  auto response = client->send({.method = "POST", .url = *url, .headers = {{"DPoP", *proof}}, .body = std::nullopt});
  if (!response) return refresh_failure(state, "Controller token refresh failed: " + response.error());
  // Any status outside 200–299, for example a 401, fails with the status text and the raw response
  // body.
  if (response->status < 200 || response->status > 299) {
    return refresh_failure(state, "Controller token refresh failed (" + cloud::http_status_text(response->status) +
                                      "): " + response->body);
  }
  auto token = model::parse_controller_token_response(response->body);
  if (!token) return refresh_failure(state, token.error());
  // The expiry is derived from the current clock plus expires_in. The token is cached before it is
  // returned, so the next authorize_controller_request reuses it instead of refreshing again.
  store_controller_access_token(state, token->access_token, model::token_expiry_ms(now_ms(), token->expires_in));
  return std::move(token->access_token);
}

}  // namespace

Result<cloud::CloudResponse> ControllerHttpClient::send(cloud::CloudRequest request) const {
  // The client's time-outs always overwrite whatever the caller put in the request.
  request.timeouts = timeouts;
  return cloud::cloud_http_send(endpoints, request);
}

// Endpoints are read afresh on every build. As written, this always returns a client and never
// fails.
Result<ControllerHttpClient> build_controller_http_client() { return ControllerHttpClient{cloud::cloud_endpoints()}; }

Result<std::vector<cloud::CloudHeader>> authorize_controller_request(app::AppState& state, std::string_view method,
                                                                     std::string_view url) {
  // The key is required before the cache is consulted, so a still-valid cached token does not help
  // once the key has been deleted.
  if (!controller_key_present()) return fail(std::string(kMissingControllerKey));
  std::string token;
  // Reused only while now + margin is strictly below the expiry. With a 30,000 ms margin and an
  // expiry of 1,000,000, a request at 969,999 reuses the token (999,999 < 1,000,000), but one at
  // 970,000 refreshes.
  if (auto cached = cached_controller_access_token(state); cached && !cached->token.empty() &&
                                                           now_ms() + kAccessTokenMarginMs < cached->expires_at_ms) {
    token = std::move(cached->token);
  } else {
    // Refresh errors pass through unchanged; refresh_access_token has already recorded the metric
    // where one applies.
    auto fresh = refresh_access_token(state);
    if (!fresh) return fail(fresh.error());
    token = std::move(*fresh);
  }
  // The key is loaded again because the refresh path's copy has gone out of scope. This proof is
  // signed for the caller's method and URL and bound to the token chosen above.
  auto loaded = load_controller_key();
  if (!loaded) return fail(loaded.error());
  auto proof = cloud::build_dpop_proof(loaded->key, loaded->jwk, method, url, token);
  if (!proof) return fail(proof.error());
  std::vector<cloud::CloudHeader> headers;
  headers.push_back({"Authorization", "Bearer " + token});
  // The header text is validated here so that a token holding characters unfit for a header fails
  // with a clear message rather than at send time.
  if (auto ok = cloud::check_header_value(headers.back().value); !ok) {
    return fail("Invalid authorization header: " + ok.error());
  }
  headers.push_back({"DPoP", std::move(*proof)});
  if (auto ok = cloud::check_header_value(headers.back().value); !ok) return fail("Invalid DPoP header: " + ok.error());
  // Added on every request, including bodiless GETs.
  headers.push_back({"Content-Type", "application/json"});
  return headers;
}

Result<std::string> require_controller_step_up_token(app::AppState& state) {
  auto cached = cached_controller_step_up_token(state);
  // Usable only while more than kStepUpMarginMs remain. With an expiry of 50,000, a call at 40,000
  // fails (50,000 >= 50,000), while one at 39,999 succeeds. There is no refresh path, so an
  // expired step-up needs a new step-up flow.
  if (!cached || cached->token.empty() || now_ms() + kStepUpMarginMs >= cached->expires_at_ms) {
    return fail(std::string(kStepUpUnavailable));
  }
  return std::move(cached->token);
}

json::Json store_controller_step_up_token(app::AppState& state, const model::ControllerTokenResponse& response) {
  clear_controller_step_up_token(state);
  // The same lifetime both sets the cache expiry and is reported back as expiresIn.
  const std::int64_t lifetime = model::step_up_expires_in(response);
  state.step_up_token_cache.set(
      app::TokenCache{response.access_token, model::token_expiry_ms(now_ms(), lifetime)});
  return json::Json{{"expiresIn", lifetime}, {"stepUp", true}};
}

json::Json apply_controller_exchange(app::AppState& state, const model::ControllerExchangeResponse& response,
                                     std::string_view platform, std::string_view display_name) {
  // All three slots are emptied first so that no token or policy from an earlier controller
  // session survives into the new one.
  clear_controller_access_token(state);
  clear_controller_step_up_token(state);
  clear_security_policy_cache(state);
  // An empty token leaves the access slot empty; the next authorised request then refreshes using
  // the stored key.
  if (!response.access_token.empty()) {
    store_controller_access_token(state, response.access_token, model::token_expiry_ms(now_ms(), response.expires_in));
  }
  // A save that fails leaves the session in memory until the program ends;
  // nothing here could mend it.
  (void)config::update_config([&](config::Config& config) {
    config.cloud_controller_device_id = response.controller_device_id;
    // Fixed to "desktop", matching the controllerType returned below.
    config.cloud_controller_type = "desktop";
    config.cloud_controller_display_name = std::string(display_name);
    config.cloud_controller_platform = std::string(platform);
    config.cloud_controller_enabled = true;
  });
  // Platform and display name are echoed as the caller passed them, not as the server reported
  // them.
  return json::Json{{"authMode", "dpop"},
                    {"controllerDeviceId", response.controller_device_id},
                    {"controllerDisplayName", display_name},
                    {"controllerPlatform", platform},
                    {"controllerType", "desktop"}};
}

Status fetch_controller_profile(app::AppState& state) {
  auto client = build_controller_http_client();
  if (!client) return fail(client.error());
  auto url = cloud::cloud_url(client->endpoints.relay_base, kControllerProfilePath);
  if (!url) return fail(url.error());
  // Authorisation may itself refresh the access token, and a refresh failure is returned here
  // unchanged.
  auto headers = authorize_controller_request(state, "GET", *url);
  if (!headers) return fail(headers.error());
  auto response = client->send({.method = "GET", .url = *url, .headers = std::move(*headers), .body = std::nullopt});
  if (!response) return fail("Failed to fetch controller profile: " + response.error());
  if (response->status < 200 || response->status > 299) {
    // Unlike the token refresh error, this message leaves out the response body.
    return fail("Failed to fetch controller profile (" + cloud::http_status_text(response->status) + ")");
  }
  auto profile = model::parse_controller_profile_response(response->body);
  if (!profile) return fail(profile.error());
  (void)config::update_config([&](config::Config& config) {
    // The profile is written, and the enabled flag set again, only after it parsed. Any earlier
    // failure leaves the configuration untouched, and a failed save is ignored as in
    // apply_controller_exchange.
    config::apply_controller_profile(config, *profile);
    config.cloud_controller_enabled = true;
  });
  return {};
}

// All four conditions must hold. A device id that is present but empty counts as signed out, and
// the key check reads the credential store on every call.
bool controller_signed_in(const config::Config& config) {
  return config.cloud_controller_enabled && config.cloud_controller_device_id &&
         !config.cloud_controller_device_id->empty() && controller_key_present();
}

// The configuration is loaded from disk on each call. hasToken and controlCenter both report
// signed_in, not whether an access token is cached.
json::Json controller_status_json() {
  const auto config = config::load_config();
  const bool signed_in = controller_signed_in(config);
  return json::Json{
      {"enabled", config.cloud_controller_enabled},
      {"email", optional_text(config.cloud_controller_email)},
      {"name", optional_text(config.cloud_controller_name)},
      {"controllerDeviceId", optional_text(config.cloud_controller_device_id)},
      {"controllerType", optional_text(config.cloud_controller_type)},
      {"controllerDisplayName", optional_text(config.cloud_controller_display_name)},
      {"controllerPlatform", optional_text(config.cloud_controller_platform)},
      {"orgId", optional_text(config.cloud_controller_org_id)},
      {"orgName", optional_text(config.cloud_controller_org_name)},
      {"orgRole", optional_text(config.cloud_controller_org_role)},
      {"organizationType", optional_text(config.cloud_controller_org_type)},
      {"billingModel", optional_text(config.cloud_controller_billing_model)},
      {"ownershipModel", optional_text(config.cloud_controller_ownership_model)},
      {"effectivePlan", optional_text(config.cloud_controller_effective_plan)},
      {"effectivePlanSource", optional_text(config.cloud_controller_effective_plan_source)},
      {"enforcedPlan", optional_text(config.cloud_controller_enforced_plan)},
      {"planModelAligned", config.cloud_controller_plan_model_aligned
                               ? json::Json(*config.cloud_controller_plan_model_aligned)
                               : json::Json(nullptr)},
      {"shellModel", "dual_space"},
      {"spaces", {{"localWorkspace", true}, {"controlCenter", signed_in}}},
      {"hasToken", signed_in},
  };
}

json::Json controller_status_with_expiries(app::AppState& state) {
  auto status = controller_status_json();
  // Expiries are added only when a slot holds a value, and are reported even if that moment has
  // already passed.
  if (const auto token = cached_controller_access_token(state)) status["cachedTokenExpiresAtMs"] = token->expires_at_ms;
  if (const auto step_up = cached_controller_step_up_token(state)) {
    status["cachedStepUpExpiresAtMs"] = step_up->expires_at_ms;
  }
  return status;
}

json::Json get_controller_status(app::AppState& state) { return controller_status_with_expiries(state); }

// The key is deleted first, then the memory slots are emptied and the configuration session is
// cleared; neither the delete's nor the save's outcome is checked.
void controller_sign_out(app::AppState& state) {
  cloud::delete_controller_private_key();
  clear_controller_access_token(state);
  clear_controller_step_up_token(state);
  clear_security_policy_cache(state);
  (void)config::update_config([](config::Config& config) { config::clear_controller_session(config); });
}

void fetch_org_security_policy(app::AppState& state) {
  const auto config = config::load_config();
  // Without an enabled controller and a non-empty device id, nothing is fetched and the cache is
  // left as it is.
  if (!config.cloud_controller_enabled || !config.cloud_controller_device_id ||
      config.cloud_controller_device_id->empty()) {
    return;
  }
  // Taken once, before the request, and used both for the age check and as the stored fetch time.
  const std::uint64_t now = now_ms();
  const bool due = state.security_policy_cache.with([&](const std::optional<app::SecurityPolicyCache>& cache) {
    if (!cache) return true;
    // A fetch time after now (the clock was set back) is not due.
    const auto age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(cache->fetched_at_ms);
    // Fetched at 1,000,000 and checked at 1,300,000 gives an age of 300,000, which reaches
    // kSecurityPolicyMaxAgeMs, so the policy is due.
    return age >= kSecurityPolicyMaxAgeMs;
  });
  if (!due) return;
  auto policy = controller_get(state, kSecurityPolicyPath);
  // Only a successful fetch replaces the cache; a failure keeps the older policy and its old fetch
  // time, so the next call tries again.
  if (policy) store_security_policy_cache(state, *policy, now);
}

void store_controller_access_token(app::AppState& state, std::string token, std::uint64_t expires_at_ms) {
  // Replaces any earlier token outright.
  state.controller_token_cache.set(app::TokenCache{std::move(token), expires_at_ms});
}

std::optional<ControllerAccessToken> cached_controller_access_token(app::AppState& state) {
  return state.controller_token_cache.get();
}

void clear_controller_access_token(app::AppState& state) { state.controller_token_cache.set(std::nullopt); }

std::optional<ControllerStepUpToken> cached_controller_step_up_token(app::AppState& state) {
  return state.step_up_token_cache.get();
}

void clear_controller_step_up_token(app::AppState& state) { state.step_up_token_cache.set(std::nullopt); }

void store_security_policy_cache(app::AppState& state, const json::Json& policy, std::uint64_t fetched_at_ms) {
  // Kept as compact text, so every cached_security_policy call parses it afresh.
  state.security_policy_cache.set(app::SecurityPolicyCache{json::dump_compact(policy), fetched_at_ms});
}

void clear_security_policy_cache(app::AppState& state) { state.security_policy_cache.set(std::nullopt); }

std::optional<json::Json> cached_security_policy(app::AppState& state) {
  const auto cache = state.security_policy_cache.get();
  if (!cache) return std::nullopt;
  // If a key appears twice, the last value wins. A parse failure returns nothing, just like an
  // empty cache.
  auto value = json::parse_json(cache->policy_json, json::Duplicates::LastWins);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace korvanel::controller
