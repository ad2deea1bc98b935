/*
 * Runs device sign-in and the local cloud session around it. cloud_sign_in starts a loopback
 * callback flow keyed by a fresh nonce and records the server task and the pending nonce in
 * AppState. The callback, or a deep link, calls exchange_device_code, which runs run_exchange,
 * then clears the pending nonce and emits a completion or error event. run_exchange makes a new
 * key pair, stores it in the keyring while keeping the earlier entry for restore, and posts the
 * code with a DPoP proof. A good answer goes through after_device_exchange, which stores the
 * identity and token and restarts the heartbeat and relay loops; clear_local_cloud_session undoes
 * this.
 */
#include "cloud/device_sign_in.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "cloud/cloud_http.hpp"
#include "cloud/device_key.hpp"
#include "cloud/device_token.hpp"
#include "cloud/dpop.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/keyring.hpp"
#include "cloud/loopback_callback.hpp"
#include "net/http_request.hpp"
#include "base/guarded.hpp"

namespace korvanel::cloud {
namespace {

// A stored key's text, wiped when it goes.
struct SecretText {
  // Empty when the keyring has no entry, so the destructor then has nothing to wipe.
  std::optional<std::string> text;
  ~SecretText() {
    if (text) OPENSSL_cleanse(text->data(), text->size());
  }
};

// Stays empty until set_relay_loop_starter is called; until then start_relay_loop does nothing.
Guarded<RelayLoopStarter> g_relay_starter;

json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The pending nonce cleared only while it is still this flow's: a newer
// sign-in keeps its own.
void clear_pending_nonce(app::AppState& state, const std::optional<std::string>& flow_nonce) {
  // Example: flow A times out after the user has started flow B, so B's nonce stays pending. With
  // no flow nonce, as for a deep link that arrived while nothing was pending, whatever is pending
  // is cleared.
  state.cloud_sign_in_nonce.with([&](std::optional<std::string>& pending) {
    if (!pending) return;
    if (!flow_nonce || net::secrets_equal(*pending, *flow_nonce)) pending.reset();
  });
}

Result<json::Json> run_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                const std::string& code) {
  auto bundle = generate_device_key_pair();
  if (!bundle) return fail(bundle.error());
  const auto endpoints = cloud_endpoints();
  auto url = cloud_url(endpoints.relay_base, kDeviceExchangePath);
  if (!url) return fail(url.error());
  auto proof = build_dpop_proof(bundle->key, bundle->jwk, "POST", *url, std::nullopt);
  if (!proof) return fail(proof.error());

  // The new key goes into the keyring before the request is sent. If storing fails, nothing is
  // sent. Each failure path below calls restore on the earlier entry.
  const KeyringEntryBackup earlier(kInstancePrivateKeyEntry);
  if (auto stored = earlier.replace(encode_private_key_base64(bundle->key)); !stored) return fail(stored.error());

  // publicKey carries the same four members, in the same order, as the thumbprint input.
  const json::Json body = {
      {"code", code},
      {"keyThumbprint", bundle->thumbprint},
      {"proof", *proof},
      {"publicKey", {{"crv", bundle->jwk.crv}, {"kty", bundle->jwk.kty}, {"x", bundle->jwk.x}, {"y", bundle->jwk.y}}},
  };
  CloudRequest request{.method = "POST", .url = *url, .headers = {{"Content-Type", "application/json"}},
                       .body = json::dump_compact(body), .timeouts = kDeviceTokenTimeouts};
  auto response = cloud_http_send(endpoints, request);
  if (!response) {
    earlier.restore();
    return fail("Device code exchange failed: " + response.error());
  }
  // Any status outside 200–299 is a failure, and the response body is included in the message.
  if (response->status < 200 || response->status > 299) {
    earlier.restore();
    return fail("Device code exchange failed (" + http_status_text(response->status) + "): " + response->body);
  }
  auto answer = model::parse_device_exchange_response(response->body);
  if (!answer) {
    earlier.restore();
    return fail(answer.error());
  }
  // No restore happens past this point, so the new key stays stored once the answer has parsed.
  return after_device_exchange(runtime, state, *answer);
}

}  // namespace

bool cloud_credentials_configured(const config::Config& config) {
  // The checks short-circuit, so the keyring is read only for an enabled configuration that has a
  // non-empty instance id.
  if (!config.cloud_enabled || !config.cloud_instance_id || config.cloud_instance_id->empty()) return false;
  // SecretText wipes the loaded key text as soon as its presence has been checked.
  const SecretText key{load_instance_private_key()};
  return key.text.has_value();
}

json::Json get_cloud_status() {
  const auto config = config::load_config();
  return json::Json{{"email", optional_text(config.cloud_user_email)},
                    {"enabled", config.cloud_enabled},
                    {"hasToken", cloud_credentials_configured(config)},
                    {"instanceId", optional_text(config.cloud_instance_id)}};
}

