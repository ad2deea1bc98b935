/*
 * Runs a bridge dispatcher on the runtime's blocking pool without letting anything escape it:
 * every outcome, including a thrown `std::exception`, an unknown throw or a missing dispatcher,
 * reaches the awaiting coroutine as a `Result`.
 */
#include "remote/proxy_dispatch.hpp"

#include <exception>
#include <fmt/format.h>

#include "base/runtime_asio.hpp"

namespace korvanel::remote {

asio::awaitable<Result<json::Json>> run_proxy_dispatch_blocking(Runtime& runtime, ProxyDispatch dispatch,
                                                                std::string cmd, json::Json args) {
  if (!dispatch) co_return fail(std::string(kRemoteCommandsUnavailable));
  // The lambda owns the dispatcher, command and arguments by move, so they stay alive while the
  // pool runs it after this coroutine frame is suspended.
  auto work = [dispatch = std::move(dispatch), cmd = std::move(cmd), args = std::move(args)]() -> Result<json::Json> {
    try {
      return dispatch(cmd, args);
    } catch (const std::exception& error) {
      // `cmd` is still intact here because `dispatch` receives it only by const reference.
      return fail(fmt::format("Remote command {} failed: {}", cmd, error.what()));
    } catch (...) {
      return fail(fmt::format("Remote command {} failed", cmd));
    }
  };
  co_return co_await runtime.run_blocking(std::move(work));
}

}  // namespace korvanel::remote
