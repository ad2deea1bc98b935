#include "app/app_state.hpp"

namespace korvanel::app {

AppState::AppState() = default;

// Resources are released in the order the state lists them: terminals first,
// so nothing later still feeds a terminal that is going away.
AppState::~AppState() {
  // Taken out first so that the registry ends its terminals outside the lock.
  terminals.exchange(nullptr);
  remote_host.set(nullptr);
  tunnel.set(nullptr);
  remote_clients.with([](auto& m) { m.clear(); });
  heartbeat_task.set(std::nullopt);
  cloud_sign_in_task.set(std::nullopt);
  controller_sign_in_task.set(std::nullopt);
  step_up_task.set(std::nullopt);
  relay_task.set(std::nullopt);
  app_handle.set(nullptr);
  relay_client_sessions.with([](auto& m) { m.clear(); });
  relay_metrics.set(nullptr);
  webrtc_sessions.set(nullptr);
  worker_tasks.with([](auto& m) { m.clear(); });
  e2e_fixture.set(nullptr);
  automation_bridge.set(nullptr);
  automation_pending.with([](auto& m) { m.clear(); });
  heartbeat_snapshot_cache.set(nullptr);
}

std::string AppState::next_terminal_id() {
  const std::uint32_t n = terminal_counter.with([](std::uint32_t& c) { return ++c; });
  return "term-" + std::to_string(n);
}

void AppState::emit(std::string_view event, std::string payload_json) {
  std::shared_ptr<EventSink> sink = app_handle.get();
  if (sink) sink->emit(event, std::move(payload_json));
}

void AppState::publish_remote_event(std::string message_json) { remote_events.send(std::move(message_json)); }

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(); }

std::shared_ptr<AppContext> new_app_context(std::size_t capacity) { return std::make_shared<AppContext>(capacity); }

}  // namespace korvanel::app
