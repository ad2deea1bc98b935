/*
 * Checks the encoding helpers against fixed vectors and exhaustive round trips: hex encoding and
 * strict hex decoding, Base64 in two alphabets with and without padding, now_ms under a scoped
 * clock override, random hex tokens and the UUID layout, and form-query parsing. Each test calls
 * the helpers directly. The Base64 round trip mixes every byte value with random bytes, so both
 * fixed and unpredictable input pass through encode and then decode.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"

namespace korvanel {
namespace {

// Each byte becomes exactly two digits, so 15 gives "0f" and not "f". Decoding accepts uppercase
// digits, but an odd count of digits or a non-hex digit yields no value.
TEST(Hex, EncodesLowercaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0, 15, 160};
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(bytes)), "000fa0");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(*hex_decode("000FA0"), std::string("\x00\x0f\xa0", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

// RFC 4648 section 10.
TEST(Base64, MatchesRfc4648Vectors) {
  // Each pair is a plain text and its padded standard encoding, and the loop checks both
  // directions. ASSERT ends the test before a failed decode is dereferenced.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

// The three bytes are picked so that their encoding uses only the characters in which the two
// alphabets differ. Without padding, one byte encodes to two characters instead of four.
TEST(Base64, UrlSafeAlphabetAndNoPadding) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode("f", Base64Alphabet::UrlSafe, Base64Padding::Without), "Zg");
  EXPECT_EQ(*base64_decode("Zg", Base64Alphabet::UrlSafe, Base64Padding::Without), "f");
  EXPECT_EQ(*base64_decode("-_-_", Base64Alphabet::UrlSafe), bytes);
}

// With the default alphabet and padding, the decoder refuses all of these: short or excess
// padding, a line break, set leftover bits in the last character, padding before data, data after
// padding, URL-safe characters and a lone character.
TEST(Base64, StrictDecoderRefusesMalformedInput) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zh==", "Zm9=v", "-_-_", "Zg==Zg==", "Z"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::UrlSafe));
}

// Every length (whole groups of four and each partial last group) and every
// byte value comes back as it went, in both alphabets, with and without
// padding; a character outside the alphabet is refused wherever it stands.
TEST(Base64, RoundTripsEveryLengthAndRefusesAStrayCharacterAnywhere) {
  // Holds the bytes 0 to 255 in order, followed by 200 random bytes, 456 in all.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string bytes = all + random_bytes(200);
  for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (const auto padding : {Base64Padding::With, Base64Padding::Without}) {
      // Lengths 0 to 70 cover every remainder modulo 3, so each kind of partial last group is met
      // many times.
      for (std::size_t n = 0; n <= 70; ++n) {
        // From 186, a 70-byte run ends exactly at byte value 255. From 300, every run lies wholly
        // in the random tail.
        for (const std::size_t from : {std::size_t{0}, std::size_t{186}, std::size_t{300}}) {
          const std::string plain = bytes.substr(from, n);
          const auto decoded = base64_decode(base64_encode(plain, alphabet, padding), alphabet, padding);
          ASSERT_TRUE(decoded) << n;
          EXPECT_EQ(*decoded, plain) << n;
        }
      }
    }
  }
  // 30 bytes encode to 40 characters with no padding, so the stray '*' always replaces a data
  // character.
  const std::string good = base64_encode(bytes.substr(0, 30));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = '*';
    EXPECT_FALSE(base64_decode(bad)) << at;
  }
}

// An instant one hour before 1970 clamps to 0 and does not wrap the unsigned result.
// 1,700,000,000,123,999 microseconds truncates to 1,700,000,000,123 milliseconds, dropping the
// last 999 microseconds.
TEST(Clock, NowIsMillisecondsAndZeroBefore1970) {
  using namespace std::chrono;
  {
    ScopedClockOverride before_epoch([] { return system_clock::time_point(-seconds(3600)); });
    EXPECT_EQ(now_ms(), 0u);
  }
  {
    ScopedClockOverride fixed([] { return system_clock::time_point(microseconds(1'700'000'000'123'999)); });
    EXPECT_EQ(now_ms(), 1'700'000'000'123u);
  }
  // Both overrides have ended by this point, so the real clock is read.
  const auto real = now_ms();
  EXPECT_GT(real, 1'700'000'000'000u);
}

// 32 bytes become 64 lowercase hex digits, and two calls must differ. In the UUID, index 14 holds
// the version digit 4 and index 19 the variant digit, one of 8, 9, a or b.
TEST(Random, TokensAndUuids) {
  const auto a = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, random_hex(32));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(u[8], '-');
}

// A plus sign becomes a space and percent escapes are decoded. Empty pieces between ampersands are
// skipped, a key without '=' gets an empty value, a repeated key keeps its last value, and a
// malformed escape is kept as written.
TEST(FormQuery, DecodesPairsAndALaterKeyWins) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"code=a%2Bb+c&nonce=0f", {{"code", "a+b c"}, {"nonce", "0f"}}},
      {"a=1&&b&a=2", {{"a", "2"}, {"b", ""}}},
      {"bad=%zz%4&end=%41", {{"bad", "%zz%4"}, {"end", "A"}}},
      {"", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(parse_form_query(query), expected) << query;
}

}  // namespace
}  // namespace korvanel
