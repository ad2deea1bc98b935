#pragma once
// Encoder names and switches compare in ASCII lower case: the names are
// system strings in any language, and only their ASCII letters fold.
#include <string>
#include <string_view>

namespace korvanel::media {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvanel::media
