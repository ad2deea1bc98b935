/*
 * Decides which URLs may leave the program and hands each allowed one to xdg-open, started
 * detached with its output discarded so the caller never waits on the opened program.
 */
#include "shell/opener.hpp"

#include <array>
#include <string>

#include "base/process.hpp"

namespace korvanel::shell {

namespace {

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace

bool url_may_be_opened(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"http", "https", "mailto", "tel"};
  const auto scheme = scheme_of(url);
  for (auto allowed : kAllowed) {
    if (scheme == allowed) return true;
  }
  return false;
}

Status open_url(std::string_view url) {
  if (!url_may_be_opened(url)) {
    return fail("Refusing to open this URL: only http, https, mailto and tel links are opened");
  }
  ProcessOptions options;
  options.argv = {"xdg-open", std::string(url)};
  options.stdout_mode = OutputMode::Discard;
  options.stderr_mode = OutputMode::Discard;
  auto started = spawn_detached(options);
  if (!started) return fail("Failed to open URL: " + started.error());
  return {};
}

}  // namespace korvanel::shell
