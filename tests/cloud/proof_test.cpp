// Keys, JWKs, thumbprints and proofs: exact bytes, and signatures that an
// outside verifier accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "cloud/dpop.hpp"
#include "doubles/cloud/proof_check.hpp"
#include "support/test_env.hpp"

namespace korvanel::cloud {
namespace {

// Decodes the URL-safe, unpadded base64 used in each proof segment.
std::string unb64url(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Without).value();
}

// Splits on every dot and keeps empty pieces, so a malformed proof shows up as a part count other
// than three.
std::vector<std::string> parts_of(const std::string& proof) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const auto dot = proof.find('.', at);
    parts.push_back(proof.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) return parts;
    at = dot + 1;
  }
}

// The token-request example of RFC 9449 §4.1 and the thumbprint of its key
// from §6.1, as published.
constexpr std::string_view kRfcX = "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs";
constexpr std::string_view kRfcY = "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA";
constexpr std::string_view kRfcThumbprint = "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I";
constexpr std::string_view kRfcProof =
    "eyJ0eXAiOiJkcG9wK2p3dCIsImFsZyI6IkVTMjU2IiwiandrIjp7Imt0eSI6IkVDIiwieCI6Imw4dEZyaHgtMzR0VjNoUklDUkRZOXpDa0Rs"
    "cEJoRjQyVVFVZldWQVdCRnMiLCJ5IjoiOVZFNGpmX09rX282NHpiVFRsY3VOSmFqSG10NnY5VERWclUwQ2R2R1JEQSIsImNydiI6IlAtMjU2"
    "In19.eyJqdGkiOiItQndDM0VTYzZhY2MybFRjIiwiaHRtIjoiUE9TVCIsImh0dSI6Imh0dHBzOi8vc2VydmVyLmV4YW1wbGUuY29tL3Rva2Vu"
    "IiwiaWF0IjoxNTYyMjYyNjE2fQ.2-GxA6T8lP4vfrg8v-FdWP0A0zdrj8igiMLvqRMUvwnQg4PtFLbdLXiOSsX0x7NVY-FNyJK70nfbV37xRZT3"
    "Lg";

// Only x and y are set, so the thumbprint also depends on EcPublicJwk's default kty and crv. The
// signature is checked as raw r‖s over "header.payload".
TEST(Rfc9449Example, ThumbprintAndSignatureCheckOut) {
  EcPublicJwk jwk;
  jwk.x = std::string(kRfcX);
  jwk.y = std::string(kRfcY);
  EXPECT_EQ(jwk_thumbprint(jwk), kRfcThumbprint);

  const auto parts = parts_of(std::string(kRfcProof));
  ASSERT_EQ(parts.size(), 3u);
  const auto header = json::parse_json(unb64url(parts[0])).value();
  EXPECT_EQ(header["jwk"]["x"], kRfcX);
  const std::string input = parts[0] + "." + parts[1];
  EXPECT_TRUE(doubles::verify_es256(kRfcX, kRfcY, input, unb64url(parts[2])));
  // One changed byte of the signed text and it no longer verifies.
  std::string tampered = input;
  // Swapping the last character between 'Q' and 'R' always changes it, whatever it was.
  tampered.back() = tampered.back() == 'Q' ? 'R' : 'Q';
  EXPECT_FALSE(doubles::verify_es256(kRfcX, kRfcY, tampered, unb64url(parts[2])));
}

// The stored form is padded standard base64 of a 32-byte scalar, which is 44 characters. The round
// trip is checked by comparing the public x of both keys.
TEST(DeviceKey, StoredFormRoundTripsAndBadEntriesAreRefused) {
  const auto key = P256PrivateKey::generate();
  const auto stored = encode_private_key_base64(key);
  EXPECT_EQ(stored.size(), 44u);
  const auto again = parse_p256_private_key(stored);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(public_jwk_from_key(*again)->x, public_jwk_from_key(key)->x);

  const std::string order = hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551").value();
  const struct {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {base64_encode(std::string(31, '\x01')), "Invalid P-256 private key: "},
      {base64_encode(std::string(33, '\x01')), "Invalid P-256 private key: "},
      {base64_encode(std::string(32, '\0')), "Invalid P-256 private key: "},
      {base64_encode(order), "Invalid P-256 private key: "},
      {stored.substr(0, 43), "Base64 decode error: "},                      // padding missing
      {base64_encode(std::string(32, '\xff'), Base64Alphabet::UrlSafe), "Base64 decode error: "},  // not standard
      {"", "Invalid P-256 private key: "},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_p256_private_key(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.text << " → " << parsed.error();
  }
  // The order minus one is the largest valid scalar.
  std::string below = order;
  // Decrementing the last byte subtracts one from the big-endian scalar.
  below.back() = static_cast<char>(below.back() - 1);
  EXPECT_TRUE(parse_p256_private_key(base64_encode(below)));
}

// x, y and the thumbprint are each 32 bytes, written as unpadded base64url, which is 43
// characters.
TEST(DeviceKey, BundleCarriesTheKeysJwkAndThumbprint) {
  const auto bundle = generate_device_key_pair();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->jwk.kty, "EC");
  EXPECT_EQ(bundle->jwk.crv, "P-256");
  EXPECT_EQ(bundle->jwk.x.size(), 43u);
  EXPECT_EQ(bundle->jwk.y.size(), 43u);
  EXPECT_EQ(bundle->thumbprint.size(), 43u);
  EXPECT_EQ(bundle->thumbprint, jwk_thumbprint(public_jwk_from_key(bundle->key).value()));
}

// The clock is held at a value ending in 999 ms, and iat truncates it to whole seconds. Header and
// claims are compact JSON with sorted keys, and jti is 36 characters. The signature is a raw
// 64-byte r‖s. The loop covers an unbound proof and one bound to a token.
TEST(DpopProof, HeaderAndClaimsAreExactBytes) {
  const auto bundle = generate_device_key_pair().value();
  const ScopedClockOverride clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999)); });
  for (const std::optional<std::string_view> token : {std::optional<std::string_view>(), std::optional<std::string_view>("tok-1")}) {
    const auto proof = build_dpop_proof(bundle.key, bundle.jwk, "POST", "https://relay.example/api/device/token", token);
    ASSERT_TRUE(proof);
    // Proof segments use base64url without padding, so '+', '/' and '=' never occur.
    for (const char c : *proof) EXPECT_TRUE(c != '+' && c != '/' && c != '=') << *proof;
    const auto parts = parts_of(*proof);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(unb64url(parts[0]), R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + bundle.jwk.x +
                                      R"(","y":")" + bundle.jwk.y + R"("},"typ":"korvanel-pop+jwt"})");
    const std::string claims = unb64url(parts[1]);
    const auto object = json::parse_json(claims).value();
    const std::string jti = object["jti"];
    EXPECT_EQ(jti.size(), 36u);
    std::string expected = R"({"htm":"POST","htu":"https://relay.example/api/device/token","iat":1700000000,"jti":")" +
                           jti + R"("})";
    // "ath" goes right after the opening brace because it sorts before "htm". That adds a fifth
    // claim.
    if (token) expected.insert(1, R"("ath":")" + doubles::sha256_b64url(*token) + R"(",)");
    EXPECT_EQ(claims, expected);
    EXPECT_EQ(object.size(), token ? 5u : 4u);
    EXPECT_EQ(unb64url(parts[2]).size(), 64u);
    EXPECT_TRUE(doubles::check_proof(*proof, "POST", "https://relay.example/api/device/token", token, 1700000000))
        << "the double refuses our own proof";
  }
  // Two proofs of one request differ (new jti each time).
  EXPECT_NE(build_dpop_proof(bundle.key, bundle.jwk, "GET", "https://a.example/x", std::nullopt).value(),
            build_dpop_proof(bundle.key, bundle.jwk, "GET", "https://a.example/x", std::nullopt).value());
}

