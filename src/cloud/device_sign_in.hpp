#pragma once
// Device sign-in by browser round trip: the workstation's browser signs the
// user in at the dashboard and comes back to a loopback callback (or a deep
// link) with a one-time code, which the workstation exchanges, with a new
// key and a proof of it, for its identity and a first access token. Also
// the cloud status, and the clearing of the local cloud session that
// sign-out and a confirmed unlink share.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "model/cloud_api.hpp"

namespace korvanel {
class Runtime;
}
namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

inline constexpr std::string_view kDeviceExchangePath = "/api/device/exchange";
inline constexpr std::string_view kCloudAuthComplete = "cloud-auth-complete";
inline constexpr std::string_view kCloudAuthError = "cloud-auth-error";
inline constexpr std::string_view kCloudAuthTimeout = "cloud-auth-timeout";

// `cloud_sign_in`: aborts an earlier sign-in, starts the callback server and
// its waiter, answers {nonce, port}; fails only when the port cannot be
// bound.
Result<json::Json> cloud_sign_in(Runtime& runtime, const std::shared_ptr<app::AppState>& state);

// `get_cloud_status`: {email, enabled, hasToken, instanceId}.
json::Json get_cloud_status();

// `cloud_sign_out`: the local session cleared, the instance id kept.
bool cloud_sign_out(app::AppState& state);

// The code of a deep link whose nonce the shell has matched: exchanged as a
// task of its own, with the same events as the loopback path.
void deep_link_device_code_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                    std::string code);

// One exchange, blocking: a new key stored (the earlier one kept aside),
// the code sent with it, and on success the identity stored and the loops
// restarted. Any failure puts the earlier key back (or removes the new one
// when there was none) and changes nothing else. Emits "cloud-auth-complete"
// or "cloud-auth-error" after clearing the pending nonce when it is still
// `flow_nonce` (none: whatever is pending).
Status exchange_device_code(Runtime& runtime, const std::shared_ptr<app::AppState>& state, const std::string& code,
                            const std::optional<std::string>& flow_nonce);

// The identity and token of a good answer stored; the sign-in result
// {authMode "dpop", email, instanceId, name}.
json::Json apply_device_exchange_result(app::AppState& state, const model::DeviceExchangeResponse& response);

// apply_device_exchange_result, then the heartbeat restarted, then the host
// relay loop.
json::Json after_device_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                 const model::DeviceExchangeResponse& response);

// Linked, as far as this machine can tell: enabled, an instance id, and a
// key entry that can be read.
bool cloud_credentials_configured(const config::Config& config);

// The tasks stopped, flags and relay status cleared, the identity forgotten.
void clear_local_cloud_session(app::AppState& state, bool keep_instance_id);
// The key deleted, the token cache emptied, the configuration unlinked.
void forget_cloud_identity(app::AppState& state, bool keep_instance_id);

// The host relay loop, which lives in its own room: it registers how it
// starts, and the sign-in and start-up call it through here. Without one
// registered nothing starts.
using RelayLoopStarter = std::function<void(Runtime&, const std::shared_ptr<app::AppState>&, bool restart)>;
void set_relay_loop_starter(RelayLoopStarter starter);
void start_relay_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart);

}  // namespace korvanel::cloud
