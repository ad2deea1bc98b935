/*
 * Counts and cuts UTF-8 text by code points, treating each byte of the form 10xxxxxx as part of
 * the character before it.
 */
#include "sessions/text.hpp"

#include <cstdint>

namespace korvanel::sessions {
namespace {

bool continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

// Example: "héllo" with count 2 stops after three bytes and gives "hé".
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && continuation(text[i])) ++i;
  }
  return text.substr(0, i);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if (!continuation(c)) ++n;
  }
  return n;
}

}  // namespace korvanel::sessions
