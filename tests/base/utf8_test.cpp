#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Utf8, TrimAsciiLeavesUnicodeSpacesAlone) {
  EXPECT_EQ(trim_ascii(" \t\r\n value \f\v"), "value");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_ascii(" \t "), "");
}

// Lower case, counting and decoding, with the cases that broke the old
// copies: ill-formed bytes, surrogates, astral characters and letters whose
// lower case has another length.
TEST(Utf8, LowerCountCutAndDecode) {
  struct Case {
    const char* label;
    std::string text;
    std::string lower;
    std::size_t length;
    std::string first_two;
    std::vector<char32_t> points;
  };
  const std::vector<Case> cases = {
      {"ASCII", "AbC", "abc", 3, "Ab", {'A', 'b', 'C'}},
      {"Latin and Greek", "ÉTÉ Σ", "été σ", 5, "ÉT", {0xC9, 'T', 0xC9, ' ', 0x3A3}},
      {"Cyrillic", "ПРИВЕТ", "привет", 6, "ПР", {0x41F, 0x420, 0x418, 0x412, 0x415, 0x422}},
      {"astral kept", "\xF0\x9F\x98\x80" "A", "\xF0\x9F\x98\x80" "a", 2, "\xF0\x9F\x98\x80" "A", {0x1F600, 'A'}},
      {"ill-formed byte kept and counted once", "A\xFF" "B", "a\xFF" "b", 3, "A\xFF", {'A', 0xFFFD, 'B'}},
      {"surrogate is three replaced bytes", "\xED\xA0\x80Z", "\xED\xA0\x80z", 4, "\xED\xA0", {0xFFFD, 0xFFFD, 0xFFFD, 'Z'}},
      {"truncated sequence counts once", "\xE2\x82Q", "\xE2\x82q", 2, "\xE2\x82Q", {0xFFFD, 'Q'}},
      {"empty", "", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_utf8(c.text), c.lower) << c.label;
    EXPECT_EQ(utf8_length(c.text), c.length) << c.label;
    EXPECT_EQ(utf8_prefix(c.text, 2), c.first_two) << c.label;
    EXPECT_EQ(utf8_prefix(c.text, 100), c.text) << c.label;
    EXPECT_EQ(utf8_code_points(c.text), c.points) << c.label;
  }
  EXPECT_EQ(lower_ascii("ÉTÉ Abc"), "ÉtÉ abc");
  EXPECT_EQ(lower_code_point(0x130), U'i');  // İ
  EXPECT_EQ(lower_code_point(0x1F600), 0x1F600u);
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (const char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(cp, out);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_code_points(out), (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));
}

}  // namespace
}  // namespace korvanel
