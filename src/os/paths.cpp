/*
 * Answers where things are for the current user; every XDG folder but the runtime one falls back
 * to a folder under home_dir, which itself ends at "/" when nothing better is known.
 */
#include "os/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvanel::os {
namespace {

// An unset, empty or relative value counts as unset, so XDG_DATA_HOME=data yields
// home/.local/share.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // If 16384 bytes cannot hold the entry, getpwuid_r fails and the function returns "/".
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

std::filesystem::path xdg_config_home() { return absolute_env("XDG_CONFIG_HOME").value_or(home_dir() / ".config"); }
std::filesystem::path xdg_data_home() {
  return absolute_env("XDG_DATA_HOME").value_or(home_dir() / ".local" / "share");
}
std::filesystem::path xdg_cache_home() { return absolute_env("XDG_CACHE_HOME").value_or(home_dir() / ".cache"); }
std::filesystem::path xdg_state_home() {
  return absolute_env("XDG_STATE_HOME").value_or(home_dir() / ".local" / "state");
}
std::optional<std::filesystem::path> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

Result<std::string> host_name() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return fail(std::string("Failed to read host name: ") + std::strerror(errno));
  // gethostname may fill the buffer without a terminator when the name is truncated.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

}  // namespace korvanel::os
