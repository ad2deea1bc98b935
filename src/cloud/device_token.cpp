/*
 * Obtains and caches the workstation's access token and builds the headers for authenticated
 * calls. get_device_access_token first checks that a key entry exists, returns the cached token
 * while model::token_reusable allows it, and otherwise loads the stored key, signs a DPoP proof
 * for the token endpoint, and caches the answer with its computed expiry.
 * send_device_authenticated_request gets a token that way, then loads the key again to make a
 * proof bound to that token for the caller's method and URL. Only failures from sending the
 * refresh request onward are counted through record_workstation_reauth_failure.
 */
#include "cloud/device_token.hpp"

#include <openssl/crypto.h>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "cloud/dpop.hpp"
#include "cloud/keyring.hpp"
#include "cloud/relay_metrics.hpp"
#include "model/cloud_api.hpp"

namespace korvanel::cloud {
namespace {

struct LoadedKey {
  P256PrivateKey key;
  EcPublicJwk jwk;
};

// The stored text is wiped as soon as it is parsed.
Result<LoadedKey> load_instance_key() {
  auto text = load_instance_private_key();
  // An entry whose text is empty is reported as missing, the same as no entry at all.
  if (!text || text->empty()) return fail(std::string(kMissingInstanceKey));
  auto key = parse_p256_private_key(*text);
  // The text is wiped after parsing and before either result is checked, so it is wiped on both
  // paths.
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return fail(key.error());
  auto jwk = public_jwk_from_key(*key);
  if (!jwk) return fail(jwk.error());
  return LoadedKey{std::move(*key), std::move(*jwk)};
}

// Whether an entry exists at all; the text is wiped unread.
bool instance_key_present() {
  auto text = load_instance_private_key();
  if (!text) return false;
  OPENSSL_cleanse(text->data(), text->size());
  return true;
}

// Only a 401 whose body contains one of these two exact substrings, with no spaces around the
// colon, counts as unlinked. Any other 401 is a generic refresh failure.
bool unlinked_answer(long status, std::string_view body) {
  return status == 401 &&
         (body.find(R"("error":"unknown_key")") != std::string_view::npos ||
          body.find(R"("error":"key_not_active")") != std::string_view::npos);
}

Result<std::string> refresh_failure(app::AppState& state, std::string text) {
  record_workstation_reauth_failure(state);
  return fail(std::move(text));
}

}  // namespace

Result<std::string> get_device_access_token(app::AppState& state) {
  // The key is checked before the cache, so deleting the key also stops a cached token from being
  // reused.
  if (!instance_key_present()) return fail(std::string(kMissingInstanceKey));
  if (auto cached = cached_device_access_token(state); cached && model::token_reusable(now_ms(), cached->second)) {
    return cached->first;
  }
  auto loaded = load_instance_key();
  if (!loaded) return fail(loaded.error());
  const auto endpoints = cloud_endpoints();
  auto url = cloud_url(endpoints.relay_base, kDeviceTokenPath);
  if (!url) return fail(url.error());
  auto proof = build_dpop_proof(loaded->key, loaded->jwk, "POST", *url, std::nullopt);
  if (!proof) return fail(proof.error());

  // The token request has no body, and its proof has no ath claim because no token exists yet.
  CloudRequest request{.method = "POST", .url = *url, .headers = {{"DPoP", *proof}}, .body = std::nullopt,
                       .timeouts = kDeviceTokenTimeouts};
  auto response = cloud_http_send(endpoints, request);
  if (!response) return refresh_failure(state, "Access token refresh failed: " + response.error());
  if (response->status < 200 || response->status > 299) {
    // The bare kDeviceUnlinked text is returned so callers can compare it directly.
    if (unlinked_answer(response->status, response->body)) return refresh_failure(state, std::string(kDeviceUnlinked));
    return refresh_failure(state, "Access token refresh failed (" + http_status_text(response->status) +
                                      "): " + response->body);
  }
  auto token = model::parse_device_token_response(response->body);
  if (!token) return refresh_failure(state, token.error());
  cache_device_access_token(state, token->access_token, model::token_expiry_ms(now_ms(), token->expires_in));
  return std::move(token->access_token);
}

Result<std::vector<CloudHeader>> send_device_authenticated_request(app::AppState& state, std::string_view method,
                                                                   std::string_view url) {
  auto token = get_device_access_token(state);
  if (!token) return fail(token.error());
  // The key is loaded and parsed again here, even when get_device_access_token has just done so
  // for a refresh.
  auto loaded = load_instance_key();
  if (!loaded) return fail(loaded.error());
  auto proof = build_dpop_proof(loaded->key, loaded->jwk, method, url, *token);
  if (!proof) return fail(proof.error());
  std::vector<CloudHeader> headers;
  headers.push_back({"Authorization", "Bearer " + *token});
  // Each header value is checked right after it is added, so a failure names the header that
  // failed.
  if (auto ok = check_header_value(headers.back().value); !ok) return fail("Invalid authorization header: " + ok.error());
  headers.push_back({"DPoP", std::move(*proof)});
  if (auto ok = check_header_value(headers.back().value); !ok) return fail("Invalid DPoP header: " + ok.error());
  headers.push_back({"Content-Type", "application/json"});
  return headers;
}

void cache_device_access_token(app::AppState& state, std::string token, std::uint64_t expires_at_ms) {
  state.device_token_cache.set(app::TokenCache{std::move(token), expires_at_ms});
}

std::optional<std::pair<std::string, std::uint64_t>> cached_device_access_token(app::AppState& state) {
  // The token and expiry are copied out while the guard is held, so the caller never sees the
  // cache change under it.
  return state.device_token_cache.with([](const std::optional<app::TokenCache>& cache)
                                           -> std::optional<std::pair<std::string, std::uint64_t>> {
    if (!cache) return std::nullopt;
    return std::pair{cache->token, cache->expires_at_ms};
  });
}

void clear_device_access_token_cache(app::AppState& state) { state.device_token_cache.set(std::nullopt); }

}  // namespace korvanel::cloud
