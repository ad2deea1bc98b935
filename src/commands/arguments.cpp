/*
 * Formats the message for one named command argument that cannot be extracted.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace korvanel::commands {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("Invalid argument `{}` of command {}: {}", key, command, reason);
}

}  // namespace korvanel::commands
