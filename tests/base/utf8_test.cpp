#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

struct LossyCase {
  std::string input;
  bool valid;
  std::string repaired;
};

TEST(Utf8, ValidityAndRepair) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      // A multi-byte character cut at the end is one ill-formed subpart.
      {"x\xE2\x82", false, "x" + r},
      // Overlong form and a UTF-16 surrogate are refused byte by byte.
      {"\xC0\xAF", false, r + r},
      {"\xED\xA0\x80", false, r + r + r},
      {"\xF4\x90\x80\x80", false, r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8_lossy(c.input), c.repaired) << c.input;
  }
}

TEST(Utf8, PrefixCountsCodePoints) {
  const std::string text = "\xC3\xA9t\xC3\xA9";  // "été"
  EXPECT_EQ(utf8_length(text), 3u);
  EXPECT_EQ(utf8_prefix(text, 1), "\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 2), "\xC3\xA9t");
  EXPECT_EQ(utf8_prefix(text, 10), text);
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

}  // namespace
}  // namespace korvanel
