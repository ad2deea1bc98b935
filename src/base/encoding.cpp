/*
 * Converts bytes to and from hexadecimal and base64 text, and URL query strings to and from
 * key-value pairs. The encoders size their output once and write through a pointer. The decoders
 * answer a failure, never partial output, on the first bad character or impossible length, and
 * base64 decoding refuses non-zero unused bits.
 */
#include "base/encoding.hpp"

#include <array>

namespace korvanel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps each byte to its 6-bit value in the alphabet and every other byte to -1, so one lookup both
// decodes and validates.
std::array<int, 256> decode_table(const char* alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xA5 gives "a5".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Invalid hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("Invalid hex: unexpected character");
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  std::size_t tail = 0;
  // A trailing group of 1 or 2 bytes takes rest+1 characters, or a full 4 with padding; e.g. 5
  // bytes give 8 characters padded, 7 unpadded.
  if (rest > 0) tail = padding == Base64Padding::With ? 4 : rest + 1;
  // Written through a pointer into text sized once: terminal output is
  // encoded at hundreds of megabytes a second.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < whole; ++i, data += 3, o += 4) {
    // Three bytes packed as 24 bits, then cut into four 6-bit indices.
    const std::uint32_t n = (data[0] << 16) | (data[1] << 8) | data[2];
    o[0] = chars[(n >> 18) & 63];
    o[1] = chars[(n >> 12) & 63];
    o[2] = chars[(n >> 6) & 63];
    o[3] = chars[n & 63];
  }
  if (rest > 0) {
    // A missing second byte counts as zero, so the unused low bits of the last character are zero,
    // as the decoder demands.
    std::uint32_t n = data[0] << 16;
    if (rest == 2) n |= data[1] << 8;
    *o++ = chars[(n >> 18) & 63];
    *o++ = chars[(n >> 12) & 63];
    if (rest == 2) *o++ = chars[(n >> 6) & 63];
    if (padding == Base64Padding::With) {
      *o++ = '=';
      // One leftover byte fills its group with two '=', two leftover bytes with one.
      if (rest == 1) *o++ = '=';
    }
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  static const auto standard = decode_table(kStandard);
  static const auto url_safe = decode_table(kUrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url_safe;

  std::size_t pad = 0;
  if (padding == Base64Padding::With) {
    if (text.size() % 4 != 0) return fail("Invalid base64: length is not a multiple of 4");
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  } else if (text.size() % 4 == 1) {
    return fail("Invalid base64: impossible length");
  }
  // At most two '=' are stripped from the end; any other '=' is outside the table and later fails
  // as an unexpected character.
  const std::string_view body = text.substr(0, text.size() - pad);

  // Whole groups of four are written through a pointer into text sized
  // once (terminal input and catch-ups come this way); the last partial
  // group goes bit by bit.
  const std::size_t whole = body.size() / 4;
  // Three bytes per whole group, plus floor(r*3/4) for a remainder of r characters: 2 characters
  // give 1 byte, 3 give 2.
  std::string out(whole * 3 + (body.size() % 4) * 3 / 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t i = 0; i < whole; ++i, in += 4, o += 3) {
    const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // Any -1 makes the OR negative, so one test catches a bad character among the four.
    if ((a | b | c | d) < 0) return fail("Invalid base64: unexpected character");
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 0xff);
    o[2] = static_cast<char>(n & 0xff);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : body.substr(whole * 4)) {
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return fail("Invalid base64: unexpected character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each time 8 bits are gathered the top 8 leave as a byte; e.g. 3 characters give 6, then 12
    // (emit, 4 left), then 10 (emit, 2 left).
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return fail("Invalid base64: impossible length");
  // The 2 or 4 bits left over must be zero, so each byte string has just one accepted encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("Invalid base64: non-zero trailing bits");
  return out;
}

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits is copied as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // e.g. "%2F" gives 2*16+15 = 47.
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The <= lets an empty query or a trailing '&' reach an empty piece, which is skipped.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string key = form_decode(piece.substr(0, eq));
      // A piece without '=' is a key with an empty value.
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      bool replaced = false;
      // The first occurrence keeps its place while the later value wins; e.g. a=1&b=2&a=3 gives
      // (a,3),(b,2).
      for (auto& [k, v] : pairs) {
        if (k == key) {
          v = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) pairs.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

namespace {

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    // The RFC 3986 unreserved characters pass unchanged; every other byte, including those above
    // 127, becomes %XX in uppercase hex.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string form_encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_encode_into(out, key);
    // '=' is written even for an empty value, so an empty value gives "k=".
    out.push_back('=');
    form_encode_into(out, value);
  }
  return out;
}

}  // namespace korvanel
