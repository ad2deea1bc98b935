#pragma once
// The controller console's client of the cloud's controller API: the base
// URL a path goes to, the controller credentials (and the step-up token
// where asked), one attempt, sign-out on any 401, and the answer as JSON or
// one English error text the UI shows as it is.
//
// Identifiers never go into a path as raw text: each one is one
// percent-encoded segment, and an empty id, "." or ".." is refused before
// anything is sent, so no argument can aim a request (a step-up DELETE
// least of all) at another route.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "cloud/cloud_http.hpp"

namespace korvanel::controller {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Whether `path` belongs to the relay service (else the web dashboard).
bool uses_relay_base(std::string_view path);
// The base the rule picks, followed directly by the path.
std::string controller_api_url(std::string_view path);

// One id and the argument it came from, for the refusal text.
struct PathId {
  std::string_view argument;
  std::string_view value;
};
// `pattern` with each "{}" replaced by the next id as one encoded segment;
// "{argument} is required" for an empty id, "." or "..".
Result<std::string> controller_path(std::string_view pattern, std::initializer_list<PathId> ids);

Result<json::Json> controller_get(app::AppState& state, std::string_view path, const QueryPairs& query = {});
Result<json::Json> controller_post_request(app::AppState& state, std::string_view path, const json::Json& body,
                                           bool step_up);
Result<json::Json> controller_post(app::AppState& state, std::string_view path, const json::Json& body);
Result<json::Json> controller_patch_request(app::AppState& state, std::string_view path, const json::Json& body,
                                            bool step_up);
Result<json::Json> controller_delete_request(app::AppState& state, std::string_view path, bool step_up);
Result<json::Json> controller_delete(app::AppState& state, std::string_view path);
Result<json::Json> controller_put(app::AppState& state, std::string_view path, const json::Json& body);

// A 2xx answer's JSON, or the refused-request text
// "{METHOD} {path} failed ({status}): {message}".
Result<json::Json> decode_controller_response(const cloud::CloudResponse& response, std::string_view method,
                                              std::string_view path);
// The message of a refused request: fixed texts for 401 and three 403
// codes, else the service's error code, else the whole body.
std::string controller_error_message(long status, std::string_view body);

}  // namespace korvanel::controller
