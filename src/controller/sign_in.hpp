#pragma once
// Controller sign-in and step-up by browser round trip, on the loopback
// callback flow the device sign-in uses. Sign-in makes a new controller key
// and exchanges the browser's code with it for the controller session;
// step-up exchanges its code, with the existing credentials, for a
// short-lived step-up token. A deep link may carry either code instead.
//
// A failed sign-in exchange puts the earlier controller key back (or removes
// the new one when there was none), so the configuration and the key entry
// never disagree about who this controller is.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel {
class Runtime;
}
namespace korvanel::app {
class AppState;
}

namespace korvanel::controller {

inline constexpr std::string_view kControllerExchangePath = "/api/controllers/exchange";
inline constexpr std::string_view kStepUpExchangePath = "/api/controllers/step-up/exchange";
inline constexpr std::string_view kControllerAuthComplete = "controller-auth-complete";
inline constexpr std::string_view kControllerAuthError = "controller-auth-error";
inline constexpr std::string_view kControllerAuthTimeout = "controller-auth-timeout";
inline constexpr std::string_view kStepUpComplete = "controller-step-up-complete";
inline constexpr std::string_view kStepUpError = "controller-step-up-error";
inline constexpr std::string_view kStepUpTimeout = "controller-step-up-timeout";
inline constexpr std::string_view kNotEnrolled = "Controller device is not enrolled";

// Aborts an earlier sign-in, starts the callback server and its waiter;
// {displayName, nonce, platform, port}. Fails only when no port can be bound.
Result<json::Json> controller_sign_in(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                      std::string platform, std::string display_name);

// The same for a step-up; {controllerDeviceId, mode "step_up", nonce, port},
// or "Controller device is not enrolled" without starting anything.
Result<json::Json> controller_step_up(Runtime& runtime, const std::shared_ptr<app::AppState>& state);

// One sign-in exchange, blocking, with its events: the pending flow cleared
// (while it is still `flow_nonce`'s; none: whatever is pending), then
// "controller-auth-complete" or "controller-auth-error".
Status exchange_controller_code(app::AppState& state, const std::string& code, const std::string& platform,
                                const std::string& display_name, const std::optional<std::string>& flow_nonce);

// One step-up exchange, blocking, with its events. Its 401 does not sign
// the controller out.
Status exchange_controller_step_up_code(app::AppState& state, const std::string& code,
                                        const std::optional<std::string>& flow_nonce);

// The codes of deep links whose nonce the shell has matched, exchanged on
// the blocking pool.
void deep_link_controller_code_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                        std::string code, std::string platform, std::string display_name);
void deep_link_controller_step_up_exchange(Runtime& runtime, const std::shared_ptr<app::AppState>& state,
                                           std::string code);

}  // namespace korvanel::controller
