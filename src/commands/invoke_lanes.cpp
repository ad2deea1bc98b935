/*
 * Backs each Lane with one InvokeThread, held in an array indexed by the enum's value. post
 * appends a job to that thread's queue. run wraps a body in a promise and blocks its caller until
 * the lane has run it. Destroying the array stops each thread only after its queue has drained.
 */
#include "commands/invoke_lanes.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "commands/command_table.hpp"

namespace korvanel::commands {
namespace {

// Runs jobs one after another on a thread of its own.
class InvokeThread {
 public:
  // thread_ is the last member, so the mutex, queue and flag exist before loop() starts.
  InvokeThread() : thread_([this] { loop(); }) {}
  // The flag is set under the lock so the waiting thread cannot miss it, and join waits while
  // loop() drains the queue.
  ~InvokeThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  InvokeThread(const InvokeThread&) = delete;
  InvokeThread& operator=(const InvokeThread&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Queued invokes are still answered when stopping.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs outside the lock, so post() from another thread, or from the job itself,
      // never waits on it.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Must equal the number of Lane values, because post indexes the array by the enum's value.
constexpr std::size_t kLaneCount = 3;

}  // namespace

std::string_view lane_name(Lane lane) {
  switch (lane) {
    case Lane::State:
      return "state";
    case Lane::Terminal:
      return "terminal";
    case Lane::Input:
      return "input";
  }
  return "state";
}

struct InvokeLanes::Impl {
  std::array<InvokeThread, kLaneCount> threads;
};

InvokeLanes::InvokeLanes() : impl_(std::make_unique<Impl>()) {}

InvokeLanes::~InvokeLanes() = default;

void InvokeLanes::post(Lane lane, std::function<void()> job) {
  impl_->threads[static_cast<std::size_t>(lane)].post(std::move(job));
}

// Capturing by reference is sound only because future.get() blocks until the job has finished; an
// exception thrown by body is rethrown there. It must not be called from that lane's own thread.
Result<json::Json> InvokeLanes::run(Lane lane, std::function<Result<json::Json>()> body) {
  std::promise<Result<json::Json>> answer;
  auto future = answer.get_future();
  post(lane, [&answer, &body] {
    try {
      answer.set_value(body());
    } catch (...) {
      answer.set_exception(std::current_exception());
    }
  });
  return future.get();
}

// Always consults the desktop table, so a remote caller gets the same lane as the desktop.
std::optional<Lane> desktop_lane_of(std::string_view command) {
  const CommandEntry* entry = desktop_command_table()->find(command);
  if (entry == nullptr || entry->info.mode != Mode::Sync) return std::nullopt;
  return entry->info.lane;
}

}  // namespace korvanel::commands
