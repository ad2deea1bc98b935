#pragma once
// UTF-8 checks and repairs for text that comes from outside (file names,
// host names, the user's files) before it goes into JSON, which must be
// valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvanel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

// Every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// subpart, as Unicode recommends); valid text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace korvanel
