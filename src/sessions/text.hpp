#pragma once
// Counting in characters, not bytes: names are cut to a number of
// characters, and a cut must never split one.
#include <cstddef>
#include <string_view>

namespace korvanel::sessions {

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace korvanel::sessions
