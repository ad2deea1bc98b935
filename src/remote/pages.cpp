/*
 * Builds the host's page and static-file answers from an AssetLookup, and adds the security
 * headers to every answer except the redirect to /login. The login page is the one page whose text
 * is held here; its marker comment is swapped for the error text of a failed login. Public files
 * are matched by exact name, by a widget prefix that allows a fixed count of widget files, or by
 * an interface folder prefix. A file that is missing becomes a 404 that still carries the headers.
 * The index page is rewritten so that it loads the bridge script before the entry module.
 */
#include "remote/pages.hpp"

#include <array>
#include <utility>

#include "shell/assets.hpp"

namespace korvanel::remote {

namespace {

// Sits once in kLoginPage, right after the button; login_page_answer swaps it for the error text.
constexpr std::string_view kErrorMarker = "<!--ERROR-->";

constexpr std::string_view kLoginPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvanel - Login</title>
<style>
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; }
  body {
    background: #1e1e2e; color: #cdd6f4;
    font-family: 'Segoe UI', system-ui, -apple-system, sans-serif;
    display: flex; align-items: center; justify-content: center;
  }
  .box {
    width: 320px; background: #313244; border: 1px solid #45475a; border-radius: 12px; padding: 28px;
  }
  h1 { margin: 0 0 6px; font-size: 20px; font-weight: 600; color: #D97757; }
  .hint { margin: 0 0 18px; font-size: 13px; color: #6c7086; }
  input, button { display: block; width: 100%; height: 40px; border-radius: 8px; font-size: 14px; }
  input {
    margin-bottom: 12px; padding: 0 12px; background: #1e1e2e; color: #cdd6f4; border: 1px solid #45475a;
    outline: none;
  }
  input:focus { border-color: #D97757; }
  button { border: none; background: #D97757; color: #1e1e2e; font-weight: 600; cursor: pointer; }
  .err { margin-top: 12px; font-size: 12px; color: #f38ba8; }
</style>
</head>
<body>
<form class="box" method="POST" action="/login">
  <h1>Korvanel</h1>
  <p class="hint">Enter password to access remote session</p>
  <input type="password" name="password" placeholder="Password" autofocus required>
  <button type="submit">Login</button><!--ERROR-->
</form>
</body>
</html>
)";

constexpr std::string_view kEntryModuleTag = R"(<script type="module" src="main.js"></script>)";
constexpr std::string_view kBridgeScriptTag = R"(<script src="remote-proxy.js"></script>)";

// The terminal widget's files: all five under /lib/, the first three under
// /assets/ for the terminal page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWidgetFiles{{
    {"xterm.css", kCssType},
    {"xterm.mjs", kJavaScriptType},
    {"addon-fit.mjs", kJavaScriptType},
    {"addon-search.mjs", kJavaScriptType},
    {"addon-web-links.mjs", kJavaScriptType},
}};
// Only xterm.css, xterm.mjs and addon-fit.mjs are served under /assets/; the two addons after them
// answer 404 there.
constexpr std::size_t kTerminalPageWidgetFiles = 3;

// Files served under their own path with the content type the route fixes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNamedFiles{{
    {"/styles.css", kCssType},
    {"/main.js", kJavaScriptType},
    {"/remote.js", kJavaScriptType},
    {"/remote-proxy.js", kJavaScriptType},
}};

// The folders the desktop interface's entry module imports from and the
// page's icons: served so that the interface runs in the browser.
constexpr std::array<std::string_view, 5> kInterfaceFolders{"/app/", "/features/", "/widgets/", "/bridge/", "/icons/"};

// An empty lookup finds nothing, so every route answers 404 instead of calling it.
std::optional<WebAsset> find(const AssetLookup& assets, std::string_view path) {
  if (!assets) return std::nullopt;
  return assets(path);
}

HttpAnswer not_found_with_headers() {
  HttpAnswer answer = empty_answer(404);
  add_security_headers(answer);
  return answer;
}

HttpAnswer asset_answer(const AssetLookup& assets, std::string_view key, std::string_view content_type) {
  const auto asset = find(assets, key);
  if (!asset) return not_found_with_headers();
  HttpAnswer answer = text_answer(200, std::string(content_type), std::string(asset->bytes));
  add_security_headers(answer);
  return answer;
}

// Scans only the first `served` widget entries and serves a match from its /lib/ key, whatever
// prefix it was asked under: /assets/xterm.mjs reads /lib/xterm.mjs.
HttpAnswer widget_answer(const AssetLookup& assets, std::string_view name, std::size_t served) {
  for (std::size_t i = 0; i < served; ++i) {
    if (kWidgetFiles[i].first == name) {
      return asset_answer(assets, "/lib/" + std::string(name), kWidgetFiles[i].second);
    }
  }
  return not_found_with_headers();
}

}  // namespace

