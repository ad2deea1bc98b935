#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace korvanel::commands {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("Invalid argument `{}` of command {}: {}", key, command, reason);
}

namespace detail {

Result<PendingRecord> read_pending_record(const json::Json& value, std::string_view record_name) {
  if (!value.is_object()) return fail(json::detail::type_error(value, fmt::format("struct {}", record_name)));
  return PendingRecord{value};
}

}  // namespace detail
}  // namespace korvanel::commands
