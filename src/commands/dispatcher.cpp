#include "commands/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"

namespace korvanel::commands {
namespace {

// Runs jobs one after another on a thread of its own: sync bodies keep their
// order and exclusivity without holding up the shell's event loop.
class InvokeThread {
 public:
  InvokeThread() : thread_([this] { loop(); }) {}
  ~InvokeThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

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
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct Dispatcher::Impl {
  Impl(AppHandle app_handle, std::shared_ptr<const CommandTable> command_table)
      : app(std::move(app_handle)), table(std::move(command_table)) {}

  AppHandle app;
  std::shared_ptr<const CommandTable> table;
  // Last, so it finishes the queued invokes while the rest is still there.
  InvokeThread invoke_thread;
};

Dispatcher::Dispatcher(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppContext> app, Runtime& runtime)
    : Dispatcher(std::move(state), std::move(app), runtime, desktop_command_table()) {}

Dispatcher::Dispatcher(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppContext> app, Runtime& runtime,
                       std::shared_ptr<const CommandTable> table)
    : impl_(std::make_unique<Impl>(AppHandle{std::move(state), std::move(app), &runtime}, std::move(table))) {}

Dispatcher::~Dispatcher() = default;

// No body takes the calling window, so the label only travels with the invoke.
bool Dispatcher::invoke(std::string_view name, json::Json args, std::string /*window_label*/, Reply reply) {
  const CommandEntry* entry = impl_->table->find(name);
  if (entry == nullptr) return false;
  // The table rides along so that the entry outlives the invoke.
  auto table = impl_->table;
  if (entry->info.mode == Mode::Sync) {
    impl_->invoke_thread.post([entry, table, app = impl_->app, args = std::move(args), reply = std::move(reply)] {
      reply(entry->run(app, args));
    });
  } else {
    impl_->app.runtime->spawn(std::string(entry->info.name), [entry, table, app = impl_->app, args = std::move(args),
                                                          reply = std::move(reply)]() mutable -> asio::awaitable<void> {
      reply(co_await entry->run_task(std::move(app), std::move(args)));
    });
  }
  return true;
}

Result<json::Json> parse_invoke_arguments(std::string_view text) {
  return json::parse_json(text, json::Duplicates::LastWins);
}

}  // namespace korvanel::commands
