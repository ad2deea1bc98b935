#pragma once
// Calling the session helper's loopback API from other processes: the
// desktop's commands, the remote dispatcher and the preview listeners.
//
// The helper answers only callers that hold its token, a random value it
// writes at every start, readable by its own account only, beside its status
// file. A caller takes the port from the status file, builds
// http://127.0.0.1:<port> itself (a status whose helperEndpoint says
// anything else counts as no helper) and sends the token as a bearer. A
// token file that is a link or belongs to an account that may not speak for
// the helper counts as none.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "capture/commands.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::endpoint {

inline constexpr std::string_view kSessionHelperTokenFile = "session-helper-token";
inline constexpr std::size_t kSessionHelperTokenBytes = 32;
// The answer of a request whose exchange ended without one (it threw, or
// the event loop stopped under it).
// The answer of a request made without a runtime to send it on.
inline constexpr std::string_view kHelperNeedsRuntime = "Session helper cannot be reached without a runtime";
inline constexpr std::string_view kHelperThreadEnded = "Session helper request thread terminated unexpectedly";

// A helper that accepts a request and never answers would hold its caller
// for good.
inline constexpr std::chrono::seconds kHelperRequestTimeout{60};
// Full-size captures of large desktops are a few megabytes of base64.
inline constexpr std::size_t kHelperAnswerLimit = 64u << 20;

// `session-helper-token` beside the status file.
std::filesystem::path session_helper_token_path(const std::filesystem::path& status_path);
// Written whole, mode 0600 from the start.
Status write_session_helper_token(const std::filesystem::path& path, const std::string& token);
// The token beside the default status file, when the file is a plain file
// of a trusted owner holding 64 hex digits.
std::optional<std::string> read_session_helper_token();
std::optional<std::string> read_session_helper_token_at(const std::filesystem::path& path);

// "http://127.0.0.1:<port>": the only form a helper's endpoint takes.
std::string session_helper_base_url(std::uint16_t port);

// A running, ready helper with a consistent endpoint and its token.
struct SessionHelperAccess {
  std::string endpoint;
  std::string token;
};
Result<SessionHelperAccess> session_helper_access();

// One HTTP exchange with a helper, whatever its status.
struct HelperReply {
  unsigned status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};
struct HelperAddress {
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string base_path;  // "" or "/…" without a final "/"
};
// An http URL of this machine; the error names the URL otherwise.
Result<HelperAddress> parse_helper_url(std::string_view url);
// The requests below block the calling thread while the exchange runs on
// `runtime`'s event loop (helper_client_asio.hpp): call them from the
// blocking pool or another thread of one's own, as command bodies run.

// One request to the helper at `url` (its endpoint followed by `route`):
// `method` "POST" posts `body`, anything else gets. A status outside 2xx is
// "Session helper request failed for <method> <route>: <status>"; the answer
// otherwise is the body's JSON.
Result<json::Json> session_helper_request(Runtime& runtime, std::string method, std::string url, std::string route,
                                          std::optional<json::Json> body, std::optional<std::string> token);

// The ready helper of this machine asked once; an error when there is none.
Result<json::Json> request_session_helper(Runtime& runtime, std::string method, std::string route,
                                          std::optional<json::Json> body);

// A UI automation request of the page handed to this machine's ready helper,
// so that the helper's token never reaches the page. Only the routes of the
// page's automation fallback pass, each with its own method (a body is sent
// with the POST routes only, {} when absent); another route is "Session
// helper route is not open to the page: <route>".
Result<json::Json> forward_page_request_to_session_helper(Runtime& runtime, std::string_view route,
                                                          std::optional<json::Json> body);

// Whether a helper's answer is its {"ok": false, "error"} of a failed operation.
bool helper_refused(const json::Json& answer);

// The preview of `capture_screen_preview_cmd` asked of this machine's helper.
capture::PreviewHelper session_helper_preview_client(Runtime& runtime);

// A desktop preview for a listener that polls: the ready helper's
// /capture-screen-preview ({maxWidth, quality, intervalMs}, nulls for
// absent values) when there is one, else a capture here. A helper that
// fails gives no frame this round.
Result<json::Json> poll_desktop_preview(Runtime& runtime, std::optional<std::int32_t> max_width,
                                        std::optional<std::int32_t> quality, std::int64_t interval_ms);

}  // namespace korvanel::endpoint
