#pragma once
// The host's pages and static files: the login page (the one page whose
// text lives here), and the desktop interface, the terminal page and the
// terminal widget, looked up by path in the interface's embedded files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/http_answer.hpp"
#include "remote/host_state.hpp"

namespace korvanel::remote {

// One embedded file of the web interface.
struct WebAsset {
  std::string_view bytes;
  std::string_view content_type;
};
// Finds a file of the web interface by URL path ("/index.html",
// "/remote.js", "/lib/xterm.css").
using AssetLookup = std::function<std::optional<WebAsset>(std::string_view path)>;

// The files embedded in the program (the shell's asset table).
AssetLookup interface_assets();

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kCssType = "text/css; charset=utf-8";
inline constexpr std::string_view kJavaScriptType = "text/javascript; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

inline constexpr std::string_view kTooManyAttemptsMarker =
    R"(<div class="err">Too many attempts. Wait 60 seconds.</div>)";
inline constexpr std::string_view kWrongPasswordMarker = R"(<div class="err">Wrong password</div>)";

// The login page with its error marker replaced by `error_html` (empty for
// a plain GET), with the security headers.
HttpAnswer login_page_answer(std::string_view error_html);
// The answer to a login: the page with its error, or the way in with the
// session cookie.
HttpAnswer login_result_answer(const LoginResult& result);

// An unauthenticated page request: 302 to /login, empty body.
HttpAnswer unauthorized_page_response();

// The desktop interface's index page with the bridge script loaded before
// its entry module.
std::string remote_index_page(std::string_view index_source);

// GET routes that need no session: the desktop interface's style sheet,
// entry module and modules, the two scripts of the host, and the terminal
// widget's files. Nothing when `path` is none of them.
std::optional<HttpAnswer> public_static_answer(std::string_view path, const AssetLookup& assets);
// The two guarded pages, "/" and "/remote" (call after the session check).
HttpAnswer index_page_answer(const AssetLookup& assets);
HttpAnswer terminal_page_answer(const AssetLookup& assets);

}  // namespace korvanel::remote
