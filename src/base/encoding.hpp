#pragma once
// Hexadecimal and base64 (RFC 4648) text forms of bytes, and form-encoded
// URL queries.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace korvanel {

// Lowercase, two digits per byte, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts upper and lower case; refuses odd lengths and other characters.
Result<std::string> hex_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { With, Without };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::With);
// Strict: only the alphabet's characters, padding exactly as asked, no white
// space, and unused trailing bits must be zero.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                  Base64Padding padding = Base64Padding::With);

// The query of a URL read as form-encoded pairs ('+' a blank, %XX a byte; a
// malformed escape stays as written); a later key replaces an earlier one.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// The inverse: pairs joined with '&', each side form-encoded (a blank as
// '+', every byte but the unreserved ones as %XX). Empty pairs give "".
std::string form_encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvanel
