#pragma once
// The answers both dispatchers (the desktop's and the remote one) give for a
// command that is not built yet and for a body that threw.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

namespace korvanel::app {

inline std::string not_available(std::string_view command) { return fmt::format("Not available yet: {}", command); }

inline std::string body_failed(std::string_view command, const std::exception& error) {
  return fmt::format("Command {} failed: {}", command, error.what());
}

}  // namespace korvanel::app
