// The thread that makes the one-shot captures. A thread's copying state
// (its connection, its shared-memory segment, the image over it) is kept
// for the next copy; made on whichever blocking thread the request landed
// on, every capture built all of it again on a thread that had none (a
// connection, and a segment the size of the screen faulted in on both
// sides of it), and each blocking thread kept one more of them.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "capture/internal.hpp"

namespace korvanel::capture::detail {
namespace {

// Never destroyed: a capture may still be under way while the process exits.
class CaptureThread {
 public:
  static CaptureThread& instance() {
    static auto* thread = new CaptureThread();
    return *thread;
  }

  Result<json::Json> run(const std::function<Result<json::Json>()>& work) {
    // A capture that falls back on another (a window that is gone, a monitor
    // without an area) is already here.
    if (std::this_thread::get_id() == id_) return work();
    std::packaged_task<Result<json::Json>()> job([&work] { return work(); });
    auto answer = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return answer.get();
  }

 private:
  CaptureThread() {
    std::thread thread([this] { serve(); });
    id_ = thread.get_id();
    thread.detach();
  }

  void serve() {
    for (;;) {
      std::packaged_task<Result<json::Json>()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<json::Json>()>> jobs_;
  std::thread::id id_;
};

}  // namespace

Result<json::Json> on_capture_thread(const std::function<Result<json::Json>()>& work) {
  return CaptureThread::instance().run(work);
}

}  // namespace korvanel::capture::detail
