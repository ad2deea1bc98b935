/*
 * Builds, publishes, persists and claims the records of a desktop update or repair operation. A
 * record goes through publish_update_operation into the app state slot, to the shell as an event,
 * and to an early heartbeat. Ended records are kept in the configuration through
 * save_update_operation. claim_update_slot guards the single slot shared by local and remote
 * starts. remote_update_request chains these in the order a remote start needs: claim, clear the
 * saved observation, publish "accepted", then start.
 */
#include "updates/operation.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "cloud/heartbeat.hpp"
#include "config/config.hpp"

namespace korvanel::updates {

model::UpdateOperationState new_update_operation_state(std::string_view kind, std::string operation_id,
                                                       std::string_view phase,
                                                       std::optional<std::string> target_version,
                                                       std::string message, std::uint64_t requested_at) {
  return model::make_update_operation(std::string(kind), std::string(phase), std::move(operation_id),
                                      std::move(target_version), std::move(message), requested_at);
}

model::UpdateOperationState desktop_update_operation(std::string operation_id, std::string_view phase,
                                                     std::optional<std::string> target_version,
                                                     std::string message, std::uint64_t requested_at) {
  return new_update_operation_state(kDesktopUpdate, std::move(operation_id), phase, std::move(target_version),
                                    std::move(message), requested_at);
}

model::UpdateOperationState desktop_repair_operation(std::string operation_id, std::string_view phase,
                                                     std::optional<std::string> target_version,
                                                     std::string message, std::uint64_t requested_at) {
  return new_update_operation_state(kDesktopRepair, std::move(operation_id), phase, std::move(target_version),
                                    std::move(message), requested_at);
}

// Any kind other than kDesktopRepair gets the update prefix; requested_at 42 with kDesktopUpdate
// gives "desktop-update-42".
std::string operation_id_for(std::string_view kind, std::uint64_t requested_at) {
  return fmt::format("{}{}", kind == kDesktopRepair ? "desktop-repair-" : "desktop-update-", requested_at);
}

void publish_update_operation(const app::AppHandle& app, const model::UpdateOperationState& record) {
  app.state->update_operation.set(record);
  app.emit(model::kUpdateOperationEvent, json::write_record(record).dump());
  // The heartbeat is skipped when no runtime is attached, though the slot and event are still
  // updated.
  if (app.runtime != nullptr) cloud::push_heartbeat_soon(*app.runtime, app.state);
}

void save_update_operation(const model::UpdateOperationState& record) {
  // Records still under way are never written, so the stored outcome is always an ended one; the
  // pending observation is cleared only after the outcome is stored.
  if (!record.ended()) return;
  (void)config::update_config([&](config::Config& c) { c.last_update_outcome = record; });
  save_update_operation_state(std::nullopt);
}

void save_update_operation_state(const std::optional<model::PendingUpdateObservation>& observation) {
  (void)config::update_config([&](config::Config& c) { c.pending_update_observation = observation; });
}

ClaimOutcome claim_update_slot(app::AppState& state, const model::UpdateOperationState& record) {
  ClaimOutcome outcome;
  // The check and the replacement happen under one hold of the slot, so two concurrent claims
  // cannot both see a free slot.
  state.update_operation.with([&](std::optional<model::UpdateOperationState>& current) {
    if (current && !current->ended()) {
      outcome.current = current;
      return;
    }
    current = record;
    outcome.claimed = true;
  });
  return outcome;
}

json::Json remote_update_request(const app::AppHandle& app, const RemoteUpdateStarter& start) {
  const std::uint64_t requested_at = now_ms();
  const std::string id = operation_id_for(kDesktopUpdate, requested_at);
  const auto accepted =
      desktop_update_operation(id, "accepted", std::nullopt, "Accepted remote update request. Checking for update.",
                               requested_at);
  // The slot is claimed before anything is published or started, so a refused request leaves the
  // running operation's record untouched and hands it back instead.
  const auto claim = claim_update_slot(*app.state, accepted);
  if (!claim.claimed) {
    return json::Json{{"accepted", false},
                      {"operation", json::to_generic(json::write_record(*claim.current))},
                      {"reason", "update_in_progress"}};
  }
  // A stale observation from an earlier run is dropped before the new operation is announced.
  save_update_operation_state(std::nullopt);
  publish_update_operation(app, accepted);
  // The "accepted" record is already current here, which is what the started operation expects to
  // continue from.
  start(app, id, requested_at);
  return json::Json{{"accepted", true}, {"operationId", id}, {"phase", "accepted"}, {"targetVersion", nullptr}};
}

}  // namespace korvanel::updates
