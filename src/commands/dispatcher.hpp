#pragma once
// The one handler through which the desktop page reaches the core: it picks
// the command by its exact name, takes out the arguments the command
// declares, runs the body on the right thread and answers.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/result.hpp"

namespace korvanel {
class Runtime;
namespace json {
using Json = nlohmann::json;
}
}  // namespace korvanel

namespace korvanel::commands {

using Reply = std::function<void(Result<json::Json>)>;  // the JSON answer or the error text

class CommandTable;
class InvokeLanes;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppContext> app, Runtime& runtime);
  // The same over another table (tests build small ones).
  Dispatcher(std::shared_ptr<app::AppState> state, std::shared_ptr<app::AppContext> app, Runtime& runtime,
             std::shared_ptr<const CommandTable> table);
  // Answers the sync invokes still queued, then stops the lanes' threads.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the command; `reply` is called exactly once, possibly on another
  // thread. Returns false without calling `reply` when `name` is no command.
  // `args` is the payload object (null counts as an empty one). Sync
  // commands run one at a time, in the order they arrived, on the serial
  // lane their row names (invoke_lanes.hpp), so a slow body never freezes
  // the window and a keystroke never waits behind a settings body; async
  // ones run as tasks on the runtime, blocking ones on its pool.
  bool invoke(std::string_view name, json::Json args, std::string window_label, Reply reply);

  // The serial lanes the sync bodies run on.
  const std::shared_ptr<InvokeLanes>& lanes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads an invoke's payload text the way command arguments are read: a key
// written twice counts once, with its last value.
Result<json::Json> parse_invoke_arguments(std::string_view text);

}  // namespace korvanel::commands
