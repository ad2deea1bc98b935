#pragma once
// Keys made per test with `minisign -G -W` and files signed with it, as the
// release process signs them.
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace korvanel::testing {

class Signer {
 public:
  // Nothing when minisign is missing or fails.
  static std::optional<Signer> make();
  // The public key's base64 line.
  const std::string& public_key() const { return public_key_; }
  // The .sig text of `content` signed as the file `file_name`.
  std::string sign(const std::string& content, const std::string& file_name, bool legacy = false) const;

 private:
  explicit Signer(std::shared_ptr<TempDir> dir) : dir_(std::move(dir)) {}
  std::shared_ptr<TempDir> dir_;
  std::string public_key_;
};

}  // namespace korvanel::testing

#define KORVANEL_REQUIRE_SIGNER(var)                                            \
  auto var##_made = korvanel::testing::Signer::make();                          \
  if (!var##_made) KORVANEL_SKIP_OR_FAIL("minisign is missing (scripts/install-deps)"); \
  const auto& var = *var##_made
