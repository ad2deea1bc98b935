#pragma once
// Helpers every test uses: a temporary folder, environment changes undone at
// the end of the test, a home of its own, and the skip that becomes a
// failure under CI=true.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or removes environment variables and restores them when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME and the XDG folders pointed at a fresh temporary tree.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& home() const { return home_; }
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
  ScopedEnv env_;
  std::filesystem::path home_;
};

bool running_in_ci();

// A file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Writes an executable script (a fake outside program) into `folder`.
std::filesystem::path write_script(const std::filesystem::path& folder, const std::string& name,
                                   const std::string& body);

// The build folder (for our own binaries) and the source folder (fixtures).
std::filesystem::path build_dir();
std::filesystem::path source_dir();

// The main page as its source file reads: without the lines of modulepreload
// links the build writes into the embedded copy.
std::string without_preload_links(std::string_view page);

// Polls `condition` every 5 ms until it holds or `limit` has passed; the
// last look decides.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvanel::testing

// Skips the test with a reason, except under CI=true where a missing
// environment is a failure: CI must prove that it ran.
#define KORVANEL_SKIP_OR_FAIL(reason)                        \
  do {                                                       \
    if (::korvanel::testing::running_in_ci()) {              \
      FAIL() << "required in CI: " << (reason);              \
    }                                                        \
    GTEST_SKIP() << (reason);                                \
  } while (0)
