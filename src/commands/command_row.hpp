#pragma once
// One row of the command table: the name, how the command runs, its context
// and named arguments, and the body that serves it.
//
//   sync_cmd("pty_write", kState, text("termId"), text("data"))
//       .body(&pty::pty_write)
//
// A row without `.body(…)` is declared but not built: its arguments are still
// extracted and checked, then it answers "Not available yet: {name}". The
// body is a plain function (usable by the remote dispatcher too) taking the
// context arguments first (`const AppHandle&` for `app`, `app::AppState&` or
// `std::shared_ptr<app::AppState>` for `state`), then the named arguments in
// order as the types of arguments.hpp. It returns a value or a Result of one
// (records, JSON, strings, numbers, booleans; Status answers null); an async
// row's body may return an `asio::awaitable` of those.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/answer.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime_asio.hpp"
#include "app/app_handle.hpp"
#include "app/command_texts.hpp"
#include "commands/arguments.hpp"
#include "commands/e2e.hpp"
#include "commands/invoke_lanes.hpp"

namespace korvanel::commands {

// Bodies name their context arguments as the application declares them.
using app::AppHandle;
using app::StateRef;
using app::body_failed;
using app::not_available;

enum class Mode { Sync, Async, Blocking };

struct ArgumentInfo {
  std::string_view key;
  std::string_view type;
  bool optional = false;
};

struct CommandInfo {
  std::string_view name;
  Mode mode = Mode::Sync;
  Lane lane = Lane::State;  // sync rows: the lane their body runs on
  bool app = false;    // takes the application handle
  bool state = false;  // takes the application state
  std::vector<ArgumentInfo> arguments;
  bool built = false;                           // a real body is plugged in
  std::optional<std::string_view> fixture_key;  // answers end-to-end fixtures first
};

struct CommandEntry {
  CommandInfo info;
  // Sync rows: extracts the arguments and runs the body, on the calling thread.
  std::function<Result<json::Json>(const AppHandle&, const json::Json&)> run;
  // Async and blocking rows: the same as a task on the runtime.
  std::function<asio::awaitable<Result<json::Json>>(AppHandle, json::Json)> run_task;
};

// Context tags: which context arguments a body takes, in this order.
template <bool App, bool State>
struct Context {
  static constexpr bool kApp = App;
  static constexpr bool kState = State;
};
inline constexpr Context<false, false> kNone{};
inline constexpr Context<false, true> kState{};
inline constexpr Context<true, false> kApp{};
inline constexpr Context<true, true> kAppState{};

namespace row_detail {

struct NotBuilt {};

template <class T>
struct IsAwaitable : std::false_type {};
template <class V>
struct IsAwaitable<asio::awaitable<V>> : std::true_type {};

template <class Ctx, class F, class... T>
constexpr bool invocable() {
  if constexpr (Ctx::kApp && Ctx::kState) {
    return std::is_invocable_v<const F&, const AppHandle&, const StateRef&, T&&...>;
  } else if constexpr (Ctx::kApp) {
    return std::is_invocable_v<const F&, const AppHandle&, T&&...>;
  } else if constexpr (Ctx::kState) {
    return std::is_invocable_v<const F&, const StateRef&, T&&...>;
  } else {
    return std::is_invocable_v<const F&, T&&...>;
  }
}

// `app`, `state` and `args` belong to the caller's frame: a coroutine body
// may keep references to them until it finishes.
template <class Ctx, class F, class... T>
decltype(auto) call_body(const F& body, const AppHandle& app, const StateRef& state, std::tuple<T...>& args) {
  return std::apply(
      [&](T&... a) -> decltype(auto) {
        if constexpr (Ctx::kApp && Ctx::kState)
          return std::invoke(body, app, state, std::move(a)...);
        else if constexpr (Ctx::kApp)
          return std::invoke(body, app, std::move(a)...);
        else if constexpr (Ctx::kState)
          return std::invoke(body, state, std::move(a)...);
        else
          return std::invoke(body, std::move(a)...);
      },
      args);
}

// Every named argument in declaration order; the first that fails ends it.
template <class... T>
Result<std::tuple<T...>> extract_all(std::string_view command, const json::Json& payload,
                                     const std::tuple<Param<T>...>& params) {
  std::tuple<T...> out;
  std::string error;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] const auto take = [&]<std::size_t J>() {
      auto value = extract_argument(command, payload, std::get<J>(params));
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      std::get<J>(out) = std::move(*value);
      return true;
    };
    return (take.template operator()<I>() && ...);
  }
  (std::index_sequence_for<T...>{});
  if (!ok) return fail(std::move(error));
  return out;
}

// A body that throws is a fault in that body; answer it instead of leaving
// the page waiting (or taking the invoke thread down with it).
template <class F>
Result<json::Json> guarded(std::string_view command, F&& run) {
  try {
    return run();
  } catch (const std::exception& error) {
    return fail(body_failed(command, error));
  }
}

// What comes before any body: the arguments, then an end-to-end fixture's
// answer, then the answer of a row that has no body yet.
template <class F, class... T>
struct Prepared {
  std::optional<Result<json::Json>> answer;  // set: answer this, call nothing
  std::tuple<T...> args;
};

template <class F, class... T>
Prepared<F, T...> prepare(std::string_view name, std::optional<std::string_view> fixture, const AppHandle& app,
                          const json::Json& payload, const std::tuple<Param<T>...>& params) {
  Prepared<F, T...> out;
  auto args = extract_all(name, payload, params);
  if (!args) {
    out.answer = fail(std::move(args.error()));
  } else if (auto stored = fixture ? controller_cache_entry(*app.state, *fixture) : std::nullopt) {
    out.answer = std::move(*stored);
  } else if constexpr (std::is_same_v<F, NotBuilt>) {
    out.answer = fail(not_available(name));
  } else {
    out.args = std::move(*args);
  }
  return out;
}

