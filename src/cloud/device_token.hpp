#pragma once
// The workstation's short-lived access token: obtained with a DPoP proof of
// the device key, kept in memory, reused until 30 s before it expires; and
// the three headers of every request the workstation authenticates with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cloud/cloud_http.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

inline constexpr std::string_view kDeviceTokenPath = "/api/device/token";
inline constexpr std::string_view kMissingInstanceKey = "Instance private key not found in keyring";
// The one failure that means the cloud no longer knows this workstation.
inline constexpr std::string_view kDeviceUnlinked = "DEVICE_UNLINKED";

// The cached token, or a new one from the relay service. Nothing leaves the
// machine without a stored key; each failed refresh counts one workstation
// re-authentication failure.
Result<std::string> get_device_access_token(app::AppState& state);

// Authorization, DPoP (bound to the token, htm = method, htu = url) and
// Content-Type, in that order, for the caller to send with its own body.
Result<std::vector<CloudHeader>> send_device_authenticated_request(app::AppState& state, std::string_view method,
                                                                   std::string_view url);

void cache_device_access_token(app::AppState& state, std::string token, std::uint64_t expires_at_ms);
std::optional<std::pair<std::string, std::uint64_t>> cached_device_access_token(app::AppState& state);
void clear_device_access_token_cache(app::AppState& state);

}  // namespace korvanel::cloud
