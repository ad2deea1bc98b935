/*
 * Per-test scaffolding: a mkdtemp folder removed with its contents on destruction, environment
 * edits undone by a destructor, an isolated HOME and XDG tree built from those two, and small
 * helpers for files, build locations, page comparison and polling. IsolatedHome relies on member
 * order. root_ is built before home_ is derived from it, and env_ is destroyed before root_
 * removes the tree.
 */
#include "support/test_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace korvanel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvanel-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable and end in
  // exactly that suffix; on success made points into pattern's own storage.
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failing removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first call for a name records it. After set("A","1") and then set("A","2"), the
  // destructor restores the value A had before either call.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // nullopt marks a variable that was absent, so the destructor unsets it instead of setting it to
  // an empty string.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

IsolatedHome::IsolatedHome() : home_(root_.path() / "home") {
  std::filesystem::create_directories(home_);
  const auto runtime = root_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  env_.set("HOME", home_.string());
  env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
  env_.set("XDG_DATA_HOME", (home_ / ".local/share").string());
  env_.set("XDG_CACHE_HOME", (home_ / ".cache").string());
  env_.set("XDG_STATE_HOME", (home_ / ".local/state").string());
  env_.set("XDG_RUNTIME_DIR", runtime.string());
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::path write_script(const std::filesystem::path& folder, const std::string& name,
                                   const std::string& body) {
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  {
    std::ofstream out(path);
    out << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

std::filesystem::path build_dir() {
  const char* v = std::getenv("KORVANEL_BUILD_DIR");
  return v ? std::filesystem::path(v) : std::filesystem::current_path();
}

std::filesystem::path source_dir() {
  const char* v = std::getenv("KORVANEL_SOURCE_DIR");
  return v ? std::filesystem::path(v) : std::filesystem::current_path();
}

std::string without_preload_links(std::string_view page) {
  std::string out;
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t end = page.find('\n', at);
    // end includes the newline, so a kept line is appended with its line break, and a last line
    // without one is copied as it stands.
    end = end == std::string_view::npos ? page.size() : end + 1;
    const auto line = page.substr(at, end - at);
    if (line.find("<link rel=\"modulepreload\"") == std::string_view::npos) out.append(line);
    at = end;
  }
  return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

}  // namespace korvanel::testing
