#pragma once
// Where the relay hands frames to other rooms: the media signalling of
// remote-desktop sessions and the cloud's task assignments, one function
// each.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::relay {

// Sends one "media" envelope (type, payload) back to the client the
// signalling belongs to.
using MediaSignalSender = std::function<void(std::string type, json::Json payload)>;

// A "media" envelope of one client for the remote-desktop signalling.
Status handle_media_signal(app::AppState& state, const std::string& client_id, const std::string& type,
                           const json::Json& payload, MediaSignalSender sender);
// The client has left: its remote-desktop session goes with it.
void forget_media_client(app::AppState& state, const std::string& client_id);
// A "task.assign" control frame, whole.
void handle_task_assign(const std::shared_ptr<app::AppState>& state, const json::Json& frame);

}  // namespace korvanel::relay
