/*
 * Runs the browser-based controller sign-in and step-up flows. Each start aborts the earlier flow
 * of its kind, opens a loopback callback server under a fresh nonce, and records the server and
 * nonce in AppState. A code that arrives by callback or deep link goes through
 * exchange_controller_code or exchange_controller_step_up_code. These run the network exchange,
 * clear the pending nonce if it is still theirs, and emit a complete or error event. Sign-in
 * writes a newly generated device key into the credential store and restores the earlier entry if
 * the exchange fails; step-up signs with the existing key through authorize_controller_request.
 */
#include "controller/sign_in.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "base/runtime.hpp"
#include "cloud/device_key.hpp"
#include "cloud/dpop.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/keyring.hpp"
#include "cloud/loopback_callback.hpp"
#include "config/config.hpp"
#include "controller/identity.hpp"
#include "model/cloud_api.hpp"
#include "net/http_request.hpp"

namespace korvanel::controller {
namespace {

// The texts the loopback callback server shows in the browser for each outcome of a controller
// flow.
cloud::CallbackPageTexts controller_pages() {
  cloud::CallbackPageTexts pages;
  pages.success = "Controller linked!";
  pages.success_line = "Redirecting...";
  pages.failure = "Controller linking failed";
  pages.missing_code = "Missing controller code";
  pages.pending = "Controller linking is still in progress";
  return pages;
}

// A pending nonce cleared only while it is still this flow's: a newer start
// keeps its own.
bool still_pending(const std::string& pending, const std::optional<std::string>& flow_nonce) {
  // With no flow nonce, as from a deep link that found no pending flow, any pending value is
  // cleared. Otherwise the value is cleared only when it equals this flow's nonce, compared
  // through secrets_equal.
  return !flow_nonce || net::secrets_equal(pending, *flow_nonce);
}

void clear_sign_in_flow(app::AppState& state, const std::optional<std::string>& flow_nonce) {
  state.controller_sign_in_pending.with([&](std::optional<app::ControllerSignInFlow>& pending) {
    // The check and the reset happen inside one with() call on the slot, so no other with() on it
    // can come between them.
    if (pending && still_pending(pending->nonce, flow_nonce)) pending.reset();
  });
}

void clear_step_up_nonce(app::AppState& state, const std::optional<std::string>& flow_nonce) {
  state.step_up_nonce.with([&](std::optional<std::string>& pending) {
    if (pending && still_pending(*pending, flow_nonce)) pending.reset();
  });
}

Result<json::Json> run_sign_in_exchange(app::AppState& state, const std::string& code, const std::string& platform,
                                        const std::string& display_name) {
  // Every sign-in creates a new key pair, which replaces the stored controller key once the
  // exchange succeeds.
  auto bundle = cloud::generate_device_key_pair();
  if (!bundle) return fail(bundle.error());
  auto client = build_controller_http_client();
  if (!client) return fail(client.error());
  auto url = cloud::cloud_url(client->endpoints.relay_base, kControllerExchangePath);
  if (!url) return fail(url.error());
  // Signed with the new key and no token; the proof goes in the JSON body, not in a DPoP header.
  auto proof = cloud::build_dpop_proof(bundle->key, bundle->jwk, "POST", *url, std::nullopt);
  if (!proof) return fail(proof.error());

  // The new key is put in the store before the request. Each failure path below calls restore() to
  // bring back the earlier entry, so a failed sign-in leaves any previous key as it was.
  const cloud::KeyringEntryBackup earlier(cloud::kControllerPrivateKeyEntry);
  if (auto stored = earlier.replace(cloud::encode_private_key_base64(bundle->key)); !stored) {
    return fail(stored.error());
  }
  const json::Json body = {
      {"code", code},
      {"displayName", display_name},
      {"keyThumbprint", bundle->thumbprint},
      {"platform", platform},
      {"proof", *proof},
      {"publicKey", {{"crv", bundle->jwk.crv}, {"kty", bundle->jwk.kty}, {"x", bundle->jwk.x}, {"y", bundle->jwk.y}}},
  };
  // Sent without an Authorization header: the code, the public key and the proof stand in for it.
  auto response = client->send({.method = "POST", .url = *url, .headers = {{"Content-Type", "application/json"}},
                                .body = json::dump_compact(body)});
  if (!response) {
    earlier.restore();
    return fail("Controller code exchange failed: " + response.error());
  }
  if (response->status < 200 || response->status > 299) {
    earlier.restore();
    return fail("Controller code exchange failed (" + cloud::http_status_text(response->status) +
                "): " + response->body);
  }
  auto answer = model::parse_controller_exchange_response(response->body);
  if (!answer) {
    earlier.restore();
    return fail(answer.error());
  }
  // From here the new key stays in the store and the session is applied, so no later step restores
  // the earlier entry.
  auto applied = apply_controller_exchange(state, *answer, platform, display_name);
  // The session stands without the profile; the next switch or sign-in
  // fills it in.
  (void)fetch_controller_profile(state);
  return applied;
}

Result<json::Json> run_step_up_exchange(app::AppState& state, const std::string& code) {
  auto client = build_controller_http_client();
  if (!client) return fail(client.error());
  auto url = cloud::cloud_url(client->endpoints.relay_base, kStepUpExchangePath);
  if (!url) return fail(url.error());
  // Step-up requires the controller to be signed in already; this may refresh the access token
  // before the request is sent.
  auto headers = authorize_controller_request(state, "POST", *url);
  if (!headers) return fail(headers.error());
  auto response = client->send({.method = "POST", .url = *url, .headers = std::move(*headers),
                                .body = json::dump_compact(json::Json{{"code", code}})});
  if (!response) return fail("Controller step-up exchange failed: " + response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("Controller step-up exchange failed (" + cloud::http_status_text(response->status) +
                "): " + response->body);
  }
  auto token = model::parse_controller_step_up_response(response->body);
  if (!token) return fail(token.error());
  // Caches the step-up token and returns {expiresIn, stepUp: true} as the event payload.
  return store_controller_step_up_token(state, *token);
}

using FlowExchange = std::function<Status(app::AppState&, const std::string& code, const std::string& nonce)>;
using FlowClear = void (*)(app::AppState&, const std::optional<std::string>&);

// The callback server and waiter of one flow kind (its earlier one already
// aborted): the code goes to `exchange`; no code in time clears the flow's
// pending nonce and emits `timeout_event`. The state is held weakly, since
// the state holds the server.
Result<cloud::LoopbackCallbackFlow> start_flow(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                               const std::string& nonce, FlowExchange exchange, FlowClear clear,
                                               std::string_view timeout_event) {
  std::weak_ptr<app::AppState> weak = state;
  cloud::LoopbackCallbackOptions options;
  options.nonce = nonce;
  // After a callback, the browser is sent to the account page of the current web base.
  options.redirect_url = cloud::cloud_endpoints().web_base + "/dashboard/account";
  options.pages = controller_pages();
  const auto timing = cloud::callback_timing();
  options.wait = timing.wait;
  options.answer_wait = timing.answer_wait;
  // Each handler carries its own flow's nonce, so a late callback from an aborted flow cannot
  // clear a newer flow's pending nonce. If the state is gone, the code is refused.
  options.exchange = [weak, nonce, exchange = std::move(exchange)](std::string code) -> Status {
    auto alive = weak.lock();
    if (!alive) return fail(std::string("The application is shutting down"));
    return exchange(*alive, code, nonce);
  };
  // On timeout, the pending nonce is cleared only if it is still this flow's, and the event is
  // emitted with a JSON null payload.
  options.on_timeout = [weak, nonce, clear, timeout_event] {
    auto alive = weak.lock();
    if (!alive) return;
    clear(*alive, nonce);
    alive->emit(timeout_event, "null");
  };
  return cloud::start_loopback_callback_flow(runtime, std::move(options));
}

}  // namespace

Result<json::Json> controller_sign_in(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                      std::string platform, std::string display_name) {
  // exchange() takes the earlier server out of the slot and aborts it, so at most one sign-in
  // server stays recorded.
  if (auto earlier = state->controller_sign_in_task.exchange(std::nullopt)) earlier->abort();
  state->controller_sign_in_pending.set(std::nullopt);

  const std::string nonce = cloud::new_flow_nonce();
  auto exchange = [platform, display_name](app::AppState& alive, const std::string& code, const std::string& flow) {
    return exchange_controller_code(alive, code, platform, display_name, flow);
  };
  auto flow = start_flow(runtime, state, nonce, std::move(exchange), &clear_sign_in_flow, kControllerAuthTimeout);
  if (!flow) return fail(flow.error());
  // The task and pending flow are recorded only after the server has started. If starting fails,
  // both stay empty from the clearing above.
  state->controller_sign_in_task.set(flow->server);
  state->controller_sign_in_pending.set(app::ControllerSignInFlow{nonce, platform, display_name});
  // The caller uses the nonce and port to build the browser sign-in request.
  return json::Json{{"displayName", display_name}, {"nonce", nonce}, {"platform", platform}, {"port", flow->port}};
}

Result<json::Json> controller_step_up(Runtime& runtime, const std::shared_ptr<app::AppState>& state) {
  if (auto earlier = state->step_up_task.exchange(std::nullopt)) earlier->abort();
  state->step_up_nonce.set(std::nullopt);
  const auto config = config::load_config();
  // Enrolment is checked after the earlier step-up flow has been aborted, so even a refused start
  // cancels the previous flow.
  if (!config.cloud_controller_device_id || config.cloud_controller_device_id->empty()) {
    return fail(std::string(kNotEnrolled));
  }

  const std::string nonce = cloud::new_flow_nonce();
  auto exchange = [](app::AppState& alive, const std::string& code, const std::string& flow) {
    return exchange_controller_step_up_code(alive, code, flow);
  };
  auto flow = start_flow(runtime, state, nonce, std::move(exchange), &clear_step_up_nonce, kStepUpTimeout);
  if (!flow) return fail(flow.error());
  state->step_up_task.set(flow->server);
  state->step_up_nonce.set(nonce);
  return json::Json{{"controllerDeviceId", *config.cloud_controller_device_id},
                    {"mode", "step_up"},
                    {"nonce", nonce},
                    {"port", flow->port}};
}

Status exchange_controller_code(app::AppState& state, const std::string& code, const std::string& platform,
                                const std::string& display_name, const std::optional<std::string>& flow_nonce) {
  auto result = run_sign_in_exchange(state, code, platform, display_name);
  // Cleared whether the exchange succeeded or failed, so the pending flow does not outlive its one
  // code.
  clear_sign_in_flow(state, flow_nonce);
  if (!result) {
    // The error text is sent as a JSON string and also returned to the caller.
    state.emit(kControllerAuthError, json::dump_compact(json::Json(result.error())));
    return fail(result.error());
  }
  state.emit(kControllerAuthComplete, json::dump_compact(*result));
  return {};
}

Status exchange_controller_step_up_code(app::AppState& state, const std::string& code,
                                        const std::optional<std::string>& flow_nonce) {
  auto result = run_step_up_exchange(state, code);
  clear_step_up_nonce(state, flow_nonce);
  if (!result) {
    state.emit(kStepUpError, json::dump_compact(json::Json(result.error())));
    return fail(result.error());
  }
  state.emit(kStepUpComplete, json::dump_compact(*result));
  return {};
}

void deep_link_controller_code_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                        std::string code, std::string platform, std::string display_name) {
  std::optional<std::string> nonce;
  // Takes the nonce pending at the time of the call. With none pending, the exchange later clears
  // whatever flow is pending by then.
  if (const auto pending = state->controller_sign_in_pending.get()) nonce = pending->nonce;
  // Runs the exchange on the runtime's blocking pool, holding the state strongly until it
  // finishes. The returned status is dropped because the outcome is reported through the emitted
  // events.
  runtime.post_blocking([state, code = std::move(code), platform = std::move(platform),
                         display_name = std::move(display_name), nonce] {
    (void)exchange_controller_code(*state, code, platform, display_name, nonce);
  });
}

void deep_link_controller_step_up_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                           std::string code) {
  // As with sign-in, a missing nonce lets the exchange clear whichever step-up nonce is pending
  // when it finishes.
  const auto nonce = state->step_up_nonce.get();
  runtime.post_blocking([state, code = std::move(code), nonce] {
    (void)exchange_controller_step_up_code(*state, code, nonce);
  });
}

}  // namespace korvanel::controller
