#pragma once
// One invoke of a remote viewer (a browser on the bridge socket, a relay
// client) run to its answer on the runtime's blocking pool.
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "remote/proxy_messages.hpp"

namespace korvanel::remote {

// Runs `dispatch` for the command on the blocking pool and resumes the
// caller with its answer. Without a dispatcher the answer says that remote
// commands are not available; a dispatcher that throws answers the
// failure's text, so every invoke gets an answer.
asio::awaitable<Result<json::Json>> run_proxy_dispatch_blocking(Runtime& runtime, ProxyDispatch dispatch,
                                                                std::string cmd, json::Json args);

}  // namespace korvanel::remote
