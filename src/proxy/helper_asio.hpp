#pragma once
// The proxy helper's requests as the event loop runs them.
#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/helper_client_asio.hpp"
#include "proxy/helper.hpp"

namespace korvanel::proxy {

// Runs `job` on `runtime`'s event loop while the calling thread waits for
// its answer (endpoint::run_helper_request). A job that ends without a
// result (it threw) answers kRequestThreadEnded.
using RequestJob = endpoint::RequestJob;
Result<json::Json> run_helper_job(Runtime& runtime, RequestJob job);

}  // namespace korvanel::proxy
