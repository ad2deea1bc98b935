#pragma once
// UTF-8 for text that arrives as raw bytes: environment values, file
// names, the output of outside programs. The one place that decodes,
// encodes, trims, counts and lower-cases it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The text without leading and trailing ASCII white space (space, tab, CR,
// LF, FF, VT): for protocol fields, where only those separate.
std::string_view trim_ascii(std::string_view text);

// Appends one code point (at most U+10FFFF) in UTF-8.
void append_utf8(char32_t cp, std::string& out);

// The code points of the text, each ill-formed sequence read as U+FFFD.
std::vector<char32_t> utf8_code_points(std::string_view bytes);

// White space as Unicode defines it (the ASCII controls, NEL, NBSP and the
// space separators).
bool is_unicode_space(char32_t cp);

// Unicode lower case of one code point, whatever the user's locale.
char32_t lower_code_point(char32_t cp);

// Unicode lower case of UTF-8 text; ill-formed bytes are kept as they are.
std::string lower_utf8(std::string_view text);

// Only A-Z lowered: for names that are ASCII by definition.
std::string lower_ascii(std::string_view text);
// Equal when only the case of A-Z differs.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The first `count` characters (code points; an ill-formed sequence counts
// as one), never cutting one apart.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The number of characters, counted as utf8_prefix counts them.
std::size_t utf8_length(std::string_view text);

}  // namespace korvanel
