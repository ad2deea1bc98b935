#pragma once
// Capture and automation for remote clients run where the desktop session
// is: in the session helper process when one is running and ready (over its
// loopback HTTP API, with its token), in this process otherwise.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel {
class Runtime;
}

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

// Where a forwarded command goes, what it shows the helper and the runtime
// whose event loop sends it.
struct HelperLink {
  SessionHelperStatusSource status;
  SessionHelperTokenSource token;
  Runtime* runtime = nullptr;
};

// One request to the helper, sent on the link's runtime while the calling
// thread waits: GET, or POST with `body` as JSON. None when no helper is
// ready; else the parsed JSON answer, or "Session helper request failed:
// <status> <reason>" for an answer outside 2xx, the decoder's text for a
// body that is not JSON, or why the helper could not be reached (a link
// without a runtime cannot reach it).
std::optional<Result<json::Json>> proxy_helper_get(const HelperLink& helper, std::string_view path);
std::optional<Result<json::Json>> proxy_helper_post(const HelperLink& helper, std::string_view path,
                                                    const json::Json& body);

// The same request to a known endpoint ("http://127.0.0.1:<port>", maybe
// with a base path). Only loopback addresses are contacted: whatever the
// status file says, screen images and typed text never leave the machine.
Result<json::Json> helper_request(Runtime& runtime, const std::string& endpoint, std::string_view path,
                                  const std::optional<json::Json>& body,
                                  const std::optional<std::string>& token = std::nullopt);

}  // namespace korvanel::proxy
