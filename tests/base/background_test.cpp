// The lower-priority threads for heavy work.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/background.hpp"

namespace korvanel {
namespace {

int this_thread_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// The work runs on another thread, below the caller's priority, and what it
// answers or throws comes back to the caller; work that asks for more of
// the same runs at once instead of waiting for a thread of its own.
TEST(BackgroundThreads, WorkRunsElsewhereAtALowerPriorityAndAnswersHere) {
  BackgroundThreads threads("test-background", 1);
  const int caller_nice = this_thread_nice();
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  int nice_there = 0, nested_nice = 0;
  threads.run([&] {
    ran_on = std::this_thread::get_id();
    nice_there = this_thread_nice();
    // The one thread is busy with this very work: waiting for it would
    // never end.
    threads.run([&] { nested_nice = this_thread_nice(); });
  });
  EXPECT_NE(ran_on, caller);
  EXPECT_GE(nice_there, 10);
  EXPECT_GT(nice_there, caller_nice);
  EXPECT_EQ(nested_nice, nice_there);
  EXPECT_EQ(this_thread_nice(), caller_nice);
  EXPECT_FALSE(threads.runs_this_thread());

  EXPECT_THROW(threads.run([] { throw std::runtime_error("unreadable"); }), std::runtime_error);
  EXPECT_EQ(run_in_background([] { return 42; }), 42);
}

// Two long reads run side by side: neither queues behind the other.
TEST(BackgroundThreads, TheReadersRunTwoJobsAtOnce) {
  std::latch both(2);
  const auto job = [&] {
    both.count_down();
    // Only the other job, on another thread, can let this one go on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!both.try_wait() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return both.try_wait();
  };
  auto first = std::async(std::launch::async, [&] { return run_in_background(job); });
  auto second = std::async(std::launch::async, [&] { return run_in_background(job); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace korvanel
