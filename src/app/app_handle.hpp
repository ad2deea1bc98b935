#pragma once
// The context arguments a command body may declare besides its named
// arguments. It belongs to the application, not to the dispatcher, so that
// the rooms owning the bodies (terminals, configuration, cloud, the remote
// host and dispatcher) include it without depending on the command table.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::commands {
class InvokeLanes;
}

namespace korvanel::app {

// `app`: the running application. Windows, tray and exit belong to the shell,
// which stores itself in the state; events go through the same handle; the
// runtime is there for the background work a body starts.
struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppContext> context;
  Runtime* runtime = nullptr;
  // The dispatcher's serial lanes, for work that other callers (the remote
  // dispatcher) put on the same lanes as desktop invokes; gone once the
  // dispatcher is. Empty in tests that build no dispatcher.
  std::weak_ptr<commands::InvokeLanes> lanes;

  // The shell, or null before it has stored itself (and in tests).
  std::shared_ptr<EventSink> shell() const { return state->app_handle.get(); }
  void emit(std::string_view event, std::string payload_json) const { state->emit(event, std::move(payload_json)); }
};

// `state`: binds to a body parameter of type `app::AppState&` or
// `std::shared_ptr<app::AppState>`, whichever the body needs (the latter when
// it hands the state to work that outlives the call).
class StateRef {
 public:
  explicit StateRef(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  operator AppState&() const { return *state_; }
  operator const std::shared_ptr<AppState>&() const { return state_; }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace korvanel::app
