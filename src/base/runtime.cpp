#include "base/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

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
  std::fprintf(stderr, "task %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), what.c_str());
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvanel
