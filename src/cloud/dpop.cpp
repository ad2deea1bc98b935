/*
 * Builds DPoP proofs as compact JWS text. The header carries the public JWK; the claims carry the
 * method, the URL, the issue time in seconds, a random jti and, when a token is given, its SHA-256
 * hash as ath. Each part is base64url-encoded and the two are joined and signed with ES256. All
 * JSON is assembled by hand with keys in sorted order, and json_string quotes each value.
 */
#include "cloud/dpop.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

namespace korvanel::cloud {
namespace {

// A JSON string literal. Proof members are plain ASCII almost always; only
// text that needs escaping goes through the JSON writer.
std::string json_string(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) return json::dump_compact(json::Json(std::string(text)));
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

}  // namespace

std::string sha256_base64url(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string dpop_header_text(const EcPublicJwk& jwk) {
  return "{\"alg\":\"ES256\",\"jwk\":{\"crv\":" + json_string(jwk.crv) + ",\"kty\":" + json_string(jwk.kty) +
         ",\"x\":" + json_string(jwk.x) + ",\"y\":" + json_string(jwk.y) + "},\"typ\":" + json_string(kProofType) + "}";
}

std::string dpop_claims_text(std::string_view method, std::string_view htu, std::uint64_t iat_secs,
                             std::string_view jti, std::optional<std::string_view> access_token) {
  std::string text = "{";
  // ath is written first so the claim keys stay in sorted order.
  if (access_token) text += "\"ath\":\"" + sha256_base64url(*access_token) + "\",";
  text += "\"htm\":" + json_string(method) + ",\"htu\":" + json_string(htu) + ",\"iat\":" + std::to_string(iat_secs) +
          ",\"jti\":" + json_string(jti) + "}";
  return text;
}

Result<std::string> build_dpop_proof(const P256PrivateKey& key, const EcPublicJwk& jwk, std::string_view method,
                                     std::string_view url, std::optional<std::string_view> access_token) {
  // The signing input is header.claims. The signature is appended afterwards as a third
  // dot-separated part.
  std::string input = base64url_no_pad(dpop_header_text(jwk));
  input += '.';
  // Integer division turns milliseconds into whole seconds, so 12345678 ms gives an iat of 12345.
  input += base64url_no_pad(dpop_claims_text(method, url, now_ms() / 1000, uuid_v4(), access_token));
  auto signature = key.sign_es256(input);
  if (!signature) return fail("Signing failed: " + signature.error());
  input += '.';
  input += base64url_no_pad(*signature);
  return input;
}

std::string proof_htu_for_socket_url(std::string_view socket_url) {
  if (socket_url.starts_with("wss://")) return "https://" + std::string(socket_url.substr(6));
  if (socket_url.starts_with("ws://")) return "http://" + std::string(socket_url.substr(5));
  return std::string(socket_url);
}

}  // namespace korvanel::cloud
