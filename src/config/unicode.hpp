#pragma once
// UTF-8 checks for texts that come from outside JSON (environment
// variables, file system paths) before they go into a record.
#include <string>
#include <string_view>

namespace korvanel::config {

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view text);

}  // namespace korvanel::config
