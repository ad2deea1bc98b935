#include "base/runtime_asio.hpp"
#include "base/log.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstdio>
#include <future>
#include <vector>

#include "base/guarded.hpp"


namespace korvanel {

void report_task_failure(std::string_view name, std::exception_ptr error, bool aborted) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (aborted && e.code() == asio::error::operation_aborted) return;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error("runtime", "task {} failed: {}", name, what);
}

namespace {
thread_local Runtime* current_runtime = nullptr;
}  // namespace

Runtime::CurrentScope::CurrentScope(Runtime* runtime) : previous_(current_runtime) { current_runtime = runtime; }
Runtime::CurrentScope::~CurrentScope() { current_runtime = previous_; }

Runtime* Runtime::current() { return current_runtime; }

std::size_t Runtime::default_io_threads() {
  std::size_t processors = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&mask));
  if (processors == 0) processors = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(processors, kMinDefaultIoThreads, kMaxDefaultIoThreads);
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : loop_(std::make_unique<Loop>(std::max<std::size_t>(io_threads, 1), blocking_threads)) {
  for (std::size_t i = 0; i < io_threads; ++i) {
    loop_->threads.emplace_back([this, loop = loop_.get()] {
      // Named so that a profile or `top -H` tells the loop from the rest.
      ::pthread_setname_np(::pthread_self(), "korvanel-io");
      const CurrentScope scope(this);
      loop->io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::post_blocking(std::function<void()> work) {
  asio::post(loop_->blocking, [this, work = std::move(work)] {
    const CurrentScope scope(this);
    work();
  });
}

void Runtime::shutdown() { shutdown_within(std::chrono::milliseconds::max()); }

bool Runtime::shutdown_within(std::chrono::milliseconds grace) {
  if (stopped_) return true;
  stopped_ = true;
  loop_->work.reset();
  loop_->io.stop();
  for (auto& t : loop_->threads) {
    if (t.joinable()) t.join();
  }
  if (grace == std::chrono::milliseconds::max()) {
    loop_->blocking.join();
    return true;
  }
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner([pool = loop_->blocking_pool.get(), joined] {
    pool->join();
    joined->set_value();
  });
  if (done.wait_for(grace) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  // Jobs still queued never start; the pool's threads and the joiner stay
  // with the process until it ends.
  loop_->blocking.stop();
  joiner.detach();
  // Left to the end of the process on purpose, and kept reachable so that it
  // is no leak: destroying the pool would join it a second time beside the
  // detached joiner, and at exit that second join can wait for ever.
  static auto* abandoned = new Guarded<std::vector<asio::thread_pool*>>();
  abandoned->with([&](auto& pools) { pools.push_back(loop_->blocking_pool.release()); });
  return false;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvanel
