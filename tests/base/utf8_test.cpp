#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},         // été
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xE0\x80\xAF", false},             // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xC3", false},                     // cut short
      {"\x80", false},                     // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPrefixOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + r + "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a" + r + "b");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);
}

TEST(Utf8, TrimAndBlankKnowUnicodeWhiteSpace) {
  EXPECT_EQ(trim_utf8(" \t amd \n"), "amd");
  EXPECT_EQ(trim_utf8("\xE3\x80\x80x y\xC2\xA0"), "x y");
  EXPECT_EQ(trim_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(is_blank_utf8(""));
  EXPECT_TRUE(is_blank_utf8(" \xE2\x80\x83\t"));
  EXPECT_FALSE(is_blank_utf8(" . "));
  EXPECT_FALSE(is_blank_utf8("\xFF"));
}

}  // namespace
}  // namespace korvanel
