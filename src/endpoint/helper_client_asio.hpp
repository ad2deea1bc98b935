#pragma once
// The session helper's loopback API as coroutines of the event loop, and
// running such a request for a caller that blocks.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/awaitable.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/helper_client.hpp"

namespace korvanel::endpoint {

// Sends GET (or POST with `body` as JSON) of `base_path + path` to the
// loopback addresses `address` names, with the bearer token when given.
// Errors: "Session helper endpoint is not on this machine: <url>",
// "Session helper could not be reached: <why>".
asio::awaitable<Result<HelperReply>> helper_exchange(HelperAddress address, std::string url, bool post,
                                                     std::string path, std::optional<std::string> body,
                                                     std::optional<std::string> token);

// The coroutine of session_helper_request.
asio::awaitable<Result<json::Json>> post_session_helper_json(std::string method, std::string url, std::string route,
                                                             std::optional<json::Json> body,
                                                             std::optional<std::string> token);

// Runs `job` on `runtime`'s event loop, on a strand of its own, while the
// calling thread waits for its answer: no thread or event loop is made per
// request. A job that ends without a result (it threw), or whose loop stops
// before it ends, answers `ended`. Called on one of the loop's own threads
// (which should not block), the job runs on that thread instead, so a loop
// of one thread cannot wait for itself.
using RequestJob = std::function<asio::awaitable<Result<json::Json>>()>;
Result<json::Json> run_helper_request(Runtime& runtime, RequestJob job, std::string_view ended);

}  // namespace korvanel::endpoint
