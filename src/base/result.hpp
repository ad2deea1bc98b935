#pragma once
// Errors travel as values: a Result carries either the value or the
// user-facing English text of what went wrong.
#include <expected>
#include <string>
#include <utility>

namespace korvanel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace korvanel
