#include "shell/opener.hpp"

#include <array>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "os/paths.hpp"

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

// A file: URL as the page builds it: "file://" and an absolute path, no host,
// no percent escapes, no query. The path must lie inside the home folder and
// name a folder or a file that cannot be executed (xdg-open may run those).
bool local_file_may_be_opened(std::string_view url) {
  constexpr std::string_view kPrefix = "file://";
  if (!url.starts_with(kPrefix)) return false;
  const std::string_view path = url.substr(kPrefix.size());
  if (!path.starts_with('/') || path.find_first_of("%?#") != std::string_view::npos) return false;
  std::error_code ec;
  const auto target = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return false;
  const auto home = std::filesystem::canonical(os::home_dir(), ec);
  if (ec) return false;
  const auto rel = target.lexically_relative(home);
  if (rel.empty() || rel.native().starts_with("..")) return false;
  const auto status = std::filesystem::status(target, ec);
  if (ec) return false;
  if (std::filesystem::is_directory(status)) return true;
  using std::filesystem::perms;
  const auto exec = perms::owner_exec | perms::group_exec | perms::others_exec;
  return std::filesystem::is_regular_file(status) && (status.permissions() & exec) == perms::none;
}

}  // namespace

bool url_may_be_opened(std::string_view url) {
  if (scheme_of(url) == "file") return local_file_may_be_opened(url);
  static constexpr std::array<std::string_view, 4> kAllowed = {"http", "https", "mailto", "tel"};
  const auto scheme = scheme_of(url);
  for (auto allowed : kAllowed) {
    if (scheme == allowed) return true;
  }
  return false;
}

Status open_url(std::string_view url) {
  if (!url_may_be_opened(url)) {
    return fail(
        "Refusing to open this URL: only http, https, mailto and tel links, and folders or plain files in your home "
        "folder, are opened");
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
