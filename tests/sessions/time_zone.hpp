#pragma once
#include <ctime>
#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace korvanel::sessions {

// TZ set for one scope; the C library is told at once, and again when the
// previous value comes back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    env_.emplace();
    env_->set("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<korvanel::testing::ScopedEnv> env_;
};

}  // namespace korvanel::sessions