AssetLookup interface_assets() {
  return [](std::string_view path) -> std::optional<WebAsset> {
    const auto asset = shell::find_asset(path);
    if (!asset) return std::nullopt;
    return WebAsset{asset->bytes, asset->mime_type};
  };
}

// Builds a fresh copy on each call; with an empty error_html the 12-character marker simply
// disappears.
HttpAnswer login_page_answer(std::string_view error_html) {
  std::string page(kLoginPage);
  page.replace(page.find(kErrorMarker), kErrorMarker.size(), error_html);
  HttpAnswer answer = text_answer(200, std::string(kHtmlType), std::move(page));
  add_security_headers(answer);
  return answer;
}

// A refused login answers 200 with the page and its error; only a success redirects.
HttpAnswer login_result_answer(const LoginResult& result) {
  switch (result.outcome) {
    case LoginOutcome::Blocked:
      return login_page_answer(kTooManyAttemptsMarker);
    case LoginOutcome::WrongPassword:
      return login_page_answer(kWrongPasswordMarker);
    case LoginOutcome::LoggedIn:
      break;
  }
  // A 303 makes the browser fetch / with GET, carrying the new cookie, so a reload does not send
  // the password again.
  HttpAnswer answer = empty_answer(303);
  answer.set_header("location", "/");
  answer.set_header("set-cookie", result.cookie);
  add_security_headers(answer);
  return answer;
}

HttpAnswer unauthorized_page_response() {
  HttpAnswer answer = empty_answer(302);
  answer.set_header("location", "/login");
  return answer;
}

// Module scripts are deferred, so a classic script placed before the module tag runs first; an
// index without the exact tag is returned unchanged.
std::string remote_index_page(std::string_view index_source) {
  std::string page(index_source);
  const auto at = page.find(kEntryModuleTag);
  if (at != std::string::npos) {
    page.replace(at, kEntryModuleTag.size(), std::string(kBridgeScriptTag) + "\n" + std::string(kEntryModuleTag));
  }
  return page;
}

// The order matters: exact named files, then the two widget prefixes, then the interface folders.
// A path that matches none of them gets nothing, so the caller can route it behind the session
// check.
std::optional<HttpAnswer> public_static_answer(std::string_view path, const AssetLookup& assets) {
  for (const auto& [name, type] : kNamedFiles) {
    if (path == name) return asset_answer(assets, name, type);
  }
  // 5 and 8 are the lengths of "/lib/" and "/assets/", which leaves the bare file name.
  if (path.starts_with("/lib/")) return widget_answer(assets, path.substr(5), kWidgetFiles.size());
  if (path.starts_with("/assets/")) return widget_answer(assets, path.substr(8), kTerminalPageWidgetFiles);
  for (const auto folder : kInterfaceFolders) {
    if (!path.starts_with(folder)) continue;
    // Paths stay inside the embedded table; there is no file system here,
    // but a dot segment is still no file of ours.
    if (path.find("/.") != std::string_view::npos) return not_found_with_headers();
    const auto asset = find(assets, path);
    if (!asset) return not_found_with_headers();
    // Files in a folder carry the content type stored with the asset, not one fixed by the route.
    HttpAnswer answer = text_answer(200, std::string(asset->content_type), std::string(asset->bytes));
    add_security_headers(answer);
    return answer;
  }
  return std::nullopt;
}

HttpAnswer index_page_answer(const AssetLookup& assets) {
  const auto index = find(assets, "/index.html");
  if (!index) return not_found_with_headers();
  HttpAnswer answer = text_answer(200, std::string(kHtmlType), remote_index_page(index->bytes));
  add_security_headers(answer);
  return answer;
}

HttpAnswer terminal_page_answer(const AssetLookup& assets) { return asset_answer(assets, "/remote.html", kHtmlType); }

}  // namespace korvanel::remote
