#include "commands/dispatcher.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/runtime_asio.hpp"
#include "commands/command_table.hpp"
#include "commands/invoke_lanes.hpp"

namespace korvanel::commands {
struct Dispatcher::Impl {
  Impl(AppHandle app_handle, std::shared_ptr<const CommandTable> command_table)
      : app(std::move(app_handle)), table(std::move(command_table)) {
    app.lanes = lanes;
  }
  // The lanes go first: their destructor runs the queued invokes while the
  // rest is still there. Jobs hold the handle, whose link to the lanes is
  // weak, so the lanes never end on one of their own threads.
  ~Impl() { lanes.reset(); }

  std::shared_ptr<InvokeLanes> lanes = std::make_shared<InvokeLanes>();
  AppHandle app;
  std::shared_ptr<const CommandTable> table;
};

Dispatcher::Dispatcher(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppContext> app, Runtime& runtime)
    : Dispatcher(std::move(state), std::move(app), runtime, desktop_command_table()) {}

Dispatcher::Dispatcher(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppContext> app, Runtime& runtime,
                       std::shared_ptr<const CommandTable> table)
    : impl_(std::make_unique<Impl>(AppHandle{std::move(state), std::move(app), &runtime}, std::move(table))) {}

Dispatcher::~Dispatcher() = default;

const std::shared_ptr<InvokeLanes>& Dispatcher::lanes() const { return impl_->lanes; }

// No body takes the calling window, so the label only travels with the invoke.
bool Dispatcher::invoke(std::string_view name, json::Json args, std::string /*window_label*/, Reply reply) {
  const CommandEntry* entry = impl_->table->find(name);
  if (entry == nullptr) return false;
  // The table rides along so that the entry outlives the invoke.
  auto table = impl_->table;
  if (entry->info.mode == Mode::Sync) {
    impl_->lanes->post(entry->info.lane,
                       [entry, table, app = impl_->app, args = std::move(args), reply = std::move(reply)] {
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
