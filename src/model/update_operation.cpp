#include "model/update_operation.hpp"

#include "base/clock.hpp"

namespace korvanel::model {

UpdateOperationState make_update_operation(std::string kind, std::string phase, std::string operation_id,
                                           std::optional<std::string> target_version,
                                           std::optional<std::string> message, std::uint64_t requested_at) {
  UpdateOperationState s;
  s.kind = std::move(kind);
  s.phase = std::move(phase);
  s.operation_id = std::move(operation_id);
  s.target_version = std::move(target_version);
  s.message = std::move(message);
  s.requested_at = requested_at;
  s.updated_at = now_ms();
  s.restart_managed_by_installer = true;
  return s;
}

}  // namespace korvanel::model
