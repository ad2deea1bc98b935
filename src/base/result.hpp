#pragma once
// Errors travel as values: a Result carries either the value or the
// user-facing English text of what went wrong.
//
// Result is a thin class over std::expected rather than an alias so that it
// can be [[nodiscard]]: with -Werror=unused-result (set for the whole tree)
// a call whose error nobody looks at does not build.
#include <expected>
#include <string>
#include <utility>

namespace korvanel {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Two Results compare as their std::expected bases; without this the
  // standard's value comparison would take the other Result for a value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace korvanel
