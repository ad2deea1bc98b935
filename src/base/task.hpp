#pragma once
// A handle to a running background task that can be aborted. Loops check
// `aborted()` at their waits; coroutine tasks are also cancelled at their
// next asynchronous operation (see Runtime::spawn).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace korvanel {

class TaskHandle {
 public:
  struct State {
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::function<void()> on_abort;  // set by the runtime for coroutine tasks
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void abort() const {
    if (!state_) return;
    if (state_->aborted.exchange(true)) return;
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->on_abort;
    }
    if (hook) hook();
  }
  bool aborted() const { return state_ && state_->aborted.load(); }
  bool finished() const { return !state_ || state_->finished.load(); }
  explicit operator bool() const { return state_ != nullptr; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvanel
