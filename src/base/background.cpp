/*
 * Runs queued jobs on detached low-priority threads: run() wraps the caller's work in a
 * packaged_task, queues it in the Shared block and blocks on its future, while each thread's
 * serve() loop takes jobs in order. Each thread holds its own reference to Shared, so the queue
 * outlives the BackgroundThreads object, whose destructor only sets stopping and wakes them.
 */
#include "base/background.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.hpp"

namespace korvanel {

struct BackgroundThreads::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::packaged_task<void()>> jobs;
  std::vector<std::thread::id> ids;
  bool stopping = false;

  void serve() {
    lower_this_thread_priority();
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        // Reached only once stopping is set, so a thread ends only after the queue is drained.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

BackgroundThreads::BackgroundThreads(std::string name, std::size_t threads) : shared_(std::make_shared<Shared>()) {
  std::lock_guard lock(shared_->mutex);
  for (std::size_t i = 0; i < threads; ++i) {
    std::thread thread([shared = shared_, name] {
      // Linux thread names hold at most 15 characters plus the terminator.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      shared->serve();
    });
    shared_->ids.push_back(thread.get_id());
    thread.detach();
  }
}

// The threads finish what is queued and end; they hold the shared part.
BackgroundThreads::~BackgroundThreads() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

bool BackgroundThreads::runs_this_thread() const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& id : shared_->ids) {
    if (id == std::this_thread::get_id()) return true;
  }
  return false;
}

void BackgroundThreads::run(const std::function<void()>& work) {
  // Run inline, because a worker waiting on a queued job could wait forever if every worker did
  // the same.
  if (runs_this_thread()) return work();
  std::packaged_task<void()> job([&work] { work(); });
  auto done = job.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->wake.notify_one();
  done.get();
}

void let_waiting_threads_run() { std::this_thread::yield(); }

BackgroundThreads& background_readers() {
  static auto* readers = new BackgroundThreads("korvanel-reader", 2);
  return *readers;
}

}  // namespace korvanel
