#pragma once
// The runtime's Asio side, for event-loop code: the io_context, starting
// coroutines as tasks, awaiting blocking work, sleeping.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"

namespace korvanel {

struct Runtime::Loop {
  // The io_context is told how many threads run it: with one, handlers it
  // posts to itself skip the shared queue and wake no other thread.
  Loop(std::size_t io_threads, std::size_t blocking_threads)
      : io(static_cast<int>(io_threads)),
        work(asio::make_work_guard(io)),
        blocking_pool(std::make_unique<asio::thread_pool>(blocking_threads)),
        blocking(*blocking_pool) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // A pointer so that a shutdown that gives up on running jobs can leave
  // the pool to the process's end instead of joining it.
  std::unique_ptr<asio::thread_pool> blocking_pool;
  asio::thread_pool& blocking;
  std::vector<std::thread> threads;
};

// One line on standard error for a task that ended with an exception; the
// cancellation of an aborted task is how it is meant to end and says nothing.
void report_task_failure(std::string_view name, std::exception_ptr error, bool aborted);

inline auto& Runtime::io() { return loop_->io; }

// Aborting the handle cancels the coroutine's pending operation; the task
// ends at its next await. An exception that escapes the coroutine is written
// to standard error as one line naming the task (`name`), since nobody else
// would see it.
template <class Factory>
auto Runtime::spawn(std::string name, Factory&& make_coroutine) {
  auto state = std::make_shared<TaskHandle::State>();
  auto strand = asio::make_strand(loop_->io);
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard lock(state->mutex);
    state->on_abort = [strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    };
  }
  // Handing co_spawn the factory itself keeps a lambda's captures alive for
  // as long as its coroutine runs.
  asio::co_spawn(strand, std::forward<Factory>(make_coroutine),
                 asio::bind_cancellation_slot(signal->slot(), [state, signal, name = std::move(name)](
                                                                  std::exception_ptr error) {
                   if (error) report_task_failure(name, error, state->aborted.load());
                   state->finished = true;
                 }));
  return TaskHandle(state);
}

namespace runtime_detail {

// Runs `work` (which returns a value) on `pool` and resumes the awaiting
// coroutine on its own executor with the result; an exception it throws is
// rethrown there. No coroutine lambda is made here: g++ 12 destroys the
// captures of one handed to co_spawn twice. For the same reason callers pass
// a named `work` (std::move of a variable), never a capturing lambda written
// inside the co_await expression.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> await_blocking(asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [&pool, executor, work = std::move(work)](auto handler) mutable {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(pool, [executor, waiting, work = std::move(work)]() mutable {
      auto outcome = std::make_shared<std::optional<Value>>();
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          outcome->emplace(true);
        } else {
          outcome->emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The exception moves with the answer: released here after the waiting
      // side had read it, its last reference would be dropped on this thread
      // with no hand-over the thread sanitizer can see.
      asio::post(executor, [waiting, outcome, error = std::move(error)] {
        std::move(*waiting)(error, std::move(*outcome));
      });
    });
  };
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                               void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

}  // namespace runtime_detail

template <class F>
auto Runtime::run_blocking(F work) {
  auto job = [this, work = std::move(work)]() mutable -> decltype(auto) {
    const CurrentScope scope(this);
    return work();
  };
  return runtime_detail::await_blocking(loop_->blocking, std::move(job));
}

// Waits for `delay` on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

}  // namespace korvanel
