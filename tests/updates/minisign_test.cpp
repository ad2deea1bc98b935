#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "updates/signer.hpp"

namespace korvanel::updates {
namespace {

TEST(Minisign, VerifiesWhatMinisignSignedAndNothingElse) {
  KORVANEL_REQUIRE_SIGNER(signer);
  KORVANEL_REQUIRE_SIGNER(other);
  const std::string content = "PK\x03\x04 the program files";
  const std::string good = signer.sign(content, "Korvanel_1.2.3.zip");
  const std::string legacy = signer.sign(content, "Korvanel_1.2.3.zip", true);
  const std::string for_other_file = signer.sign(content, "Korvanel_1.2.2.zip");
  const std::string other_key = other.sign(content, "Korvanel_1.2.3.zip");
  std::string forged_comment = good;
  // The trusted comment line, not the untrusted one that ends the same way.
  forged_comment.replace(forged_comment.find("\ntrusted comment: ") + 18, 1, "X");
  std::string flipped = content;
  flipped[5] ^= 1;

  struct Case {
    const char* name;
    std::string signature;
    std::string content;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"prehashed", good, content, true, ""},
      {"legacy", legacy, content, true, ""},
      {"flipped byte", good, flipped, false, "does not match the file"},
      {"legacy flipped byte", legacy, flipped, false, "does not match the file"},
      {"another file's signature", for_other_file, content, false, "for another file"},
      {"another key", other_key, content, false, "another key"},
      {"edited trusted comment", forged_comment, content, false, "trusted comment"},
      {"not a signature", "hello", content, false, "malformed"},
      {"empty signature", "", content, false, "malformed"},
  };
  korvanel::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in_memory = verify_minisign(signer.public_key(), c.signature, c.content, "Korvanel_1.2.3.zip");
    EXPECT_EQ(in_memory.has_value(), c.ok) << (in_memory ? "" : in_memory.error());
    const auto path = dir / "file.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto on_disk = verify_minisign_file(signer.public_key(), c.signature, path, "Korvanel_1.2.3.zip");
    EXPECT_EQ(on_disk.has_value(), c.ok) << (on_disk ? "" : on_disk.error());
    if (!c.ok) {
      ASSERT_FALSE(on_disk);
      EXPECT_NE(on_disk.error().find(c.error), std::string::npos) << on_disk.error();
    }
  }
}

TEST(Minisign, RefusesMalformedKeys) {
  for (const char* key : {"", "abc", "RWQ=", "untrusted comment: x\nuntrusted comment: y\nRWQ="}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(parse_minisign_key(key));
  }
}

TEST(Minisign, AcceptsTheWholePublicKeyFile) {
  KORVANEL_REQUIRE_SIGNER(signer);
  const std::string file = "untrusted comment: minisign public key\n" + signer.public_key() + "\n";
  const std::string sig = signer.sign("x", "release.json");
  EXPECT_TRUE(verify_minisign(file, sig, "x", "release.json"));
}

}  // namespace
}  // namespace korvanel::updates