template <class Ctx, class F, class... T>
Result<json::Json> run_sync(std::string_view name, std::optional<std::string_view> fixture, const F& body,
                            const AppHandle& app, const json::Json& payload, const std::tuple<Param<T>...>& params) {
  auto prepared = prepare<F>(name, fixture, app, payload, params);
  if (prepared.answer) return std::move(*prepared.answer);
  if constexpr (!std::is_same_v<F, NotBuilt>) {
    const StateRef state(app.state);
    return guarded(name, [&] { return to_answer(call_body<Ctx>(body, app, state, prepared.args)); });
  }
  return fail(not_available(name));  // not reached: prepare answers for a row without a body
}

// Everything arrives by value: the coroutine frame owns the invoke.
template <Mode M, class Ctx, class F, class... T>
asio::awaitable<Result<json::Json>> run_task(std::string_view name, std::optional<std::string_view> fixture, F body,
                                             AppHandle app, json::Json payload, std::tuple<Param<T>...> params) {
  auto prepared = prepare<F>(name, fixture, app, payload, params);
  if (prepared.answer) co_return std::move(*prepared.answer);
  if constexpr (!std::is_same_v<F, NotBuilt>) {
    const StateRef state(app.state);
    const auto call = [&] { return call_body<Ctx>(body, app, state, prepared.args); };
    if constexpr (M == Mode::Blocking) {
      co_return co_await app.runtime->run_blocking(
          [&]() -> Result<json::Json> { return guarded(name, [&] { return to_answer(call()); }); });
    } else if constexpr (IsAwaitable<decltype(call())>::value) {
      try {
        co_return to_answer(co_await call());
      } catch (const std::exception& error) {
        co_return fail(body_failed(name, error));
      }
    } else {
      co_return guarded(name, [&] { return to_answer(call()); });
    }
  }
  co_return fail(not_available(name));  // not reached, as above
}

}  // namespace row_detail

template <Mode M, class Ctx, class... T>
class Row {
 public:
  constexpr Row(std::string_view name, Param<T>... params) : name_(name), params_(params...) {}

  // Answers the stored end-to-end fixture member for `lookup_key`, when there
  // is one, in place of the body.
  Row fixture(std::string_view lookup_key) const {
    static_assert(Ctx::kState, "fixture lookups need the application state");
    Row row = *this;
    row.fixture_ = lookup_key;
    return row;
  }

  // A sync row whose body runs on another lane than the state lane.
  Row lane(Lane which) const {
    static_assert(M == Mode::Sync, "only sync rows run on a lane");
    Row row = *this;
    row.lane_ = which;
    return row;
  }

  template <class F>
  CommandEntry body(F f) const {
    static_assert(row_detail::invocable<Ctx, F, T...>(),
                  "the body does not take this row's context and named arguments in order");
    if constexpr (M == Mode::Blocking) {
      using R = decltype(row_detail::call_body<Ctx>(
          f, std::declval<const AppHandle&>(), std::declval<const StateRef&>(), std::declval<std::tuple<T...>&>()));
      static_assert(!row_detail::IsAwaitable<R>::value, "a blocking body is plain work for the blocking pool");
    }
    return make(std::move(f), true);
  }

  // Declared only: the arguments are checked, the answer is "Not available yet".
  operator CommandEntry() const { return make(row_detail::NotBuilt{}, false); }

 private:
  template <class F>
  CommandEntry make(F body, bool built) const {
    CommandEntry entry;
    entry.info.name = name_;
    entry.info.mode = M;
    entry.info.app = Ctx::kApp;
    entry.info.state = Ctx::kState;
    entry.info.built = built;
    entry.info.fixture_key = fixture_;
    entry.info.lane = lane_;
    std::apply(
        [&](const auto&... p) {
          (entry.info.arguments.push_back({p.key, p.type_name, is_optional(p)}), ...);
        },
        params_);
    const std::string_view name = name_;
    const auto fixture = fixture_;
    const auto params = params_;
    if constexpr (M == Mode::Sync) {
      entry.run = [name, fixture, params, body](const AppHandle& app, const json::Json& payload) {
        return row_detail::run_sync<Ctx>(name, fixture, body, app, payload, params);
      };
    } else {
      entry.run_task = [name, fixture, params, body](AppHandle app, json::Json payload) {
        return row_detail::run_task<M, Ctx>(name, fixture, body, std::move(app), std::move(payload), params);
      };
    }
    return entry;
  }

  template <class U>
  static constexpr bool is_optional(const Param<U>&) {
    return kIsOptional<U>;
  }

  std::string_view name_;
  std::tuple<Param<T>...> params_;
  std::optional<std::string_view> fixture_;
  Lane lane_ = Lane::State;
};

template <class Ctx, class... T>
constexpr Row<Mode::Sync, Ctx, T...> sync_cmd(std::string_view name, Ctx, Param<T>... params) {
  return {name, params...};
}
template <class Ctx, class... T>
constexpr Row<Mode::Async, Ctx, T...> async_cmd(std::string_view name, Ctx, Param<T>... params) {
  return {name, params...};
}
template <class Ctx, class... T>
constexpr Row<Mode::Blocking, Ctx, T...> blocking_cmd(std::string_view name, Ctx, Param<T>... params) {
  return {name, params...};
}

}  // namespace korvanel::commands
