// The runtime's hand-off to the blocking pool: the work's captures live
// exactly once, its value or exception comes back to the awaiting coroutine.
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime_asio.hpp"

namespace korvanel {
namespace {

TEST(RuntimeTest, RunBlockingCarriesCapturesValuesAndExceptions) {
  Runtime runtime(1, 1);
  std::promise<std::string> done;
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        // Long enough to live on the heap, so a double destruction shows.
        const std::string a(100, 'a');
        const std::string b(100, 'b');
        auto join = [a, b] { return a + b; };
        std::string out = co_await runtime.run_blocking(std::move(join));
        auto nothing = [a] { (void)a.size(); };
        co_await runtime.run_blocking(std::move(nothing));
        auto throws = [b]() -> int { throw std::runtime_error(b.substr(0, 3)); };
        try {
          co_await runtime.run_blocking(std::move(throws));
        } catch (const std::runtime_error& error) {
          out += error.what();
        }
        done.set_value(out);
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get(), std::string(100, 'a') + std::string(100, 'b') + "bbb");
}

// Work on a runtime's threads finds that runtime; other threads find none.
TEST(RuntimeTest, CurrentIsTheRuntimeRunningTheThread) {
  Runtime runtime(1, 1);
  Runtime other(1, 1);
  EXPECT_EQ(Runtime::current(), nullptr);
  std::promise<Runtime*> posted;
  runtime.post_blocking([&] { posted.set_value(Runtime::current()); });
  EXPECT_EQ(posted.get_future().get(), &runtime);
  std::promise<std::pair<Runtime*, Runtime*>> seen;
  asio::co_spawn(
      other.io(),
      [&]() -> asio::awaitable<void> {
        Runtime* on_loop = Runtime::current();
        auto ask = [] { return Runtime::current(); };
        Runtime* on_pool = co_await other.run_blocking(std::move(ask));
        seen.set_value({on_loop, on_pool});
      },
      asio::detached);
  const auto [on_loop, on_pool] = seen.get_future().get();
  EXPECT_EQ(on_loop, &other);
  EXPECT_EQ(on_pool, &other);
  EXPECT_EQ(Runtime::current(), nullptr);
}

// The default loop follows the processors the process may run on, not the
// machine's count, within its bounds.
TEST(RuntimeTest, DefaultLoopThreadsFollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  // Masks of 1, 2 ... processors taken from those allowed, and the whole of
  // them (capped).
  for (std::size_t count = 1; count <= std::min<std::size_t>(allowed.size(), Runtime::kMaxDefaultIoThreads + 1);
       ++count) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(Runtime::default_io_threads(),
              std::clamp(count, Runtime::kMinDefaultIoThreads, Runtime::kMaxDefaultIoThreads))
        << count << " processors";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

bool wait_finished(const TaskHandle& task) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!task.finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(RuntimeTest, SpawnedTaskExceptionIsOneLineWithItsNameAndAnAbortSaysNothing) {
  Runtime runtime(1, 1);
  ::testing::internal::CaptureStderr();
  auto throws = runtime.spawn("usage scan", []() -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("transcript folder vanished");
  });
  auto aborted = runtime.spawn("idle loop", []() -> asio::awaitable<void> {
    for (;;) co_await sleep_for(std::chrono::hours(1));
  });
  aborted.abort();
  const bool both = wait_finished(throws) && wait_finished(aborted);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both);
  // One line, and the abort adds none.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_TRUE(err.ends_with(" error runtime: task usage scan failed: transcript folder vanished\n")) << err;
}

}  // namespace
}  // namespace korvanel

namespace korvanel {
namespace {

// An ending program gives running blocking work a grace period, not all
// the time it wants: work that ends in time is waited for, work that runs
// on is left behind and the caller hears so.
TEST(RuntimeShutdownTest, GraceBoundsTheWaitForBlockingWork) {
  struct Case {
    const char* name;
    bool work_ends;
    bool expected;
  };
  for (const Case c : {Case{"quick work", true, true}, Case{"work that runs on", false, false}}) {
    Runtime runtime(1, 1);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::promise<void> started;
    auto running = started.get_future();
    runtime.post_blocking([&started, released] {
      started.set_value();
      released.wait();
    });
    running.wait();
    if (c.work_ends) release->set_value();
    EXPECT_EQ(runtime.shutdown_within(std::chrono::milliseconds(c.work_ends ? 60'000 : 100)), c.expected) << c.name;
    if (!c.work_ends) release->set_value();
  }
}

}  // namespace
}  // namespace korvanel
