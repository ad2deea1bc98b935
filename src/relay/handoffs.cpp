#include "relay/handoffs.hpp"

#include "app/app_state.hpp"
#include "cloud/relay_log.hpp"
#include "remote_desktop/session.hpp"
#include "tasks/task_runtime.hpp"

namespace korvanel::relay {

Status handle_media_signal(app::AppState&, const std::string&, const std::string&, const json::Json&,
                           MediaSignalSender) {
  return fail("Not available yet");
}

void forget_media_client(app::AppState& state, const std::string& client_id) {
  const auto registry = state.webrtc_sessions.get();
  if (!registry) return;
  std::lock_guard lock(registry->mutex);
  registry->sessions.erase(client_id);
}

void handle_task_assign(const std::shared_ptr<app::AppState>& state, const json::Json& frame) {
  tasks::handle_task_assign_frame(state, frame);
}

}  // namespace korvanel::relay
