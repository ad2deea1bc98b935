#pragma once
// A reply that records every answer, and a dispatcher set-up around it, so
// that tests drive the dispatcher the way the shell does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "config/config.hpp"
#include "support/test_env.hpp"

namespace korvanel::commands::testing {

class RecordingReply {
 public:
  Reply reply() {
    return [this](Result<json::Json> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }

  // Waits until `count` answers have arrived; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  std::vector<Result<json::Json>> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<json::Json>> answers_;
};

// One invoke answered: the JSON value, or the error text.
inline std::string show(const Result<json::Json>& answer) {
  return answer ? "ok " + json::dump_compact(*answer) : "error " + answer.error();
}

// Bodies that are built reach real files: the home and the configuration
// folder are temporary ones. They find no X display either, so no test ever
// clicks or types on the developer's own screen.
class DispatcherHarness {
 public:
  explicit DispatcherHarness(std::shared_ptr<const CommandTable> table = desktop_command_table(),
                             std::size_t io_threads = 2)
      : config_lookup_(program_in(home_)),
        runtime_(io_threads, 2),
        state_(app::new_app_state()),
        dispatcher_(state_, app::new_app_context(app::AppContext::kDefaultCapacity), runtime_, std::move(table)) {
    env_.unset("DISPLAY");
  }

  // Invokes and waits for the one answer.
  Result<json::Json> call(std::string_view name, json::Json args = json::Json::object()) {
    // Shared, so an answer that comes after a time-out lands somewhere alive.
    auto recorder = std::make_shared<RecordingReply>();
    const bool handled = dispatcher_.invoke(
        name, std::move(args), "main", [recorder](Result<json::Json> answer) { recorder->reply()(std::move(answer)); });
    if (!handled) return fail("<not handled>");
    if (!recorder->wait_for(1)) return fail("<no answer>");
    return recorder->answers().front();
  }
  Result<json::Json> call_text(std::string_view name, std::string_view args_text) {
    auto args = json::parse_json(args_text);
    EXPECT_TRUE(args.has_value()) << args_text;
    return call(name, args ? *args : json::Json::object());
  }

  Runtime& runtime() { return runtime_; }
  // Where the configuration and workflows files live.
  std::filesystem::path config_folder() const { return program_in(home_).parent_path(); }
  app::AppState& state() { return *state_; }
  const std::shared_ptr<app::AppState>& state_ptr() const { return state_; }
  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  static std::filesystem::path program_in(const korvanel::testing::IsolatedHome& home) {
    const auto folder = home.root().path() / "program";
    std::filesystem::create_directories(folder);
    return folder / "korvanel";
  }

  korvanel::testing::IsolatedHome home_;
  korvanel::testing::ScopedEnv env_;
  config::ScopedConfigLookupOverride config_lookup_;
  // Declared last, so the dispatcher (its invoke thread) goes first.
  Runtime runtime_;
  std::shared_ptr<app::AppState> state_;
  Dispatcher dispatcher_;
};

}  // namespace korvanel::commands::testing
