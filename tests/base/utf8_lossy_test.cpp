/*
 * Checks utf8_lossy and is_valid_utf8 against a table of well-formed and ill-formed inputs, where
 * each maximal ill-formed subpart becomes one copy of r. Validity is checked against the same
 * table: an input counts as valid exactly when the lossy conversion leaves it unchanged.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(Utf8, IllFormedSequencesAreReplacedOncePerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain /path", "plain /path"},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},  // ü € 😀
      {"a\xff" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                   // overlong
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xE2\x82", r},                       // truncated at the end
      {"\xE2\x82x", r + "x"},                // truncated before ASCII
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},                   // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace korvanel