// Only a leading ws or wss scheme is rewritten. Host case, ports and trailing slashes are kept,
// and "wssx" is not treated as wss.
TEST(DpopProof, SocketUrlsBecomeHttpFormsAndNothingElseChanges) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://relay.example/ws/host/i-1", "https://relay.example/ws/host/i-1"},
      {"ws://127.0.0.1:5/ws/host/A", "http://127.0.0.1:5/ws/host/A"},
      {"https://Relay.example:443/x/", "https://Relay.example:443/x/"},
      {"wssx://odd", "wssx://odd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(proof_htu_for_socket_url(in), out);
}

// The signature verifies with OpenSSL's own command-line verifier against
// the public key taken from the proof's header.
TEST(DpopProof, OpensslPkeyutlVerifiesTheSignature) {
  // The test is skipped, or fails, per KORVANEL_SKIP_OR_FAIL, when no openssl binary is on the
  // path.
  const auto openssl = find_program("openssl");
  if (!openssl) KORVANEL_SKIP_OR_FAIL("openssl is not installed");
  testing::TempDir dir;
  const auto bundle = generate_device_key_pair().value();
  const auto proof = build_dpop_proof(bundle.key, bundle.jwk, "GET", "https://relay.example/api/me", "t").value();
  const auto parts = parts_of(proof);

  // SubjectPublicKeyInfo of a P-256 point, in DER, from the JWK's x and y.
  const std::string spki_prefix =
      hex_decode("3059301306072a8648ce3d020106082a8648ce3d030107034200").value();
  // The point is written uncompressed: 0x04, then x, then y.
  const std::string spki = spki_prefix + "\x04" + unb64url(bundle.jwk.x) + unb64url(bundle.jwk.y);
  // r‖s back into the DER form pkeyutl reads.
  const std::string raw = unb64url(parts[2]);
  // This encodes a DER INTEGER. Redundant leading zeros are stripped while the next byte's top bit
  // is clear. A zero is prepended when the top bit is set, so the value is not read as negative.
  // The length always fits in one byte.
  auto der_int = [](std::string bytes) {
    while (bytes.size() > 1 && bytes[0] == '\0' && !(static_cast<unsigned char>(bytes[1]) & 0x80)) bytes.erase(0, 1);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(0, 1, '\0');
    return std::string("\x02") + static_cast<char>(bytes.size()) + bytes;
  };
  const std::string seq = der_int(raw.substr(0, 32)) + der_int(raw.substr(32));
  const std::string der_sig = std::string("\x30") + static_cast<char>(seq.size()) + seq;
  const std::string input = parts[0] + "." + parts[1];
  unsigned char digest[32];
  {
    // pkeyutl verifies against a prehashed digest, so the hash of "header.payload" is taken from
    // the first 64 hex characters of openssl dgst's output.
    const auto hash = hex_decode(run_process({.argv = {openssl->string(), "dgst", "-sha256", "-hex", "-r"},
                                              .stdin_data = input})
                                     ->stdout_text.substr(0, 64));
    ASSERT_TRUE(hash);
    std::memcpy(digest, hash->data(), 32);
  }
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  write("pub.der", spki);
  write("sig.der", der_sig);
  write("digest.bin", std::string(reinterpret_cast<const char*>(digest), 32));
  const auto run = run_process({.argv = {openssl->string(), "pkeyutl", "-verify", "-pubin", "-keyform", "DER",
                                         "-inkey", (dir / "pub.der").string(), "-in", (dir / "digest.bin").string(),
                                         "-sigfile", (dir / "sig.der").string()}});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("Signature Verified Successfully"), std::string::npos);

  // And a signature over other bytes is refused by the same command.
  write("digest.bin", std::string(32, '\x07'));
  const auto wrong = run_process({.argv = {openssl->string(), "pkeyutl", "-verify", "-pubin", "-keyform", "DER",
                                           "-inkey", (dir / "pub.der").string(), "-in", (dir / "digest.bin").string(),
                                           "-sigfile", (dir / "sig.der").string()}});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->success());
}

}  // namespace
}  // namespace korvanel::cloud