Result<json::Json> cloud_sign_in(Runtime& runtime, const std::shared_ptr<app::AppState>& state) {
  // Aborting the earlier flow and clearing its nonce first means a callback or deep link from that
  // flow can no longer match.
  if (auto earlier = state->cloud_sign_in_task.exchange(std::nullopt)) earlier->abort();
  state->cloud_sign_in_nonce.set(std::nullopt);

  const std::string nonce = new_flow_nonce();
  LoopbackCallbackOptions options;
  options.nonce = nonce;
  options.redirect_url = cloud_endpoints().web_base + "/dashboard";
  const auto timing = callback_timing();
  options.wait = timing.wait;
  options.answer_wait = timing.answer_wait;
  // The closures hold AppState weakly so that the callback server does not keep it alive. After
  // shutdown, the exchange fails with a message and the timeout does nothing.
  std::weak_ptr<app::AppState> weak = state;
  Runtime* rt = &runtime;
  options.exchange = [rt, weak, nonce](std::string code) -> Status {
    auto alive = weak.lock();
    if (!alive) return fail(std::string("The application is shutting down"));
    return exchange_device_code(*rt, alive, code, nonce);
  };
  options.on_timeout = [weak, nonce] {
    auto alive = weak.lock();
    if (!alive) return;
    clear_pending_nonce(*alive, nonce);
    alive->emit(kCloudAuthTimeout, "null");
  };
  auto flow = start_loopback_callback_flow(runtime, std::move(options));
  if (!flow) return fail(flow.error());
  // The task and nonce are recorded only after the flow has started. A bind failure therefore
  // leaves no nonce pending, since it was cleared above.
  state->cloud_sign_in_task.set(flow->server);
  state->cloud_sign_in_nonce.set(nonce);
  return json::Json{{"nonce", nonce}, {"port", flow->port}};
}

Status exchange_device_code(Runtime& runtime, const std::shared_ptr<app::AppState>& state, const std::string& code,
                            const std::optional<std::string>& flow_nonce) {
  auto result = run_exchange(runtime, state, code);
  // The nonce is cleared before either event is emitted, on success and on failure alike.
  clear_pending_nonce(*state, flow_nonce);
  if (!result) {
    state->emit(kCloudAuthError, json::dump_compact(json::Json(result.error())));
    return fail(result.error());
  }
  state->emit(kCloudAuthComplete, json::dump_compact(*result));
  return {};
}

void deep_link_device_code_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                    std::string code) {
  // The nonce pending when the link arrives is read now, so the exchange later clears only that
  // nonce and leaves any newer flow's nonce alone. The outcome reaches the user only through the
  // emitted events.
  const auto nonce = state->cloud_sign_in_nonce.get();
  runtime.post_blocking([&runtime, state, code = std::move(code), nonce] {
    (void)exchange_device_code(runtime, state, code, nonce);
  });
}

json::Json apply_device_exchange_result(app::AppState& state, const model::DeviceExchangeResponse& response) {
  // The cache is always emptied first. An empty token in the answer then leaves nothing cached,
  // and the next get_device_access_token fetches a new one.
  clear_device_access_token_cache(state);
  if (!response.access_token.empty()) {
    cache_device_access_token(state, response.access_token, model::token_expiry_ms(now_ms(), response.expires_in));
  }
  // Saving cannot fail in a way the sign-in could mend; the identity then
  // lasts until the program ends.
  (void)config::update_config([&](config::Config& config) {
    config.cloud_instance_id = response.instance_id;
    // An empty email is stored as none rather than as an empty string.
    config.cloud_user_email = response.email && !response.email->empty() ? response.email : std::nullopt;
    config.cloud_enabled = true;
  });
  return json::Json{{"authMode", "dpop"},
                    {"email", optional_text(response.email)},
                    {"instanceId", response.instance_id},
                    {"name", optional_text(response.name)}};
}

json::Json after_device_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                 const model::DeviceExchangeResponse& response) {
  auto result = apply_device_exchange_result(*state, response);
  start_heartbeat_loop(runtime, state, true);
  start_relay_loop(runtime, state, true);
  return result;
}

// Runs whether or not each step finds anything to remove. cloud_sign_out passes true so the
// instance id survives sign-out.
void forget_cloud_identity(app::AppState& state, bool keep_instance_id) {
  delete_instance_private_key();
  clear_device_access_token_cache(state);
  (void)config::update_config([&](config::Config& config) {
    config.cloud_user_email.reset();
    if (!keep_instance_id) config.cloud_instance_id.reset();
    config.cloud_enabled = false;
  });
}

void clear_local_cloud_session(app::AppState& state, bool keep_instance_id) {
  // Each task is taken out of its slot before it is aborted, so a second clear finds nothing left
  // to abort.
  if (auto task = state.cloud_sign_in_task.exchange(std::nullopt)) task->abort();
  if (auto task = state.heartbeat_task.exchange(std::nullopt)) task->abort();
  state.heartbeat_started = false;
  if (auto task = state.relay_task.exchange(std::nullopt)) task->abort();
  state.relay_loop_running = false;
  state.relay_connected = false;
  state.relay_last_error.set(std::nullopt);
  state.relay_backoff_secs.set(std::nullopt);
  reset_unlink_signals(state);
  forget_cloud_identity(state, keep_instance_id);
}

// Clearing cannot fail, so this always answers true.
bool cloud_sign_out(app::AppState& state) {
  clear_local_cloud_session(state, true);
  return true;
}

void set_relay_loop_starter(RelayLoopStarter starter) { g_relay_starter.set(std::move(starter)); }

void start_relay_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart) {
  if (const auto starter = g_relay_starter.get()) starter(runtime, state, restart);
}

}  // namespace korvanel::cloud
