#pragma once
// One run of the self-update or of the install repair, and the part of it
// that must survive a restart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::model {

// The event that announces the current operation to the desktop page.
inline constexpr std::string_view kUpdateOperationEvent = "desktop-update-operation";

struct UpdateOperationState {
  static constexpr std::string_view kRecordName = "UpdateOperationState";

  std::string operation_id;
  std::string kind;   // "desktop_update" or "desktop_repair" when we write it
  std::string phase;  // "accepted", "running", "awaiting_restart", "completed", "failed"
  std::optional<std::string> target_version;
  std::optional<std::string> message;
  std::uint64_t requested_at = 0;
  std::uint64_t updated_at = 0;
  bool restart_managed_by_installer = true;

  // "completed" and "failed" end an operation.
  bool ended() const { return phase == "completed" || phase == "failed"; }

  template <class V>
  void fields(V& v) {
    v.required("operationId", operation_id);
    v.required("kind", kind);
    v.required("phase", phase);
    v.optional("targetVersion", target_version);
    v.optional("message", message);
    v.required("requestedAt", requested_at);
    v.required("updatedAt", updated_at);
    v.required("restartManagedByInstaller", restart_managed_by_installer);
  }
  bool operator==(const UpdateOperationState&) const = default;
};

struct PendingUpdateObservation {
  static constexpr std::string_view kRecordName = "PendingUpdateObservation";

  std::string operation_id;
  std::optional<std::string> target_version;
  std::uint64_t requested_at = 0;
  std::uint64_t updated_at = 0;

  template <class V>
  void fields(V& v) {
    v.required("operationId", operation_id);
    v.optional("targetVersion", target_version);
    v.required("requestedAt", requested_at);
    v.required("updatedAt", updated_at);
  }
  bool operator==(const PendingUpdateObservation&) const = default;
};

// A new record as the update flows build it: updatedAt = now and the restart
// left to the installer.
UpdateOperationState make_update_operation(std::string kind, std::string phase, std::string operation_id,
                                           std::optional<std::string> target_version,
                                           std::optional<std::string> message, std::uint64_t requested_at);

}  // namespace korvanel::model
