#pragma once
// The records of one self-update or install repair: how each is made, how it
// is published (the state slot, the page, an early heartbeat), what is kept
// in the configuration across the restart, and the remote request that
// starts an update.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "base/json.hpp"
#include "model/update_operation.hpp"

namespace korvanel::updates {

inline constexpr std::string_view kDesktopUpdate = "desktop_update";
inline constexpr std::string_view kDesktopRepair = "desktop_repair";
inline constexpr std::string_view kUpdateInProgress = "Update already in progress";

model::UpdateOperationState new_update_operation_state(std::string_view kind, std::string operation_id,
                                                       std::string_view phase,
                                                       std::optional<std::string> target_version,
                                                       std::string message, std::uint64_t requested_at);
model::UpdateOperationState desktop_update_operation(std::string operation_id, std::string_view phase,
                                                     std::optional<std::string> target_version,
                                                     std::string message, std::uint64_t requested_at);
model::UpdateOperationState desktop_repair_operation(std::string operation_id, std::string_view phase,
                                                     std::optional<std::string> target_version,
                                                     std::string message, std::uint64_t requested_at);

// "desktop-update-<ms>" / "desktop-repair-<ms>".
std::string operation_id_for(std::string_view kind, std::uint64_t requested_at);

// Replaces the current record, emits "desktop-update-operation" when the
// shell is there, and asks for an early heartbeat when a runtime is.
void publish_update_operation(const app::AppHandle& app, const model::UpdateOperationState& record);
// Stores an ended record as lastUpdateOutcome and clears the observation;
// any other phase stores nothing. Storage errors are dropped.
void save_update_operation(const model::UpdateOperationState& record);
void save_update_operation_state(const std::optional<model::PendingUpdateObservation>& observation);

// One hold of the slot's lock: when no operation is under way (none, or the
// current one ended), `record` becomes current and the answer is true;
// otherwise the slot is left alone and the current record is handed back.
struct ClaimOutcome {
  bool claimed = false;
  std::optional<model::UpdateOperationState> current;
};
ClaimOutcome claim_update_slot(app::AppState& state, const model::UpdateOperationState& record);

// The remote form of the desktop update, started detached once a remote
// request holds the slot.
using RemoteUpdateStarter =
    std::function<void(const app::AppHandle& app, std::string operation_id, std::uint64_t requested_at)>;

// The body of start_update_install_cmd: {accepted:false, operation, reason}
// while an operation runs, else {accepted:true, operationId, phase,
// targetVersion:null} once the update has been started.
json::Json remote_update_request(const app::AppHandle& app, const RemoteUpdateStarter& start);

}  // namespace korvanel::updates
