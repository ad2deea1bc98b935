#pragma once
// The registry of browsers connected to the bridge socket: what the desktop's
// remote access dialog lists and kicks. Entries live in
// AppState::remote_clients from a connection's registration to its teardown.
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::remote {

inline constexpr std::string_view kClientNotFound = "Client not found";
inline constexpr std::string_view kDefaultDeviceName = "Remote client";

struct ConnectedRemoteClient {
  std::string device_name;
  std::string ip;
  // Whole seconds since 1970 (UTC) at registration.
  std::int64_t connected_at = 0;
  // Ends the client's connection when fired; taken out by the first kick,
  // so a second kick while the connection closes fires nothing.
  std::function<void()> kick;
};

// {clientId, deviceName, ip, connectedAt}
json::Json connected_client_to_value(const std::string& client_id, const ConnectedRemoteClient& client);
// Every registered client, in client id order.
json::Json list_clients(app::AppState& state);
// Fires the client's kick signal when it still holds one; the entry stays
// until the connection's own teardown removes it. True, or "Client not found".
Result<json::Json> kick_client(app::AppState& state, const std::string& client_id);

}  // namespace korvanel::remote
