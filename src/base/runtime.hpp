#pragma once
// The asynchronous runtime: an io_context on a few threads running C++20
// coroutines, and a separate pool for blocking work (git, scans, process
// waits) so it never stalls the event loop.
//
// This header is the plain part: making and stopping a runtime and handing
// it blocking work, for code that only passes a runtime along. Starting
// coroutines, awaiting blocking work from one and the event loop itself are
// in base/runtime_asio.hpp, which event-loop code includes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/task.hpp"

namespace korvanel {

class Runtime {
 public:
  static constexpr std::size_t kMinDefaultIoThreads = 2;
  static constexpr std::size_t kMaxDefaultIoThreads = 4;
  static constexpr std::size_t kDefaultBlockingThreads = 16;

  // One event-loop thread per processor this process may run on (its
  // affinity mask, not the machine's count), from kMinDefaultIoThreads (a
  // handler that holds one thread a moment stalls no socket) to
  // kMaxDefaultIoThreads: threads beyond the processors only wake each
  // other, and the terminals' pumps need the processors too.
  static std::size_t default_io_threads();

  explicit Runtime(std::size_t io_threads = default_io_threads(),
                   std::size_t blocking_threads = kDefaultBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context (base/runtime_asio.hpp).
  auto& io();

  // Starts a coroutine on its own strand (base/runtime_asio.hpp).
  template <class Factory>
  auto spawn(std::string name, Factory&& make_coroutine);

  // Runs `work` on the blocking pool.
  void post_blocking(std::function<void()> work);

  // The runtime whose event loop or blocking pool runs the calling thread;
  // null on any other thread. For work handed a runtime's thread without
  // its runtime (a command body that declares no context).
  static Runtime* current();
  // Makes `runtime` the current one of this thread until it ends.
  class CurrentScope {
   public:
    explicit CurrentScope(Runtime* runtime);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    Runtime* previous_;
  };

  // Awaits `work` run on the blocking pool (base/runtime_asio.hpp).
  template <class F>
  auto run_blocking(F work);

  // Stops the event loop and joins every thread. Pending coroutines are
  // destroyed; blocking jobs already posted finish first.
  void shutdown();
  // The same, but gives the blocking jobs at most `grace`: false when some
  // were still running then. Those not started are dropped, and the pool's
  // threads are left to the
  // process's end, so the caller must end the process without running
  // destructors (std::_Exit): a program that is asked to stop must not wait
  // for a scan or a command that may run for minutes.
  bool shutdown_within(std::chrono::milliseconds grace);

  // The event loop's threads and the blocking pool (base/runtime_asio.hpp).
  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
  bool stopped_ = false;
};

}  // namespace korvanel
