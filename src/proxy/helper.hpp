#pragma once
// Capture and automation for remote clients run where the desktop session
// is: in the session helper process when one is running and ready (over its
// loopback HTTP API, with its token), in this process otherwise.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/helper_client.hpp"

namespace korvanel::proxy {

inline constexpr std::string_view kRequestThreadEnded = "Async proxy command thread terminated unexpectedly";

// The session helper's status record ({running, ready, port,
// helperEndpoint, …}), read anew for every forwarded command; an error means
// there is no helper.
using SessionHelperStatusSource = std::function<Result<json::Json>()>;
// The helper's bearer token, read anew for every forwarded command; none
// sends the request without one (the helper then refuses it).
using SessionHelperTokenSource = std::function<std::optional<std::string>()>;

// The helper's base address, http://127.0.0.1:<port>, when the status says
// running and ready and its helperEndpoint is exactly that address; none
// otherwise (a status that points anywhere else is not believed).
std::optional<std::string> ready_helper_endpoint(const Result<json::Json>& status);
std::optional<std::string> proxy_ready_helper_endpoint(const SessionHelperStatusSource& status);

// Where a forwarded command goes and what it shows the helper.
struct HelperLink {
  SessionHelperStatusSource status;
  SessionHelperTokenSource token;
};

// One request to the helper, sent on a request thread: GET, or POST with
// `body` as JSON. None when no helper is ready; else the parsed JSON answer,
// or "Session helper request failed: <status> <reason>" for an answer
// outside 2xx, the decoder's text for a body that is not JSON, or why the
// helper could not be reached.
std::optional<Result<json::Json>> proxy_helper_get(const HelperLink& helper, std::string_view path);
std::optional<Result<json::Json>> proxy_helper_post(const HelperLink& helper, std::string_view path,
                                                    const json::Json& body);

// The same request to a known endpoint ("http://127.0.0.1:<port>", maybe
// with a base path). Only loopback addresses are contacted: whatever the
// status file says, screen images and typed text never leave the machine.
Result<json::Json> helper_request(const std::string& endpoint, std::string_view path,
                                  const std::optional<json::Json>& body,
                                  const std::optional<std::string>& token = std::nullopt);

// Asynchronous work for a command that runs on a blocking thread: a new
// thread with a single-threaded runtime of its own runs the job to its end
// while the caller waits. A job that ends without a result (it threw) answers
// kRequestThreadEnded.
using RequestJob = endpoint::RequestJob;
Result<json::Json> run_on_request_thread(RequestJob job);

}  // namespace korvanel::proxy
