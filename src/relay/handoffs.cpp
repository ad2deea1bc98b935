#include "relay/handoffs.hpp"

#include "app/app_state.hpp"
#include "cloud/relay_log.hpp"

namespace korvanel::relay {

Status handle_media_signal(app::AppState&, const std::string&, const std::string&, const json::Json&,
                           MediaSignalSender) {
  return fail("Not available yet");
}

void forget_media_client(app::AppState& state, const std::string& client_id) {
  state.webrtc_sessions.with([&](auto& sessions) { sessions.erase(client_id); });
}

void handle_task_assign(app::AppState& state, const json::Json&) {
  cloud::relay_log(state, "Ignoring task.assign: cloud tasks are not available yet");
}

}  // namespace korvanel::relay
