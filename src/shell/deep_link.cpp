/*
 * Recognises links of the deep-link scheme and turns sign-in callbacks into the exchange of
 * whichever flow waits for them. split_url yields the lower-cased scheme, host, path and query,
 * and parse_auth_callback and is_deep_link build on it. handle_auth_callback_url reads the pending
 * nonces in the shared AppState, takes and aborts the matching flow's waiting task, and hands the
 * code to the caller's exchange. url_handler_desktop_entry writes the desktop entry text, with the
 * executable quoted for its Exec key.
 */
#include "shell/deep_link.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

#include <cstdio>
#include <map>

#include "app/app_state.hpp"
#include "net/http_request.hpp"
#include "shell/app_config.hpp"

namespace korvanel::shell {

namespace {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string path;
  std::string query;
};

// Splits scheme://authority/path?query#fragment; none unless the URL has an
// authority (a link without "//" names no host).
std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find(':');
  // A leading colon would give an empty scheme, so it is refused.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // A link like "korvanel:auth/callback" has no authority, so it gives none.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The fragment is cut first, so a '/' or '?' inside it cannot become part of the path or query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
  parts.host = std::string(authority);
  const auto question = rest.find('?');
  parts.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  return parts;
}

template <class T>
std::optional<T> take(Guarded<std::optional<T>>& slot) {
  return slot.exchange(std::nullopt);
}

// Quoting of the Exec key of a desktop entry: the path in double quotes with
// its reserved characters escaped, then the string escapes of the file.
std::string desktop_exec_quote(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  // Every backslash is then doubled again for the file's string escapes, so \$ is written as \\$.
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A link's nonce against the pending one, in time that does not depend on
// where they differ.
bool nonce_matches(const std::optional<std::string>& given, std::string_view pending) {
  return given && net::secrets_equal(*given, pending);
}

void not_available(const char* flow) {
  log::warn("deep-link", "{} is not available yet", flow);
}

}  // namespace

std::optional<AuthCallback> parse_auth_callback(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || parts->scheme != kDeepLinkScheme || parts->host != "auth" || parts->path != "/callback") {
    return std::nullopt;
  }
  std::map<std::string, std::string> query;
  // When a key repeats in the query, the map keeps its last value.
  for (auto& [k, v] : parse_form_query(parts->query)) query[k] = v;
  AuthCallback callback;
  if (auto it = query.find("code"); it != query.end()) callback.code = std::string(trim_ascii(it->second));
  // A code of only spaces trims to empty and rejects the whole link.
  if (callback.code.empty()) return std::nullopt;
  if (auto it = query.find("nonce"); it != query.end()) callback.nonce = it->second;
  // Only the exact value "1" sets a flag; values such as "true" or "yes" leave it false.
  if (auto it = query.find("controller"); it != query.end()) callback.controller = it->second == "1";
  if (auto it = query.find("step_up"); it != query.end()) callback.step_up = it->second == "1";
  return callback;
}

std::string url_handler_desktop_entry(const std::filesystem::path& executable) {
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=" + std::string(kProductName) + "\n";
  entry += "Comment=" + std::string(kDescription) + "\n";
  entry += "Exec=" + desktop_exec_quote(executable.string()) + " %u\n";
  entry += "Terminal=false\n";
  entry += "NoDisplay=true\n";
  entry += "MimeType=x-scheme-handler/" + std::string(kDeepLinkScheme) + ";\n";
  return entry;
}

bool is_deep_link(std::string_view argument) {
  const auto parts = split_url(argument);
  return parts && parts->scheme == kDeepLinkScheme;
}

void handle_auth_callback_url(app::AppState& state, const std::vector<std::string>& urls,
                              const std::function<void()>& show_main_window, const SignInExchanges& exchanges) {
  for (const auto& url : urls) {
    auto callback = parse_auth_callback(url);
    if (!callback) continue;
    // The window is shown for every callback that parses, even one whose nonce later fails to
    // match.
    if (show_main_window) show_main_window();

    // step_up counts only when controller is set. A callback with step_up=1 but no controller=1
    // goes to the device flow.
    if (!callback->controller) {
      const auto pending = state.cloud_sign_in_nonce.get();
      // A flow with no pending nonce, or a callback whose nonce is missing or different, skips
      // this URL and leaves that flow's task untouched.
      if (!pending || !nonce_matches(callback->nonce, *pending)) continue;
      // The waiting task is removed from its slot and aborted before the exchange starts.
      if (auto task = take(state.cloud_sign_in_task)) task->abort();
      if (exchanges.device) exchanges.device(std::move(callback->code));
      else not_available("the device sign-in exchange");
    } else if (callback->step_up) {
      const auto pending = state.step_up_nonce.get();
      if (!pending || !nonce_matches(callback->nonce, *pending)) continue;
      if (auto task = take(state.step_up_task)) task->abort();
      if (exchanges.controller_step_up) exchanges.controller_step_up(std::move(callback->code));
      else not_available("the controller step-up exchange");
    } else {
      const auto pending = state.controller_sign_in_pending.get();
      // The controller flow stores its nonce together with the platform and display name, which
      // are passed on to the exchange.
      if (!pending || !nonce_matches(callback->nonce, pending->nonce)) continue;
      if (auto task = take(state.controller_sign_in_task)) task->abort();
      if (exchanges.controller) {
        exchanges.controller(std::move(callback->code), pending->platform, pending->display_name);
      } else {
        not_available("the controller sign-in exchange");
      }
    }
  }
}

}  // namespace korvanel::shell
