#pragma once
// A stand-in `systemctl`, first on PATH for the whole test, so the real
// service manager is never reached. It logs every call (one line, the
// arguments joined by tabs), keeps a little state of its own (unit files in
// the moved unit folder count as loaded after a daemon-reload, enable and
// start mark a unit), answers `show` from a canned text per unit when one is
// given, and fails a verb with a given text and exit code when told to.
#include <filesystem>
#include <string>
#include <vector>

#include "endpoint/fixture.hpp"

namespace korvanel::endpoint::test {

class FakeSystemctl {
 public:
  explicit FakeSystemctl(const fs::path& root);

  const fs::path& unit_dir() const { return unit_dir_; }
  // The calls so far, each as its argument list.
  std::vector<std::vector<std::string>> calls() const;
  // The calls' first arguments (the verbs), in order.
  std::vector<std::string> verbs() const;
  void clear_log();
  // No unit files, nothing loaded, enabled or started.
  void forget_units();

  // `show` of this unit answers `text` (Key=Value lines).
  void canned_show(const std::string& unit, const std::string& text);
  // `verb` prints `text` on standard error and exits with `code`.
  void fail_verb(const std::string& verb, const std::string& text, int code = 1);

 private:
  fs::path state_;
  fs::path unit_dir_;
  testing::ScopedEnv env_;
};

// Runs from a folder without systemctl on PATH.
class NoSystemctl {
 public:
  explicit NoSystemctl(const fs::path& root);

 private:
  testing::ScopedEnv env_;
};

}  // namespace korvanel::endpoint::test
