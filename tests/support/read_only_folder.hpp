#pragma once
// A folder that refuses new files while the object lives, for tests of
// saves that must fail. Mode 0555 stops an ordinary user; root ignores
// permission bits, so for root the folder is also made immutable.
#include <filesystem>
#include <string>

namespace korvanel::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path path);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Empty when a new file really cannot be made in the folder; otherwise why
  // not (the test then skips, or fails under CI=true).
  const std::string& problem() const { return problem_; }

 private:
  std::filesystem::path path_;
  bool immutable_ = false;
  std::string problem_;
};

}  // namespace korvanel::testing
