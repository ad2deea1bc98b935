#include "base/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace korvanel {
namespace {

// Length of the well-formed sequence at `pos`, or the negated length of the
// maximal prefix of one (at least 1) when it is ill-formed.
int sequence_at(std::string_view s, std::size_t pos, char32_t* decoded) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    *decoded = b0;
    return 1;
  }
  int length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  char32_t cp = b0 & (0xFF >> (length + 1));
  for (int k = 1; k < length; ++k) {
    if (pos + k >= s.size()) return -k;
    const std::uint8_t b = byte(pos + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return -k;
    cp = (cp << 6) | (b & 0x3F);
  }
  *decoded = cp;
  return length;
}

// The length of the sequence at `pos` either way: a well-formed one, or the
// maximal ill-formed prefix that counts as one replaced character.
std::size_t step_at(std::string_view s, std::size_t pos, char32_t* decoded) {
  const int n = sequence_at(s, pos, decoded);
  if (n < 0) *decoded = 0xFFFD;
  return static_cast<std::size_t>(n < 0 ? -n : n);
}

// The case tables of glibc's C.UTF-8 locale carry the full Unicode mapping;
// made once, independent of the user's locale. Without it only ASCII
// letters are lowered.
locale_t case_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int n = sequence_at(bytes, pos, &cp);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int n = sequence_at(bytes, pos, &cp);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_utf8(std::string_view text) {
  char32_t cp = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int n = sequence_at(text, begin, &cp);
    if (n < 0 || !is_unicode_space(cp)) break;
    begin += static_cast<std::size_t>(n);
  }
  // Walk forward once more, remembering where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const int n = sequence_at(text, pos, &cp);
    const std::size_t step = static_cast<std::size_t>(n < 0 ? -n : n);
    if (n < 0 || !is_unicode_space(cp)) end = pos + step;
    pos += step;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_blank_utf8(std::string_view text) { return trim_utf8(text).empty(); }

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<char32_t> utf8_code_points(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    pos += step_at(bytes, pos, &cp);
    out.push_back(cp);
  }
  return out;
}

char32_t lower_code_point(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  const locale_t locale = case_locale();
  if (locale == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

std::string lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const int n = sequence_at(text, pos, &cp);
    if (n < 0) {
      out.append(text.substr(pos, static_cast<std::size_t>(-n)));
      pos += static_cast<std::size_t>(-n);
    } else {
      append_utf8(lower_code_point(cp), out);
      pos += static_cast<std::size_t>(n);
    }
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  char32_t cp = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) pos += step_at(text, pos, &cp);
  return text.substr(0, pos);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += step_at(text, pos, &cp);
  return count;
}

}  // namespace korvanel
