/*
 * Makes a throwaway minisign key pair in a temporary directory and signs content with it. Copies
 * of a Signer share that directory through the shared_ptr. `make` has to succeed before `sign` can
 * run, because `sign` reads key.sec from the same place.
 */
#include "updates/signer.hpp"

#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/process.hpp"

namespace korvanel::testing {

std::optional<Signer> Signer::make() {
  // Without the minisign program this returns nothing, so the caller can skip instead of failing.
  if (!find_program("minisign")) return std::nullopt;
  Signer signer(std::make_shared<TempDir>());
  const auto dir = signer.dir_->path();
  ProcessOptions options;
  options.argv = {"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()};
  auto made = run_process(options);
  if (!made || !made->success()) return std::nullopt;
  auto text = read_file(dir / "key.pub");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  // Every non-empty line that is not the comment line overwrites public_key_, so the last such
  // line wins. If there is none, the key stays empty.
  while (std::getline(lines, line)) {
    if (!line.empty() && !line.starts_with("untrusted comment:")) signer.public_key_ = line;
  }
  return signer;
}

std::string Signer::sign(const std::string& content, const std::string& file_name, bool legacy) const {
  // The folder name comes from a hash of the content plus the file name. Signing the same pair
  // again reuses the folder and overwrites out.sig.
  const auto folder = dir_->path() / ("sign-" + std::to_string(std::hash<std::string>{}(content + file_name)));
  std::filesystem::create_directories(folder);
  const auto file = folder / file_name;
  std::ofstream(file, std::ios::binary) << content;
  ProcessOptions options;
  options.argv = {"minisign", "-S", "-s", (dir_->path() / "key.sec").string(), "-m", file.string(),
                  "-x", (folder / "out.sig").string()};
  if (legacy) options.argv.push_back("-l");
  auto signed_ = run_process(options);
  // A failed run is only a non-fatal expectation. The function still returns, and gives an empty
  // string when out.sig cannot be read.
  EXPECT_TRUE(signed_ && signed_->success()) << (signed_ ? signed_->stderr_text : signed_.error());
  return read_file(folder / "out.sig").value_or("");
}

}  // namespace korvanel::testing
