#include "relay/handoffs.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "cloud/relay_log.hpp"
#include "remote_desktop/session.hpp"
#include "tasks/task_runtime.hpp"

namespace korvanel::relay {

Status handle_media_signal(app::AppState& state, const std::string& client_id, const std::string& type,
                           const json::Json& payload, MediaSignalSender sender) {
  // The connection's writer queues the envelope; a connection that ended
  // meanwhile logs the loss itself, so the session sees every send accepted.
  remote_desktop::MediaSignalSender send = [sender = std::move(sender)](const std::string& frame_type,
                                                                       const json::Json& body) -> Status {
    sender(frame_type, body);
    return {};
  };
  return remote_desktop::handle_media_signal(state, client_id, type, payload, std::move(send));
}

void forget_media_client(app::AppState& state, const std::string& client_id) {
  (void)remote_desktop::remove_webrtc_session(state, client_id);
}

void handle_task_assign(const std::shared_ptr<app::AppState>& state, const json::Json& frame) {
  tasks::handle_task_assign_frame(state, frame);
}

}  // namespace korvanel::relay
