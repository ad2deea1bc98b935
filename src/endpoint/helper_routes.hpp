#pragma once
// The session helper's HTTP API without the network in sight: who may call
// it, its routes in their order, how a request body is read, and the reply
// convention. The server (helper_server.cpp) feeds requests through here.
//
// Every route answers 200 with JSON: the operation's value unchanged, or
// {"ok": false, "error"} when the operation failed. Other statuses come only
// from the gate and the router: 403 for a request from a browser page (an
// Origin header) or to another Host than 127.0.0.1:<port> (DNS rebinding),
// 401 without the launch's bearer token, 404, 405, and for bodies 415 (not
// JSON by its content type), 400 (not JSON), 422 (not the route's record:
// a member missing, repeated, of another type or out of range), 413 (over
// 1 MiB). Each refusal is a short plain text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/helper_preview.hpp"

namespace korvanel::endpoint {

inline constexpr std::size_t kHelperMaxBodyBytes = 1u << 20;

struct HelperAnswer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string allow;  // for 405
};

// What the helper tells about itself on /healthz, fixed at start-up.
struct HelperIdentity {
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;
  std::optional<std::string> helper_binary;
  std::uint16_t port = 0;
};

// The values every request handler shares.
struct SessionHelperContext {
  HelperIdentity identity;
  std::string token;
  std::shared_ptr<SessionHelperState> preview;
};

// The answer of a failed operation: {"ok": false, "error": text}.
json::Json session_helper_error_response(const std::string& error);
// 200 with the operation's value, or with the error object.
HelperAnswer helper_reply(const Result<json::Json>& outcome);
HelperAnswer helper_refusal(unsigned status, std::string text);

// None when the caller may go on; else the 403 or 401. Compared in constant
// time; the token never appears in an answer.
struct HelperCaller {
  bool has_origin = false;
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
};
std::optional<HelperAnswer> check_helper_caller(const HelperCaller& caller, std::uint16_t port,
                                                std::string_view token);

struct HelperRequestBody {
  std::optional<std::string_view> content_type;
  std::string_view text;
};

enum class HelperMethod { Get, Post };
struct HelperRoute {
  HelperMethod method = HelperMethod::Get;
  std::string_view path;
  // Empty for /preview-stream, which the server upgrades itself.
  std::function<HelperAnswer(const HelperRequestBody&)> handle;
};

// The 19 routes in the order the router registers them.
std::vector<HelperRoute> session_helper_routes(const std::shared_ptr<SessionHelperContext>& context);

// The route of `path` for `method` (HEAD counts as GET); otherwise the 404
// or 405 answer.
struct RouteMatch {
  const HelperRoute* route = nullptr;
  std::optional<HelperAnswer> refusal;
};
RouteMatch match_helper_route(const std::vector<HelperRoute>& routes, std::string_view method,
                              std::string_view path);

// Reads a POST body into `Record` or says which refusal it earns.
template <class Record>
struct BodyRead {
  std::optional<Record> record;
  std::optional<HelperAnswer> refusal;
};
std::optional<HelperAnswer> refuse_body(const HelperRequestBody& body, Result<json::Json>& strict);
template <class Record>
BodyRead<Record> read_helper_body(const HelperRequestBody& body) {
  Result<json::Json> strict = json::Json();
  if (auto refused = refuse_body(body, strict)) return {std::nullopt, std::move(refused)};
  auto record = json::read_record<Record>(*strict);
  if (!record) {
    return {std::nullopt,
            helper_refusal(422, "Failed to deserialize the JSON body into the target type: " + record.error())};
  }
  return {std::move(*record), std::nullopt};
}

// The query of /preview-stream: maxWidth and quality as decimal 32-bit
// integers, intervalMs as a 64-bit one; anything else is absent.
struct StreamQuery {
  std::optional<std::int32_t> max_width;
  std::optional<std::int32_t> quality;
  std::optional<std::int64_t> interval_ms;
};
StreamQuery parse_stream_query(std::string_view target);

}  // namespace korvanel::endpoint
