/*
 * Lists the browsers registered in AppState::remote_clients and kicks one of them. Both read the
 * map under its lock; a kick takes the callback out under the lock and fires it only after the
 * lock is released.
 */
#include "remote/clients.hpp"

#include <utility>

#include "app/app_state.hpp"

namespace korvanel::remote {

json::Json connected_client_to_value(const std::string& client_id, const ConnectedRemoteClient& client) {
  return json::Json{{"clientId", client_id},
                    {"deviceName", client.device_name},
                    {"ip", client.ip},
                    {"connectedAt", client.connected_at}};
}

json::Json list_clients(app::AppState& state) {
  json::Json list = json::Json::array();
  state.remote_clients.with([&](auto& clients) {
    // The map's own order is kept, so the list comes out in client id order.
    for (const auto& [id, client] : clients) list.push_back(connected_client_to_value(id, *client));
  });
  return list;
}

Result<json::Json> kick_client(app::AppState& state, const std::string& client_id) {
  std::function<void()> kick;
  const bool found = state.remote_clients.with([&](auto& clients) {
    const auto it = clients.find(client_id);
    if (it == clients.end()) return false;
    // The entry keeps a null kick afterwards, so a second kick still finds the client and returns
    // true but fires nothing.
    kick = std::exchange(it->second->kick, nullptr);
    return true;
  });
  if (!found) return fail(std::string(kClientNotFound));
  // Fired outside the lock: the connection's teardown takes it too.
  if (kick) kick();
  return json::Json(true);
}

}  // namespace korvanel::remote
