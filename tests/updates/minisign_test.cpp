/*
 * Tests verify_minisign, verify_minisign_file and parse_minisign_key against signatures produced
 * by the signer from updates/signer.hpp. A table of signatures is checked twice per case: once in
 * memory and once from a file written into a TempDir. Bad cases must also report a phrase naming
 * the cause. Further tests reject malformed keys and accept a whole public key file, CRLF line
 * ends, blank lines and padding around lines.
 */
#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fstream>

#include "updates/signer.hpp"

namespace korvanel::updates {
namespace {

TEST(Minisign, VerifiesWhatMinisignSignedAndNothingElse) {
  KORVANEL_REQUIRE_SIGNER(signer);
  KORVANEL_REQUIRE_SIGNER(other);
  const std::string content = "PK\x03\x04 the program files";
  // Five signatures over one content: default, legacy (third argument true), one bound to another
  // file name, and one by another key; the fifth, forged_comment, is derived from good.
  const std::string good = signer.sign(content, "Korvanel_1.2.3.zip");
  const std::string legacy = signer.sign(content, "Korvanel_1.2.3.zip", true);
  const std::string for_other_file = signer.sign(content, "Korvanel_1.2.2.zip");
  const std::string other_key = other.sign(content, "Korvanel_1.2.3.zip");
  std::string forged_comment = good;
  // The trusted comment line, not the untrusted one that ends the same way.
  forged_comment.replace(forged_comment.find("\ntrusted comment: ") + 18, 1, "X");
  std::string flipped = content;
  // Changes the low bit of one byte, so the content differs by one bit from what was signed.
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
    // Every case expects the name Korvanel_1.2.3.zip, so for_other_file fails on its name even
    // though its content and key are right.
    auto in_memory = verify_minisign(signer.public_key(), c.signature, c.content, "Korvanel_1.2.3.zip");
    EXPECT_EQ(in_memory.has_value(), c.ok) << (in_memory ? "" : in_memory.error());
    const auto path = dir / "file.zip";
    // trunc rewrites the file for each case, so the file always holds exactly c.content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto on_disk = verify_minisign_file(signer.public_key(), c.signature, path, "Korvanel_1.2.3.zip");
    EXPECT_EQ(on_disk.has_value(), c.ok) << (on_disk ? "" : on_disk.error());
    // Only the on-disk error is checked for the phrase; the in-memory result is checked only for
    // success or failure.
    if (!c.ok) {
      ASSERT_FALSE(on_disk);
      EXPECT_NE(on_disk.error().find(c.error), std::string::npos) << on_disk.error();
    }
  }
}

TEST(Minisign, RefusesMalformedKeys) {
  // Each of these texts, including the empty one and a file with two comment lines, must make
  // parsing fail.
  for (const char* key : {"", "abc", "RWQ=", "untrusted comment: x\nuntrusted comment: y\nRWQ="}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(parse_minisign_key(key));
  }
}

TEST(Minisign, AcceptsTheWholePublicKeyFile) {
  KORVANEL_REQUIRE_SIGNER(signer);
  // A public key file with its comment line and a trailing newline is accepted where a key is
  // expected, not only the bare key line.
  const std::string file = "untrusted comment: minisign public key\n" + signer.public_key() + "\n";
  const std::string sig = signer.sign("x", "release.json");
  EXPECT_TRUE(verify_minisign(file, sig, "x", "release.json"));
}

// Files that went through other editors or systems: CRLF line ends, blank
// lines, and spaces or tabs around the key and the base64 lines.
TEST(Minisign, LineEndsAndSpacesAroundTheLinesAreIgnored) {
  KORVANEL_REQUIRE_SIGNER(signer);
  const std::string key = signer.public_key();
  const std::string sig = signer.sign("x", "release.json");
  // Turns each "\n" into "\r\n", for example "a\nb" into "a\r\nb".
  const auto with_crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // The signature file's four lines, the base64 ones padded.
  std::vector<std::string> lines;
  // Splits on '\n'. The last piece runs to the end, because substr with npos takes the rest. A
  // trailing newline adds no empty piece, since start then equals size and the loop stops.
  for (std::size_t start = 0; start < sig.size();) {
    const auto end = sig.find('\n', start);
    lines.push_back(sig.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  // Inserts spaces, tabs and blank lines around the first four lines; any lines after index 3 are
  // left out.
  const std::string padded_sig =
      lines[0] + " \n\n\t" + lines[1] + "\t \n" + lines[2] + "\n  " + lines[3] + " \n\n";
  struct Case {
    std::string key;
    std::string sig;
  };
  // Three forms: CRLF throughout; padded lines with blank lines; and a bare key with a leading
  // space and a CRLF ending, paired with the padded signature in CRLF.
  const Case cases[] = {
      {with_crlf("untrusted comment: minisign public key\n" + key + "\n"), with_crlf(sig)},
      {"\n  untrusted comment: minisign public key\t\n\n\t" + key + "  \n\n", padded_sig},
      {" " + key + "\r\n", with_crlf(padded_sig)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "|" + c.sig);
    auto verified = verify_minisign(c.key, c.sig, "x", "release.json");
    EXPECT_TRUE(verified) << verified.error();
  }
}

}  // namespace
}  // namespace korvanel::updates
