#pragma once
// UTF-8 checks for text that arrives as raw bytes: environment values,
// file names, the output of outside programs.
#include <string>
#include <string_view>

namespace korvanel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal invalid prefix (as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// True when the text is empty or holds only Unicode white space.
bool is_blank_utf8(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim_utf8(std::string_view text);

// Appends one code point (at most U+10FFFF) in UTF-8.
void append_utf8(char32_t cp, std::string& out);

}  // namespace korvanel
