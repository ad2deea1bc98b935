#pragma once
// A process-wide setting that tests (or a room wired in at start-up) may
// replace while loops read it: the waits of the cloud loops and the seams
// through which later rooms plug in.
#include <mutex>
#include <utility>

namespace korvanel::cloud {

template <class T>
class Tunable {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace korvanel::cloud
