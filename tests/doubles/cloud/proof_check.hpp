#pragma once
// How the cloud double judges a DPoP proof, written apart from the
// program's proof builder so that a fault in one cannot hide in the other.
// It refuses everything but the exact form the program must send: the
// header bytes as the canonical text of an ES256 key, a 64-byte r‖s
// signature, htm and htu of the request, a fresh iat, and ath exactly when a
// bearer rides along.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::doubles {

inline constexpr std::uint64_t kProofMaxSkewSecs = 60;

struct CheckedProof {
  std::string thumbprint;  // RFC 7638 of the header's key
  std::string jti;
  std::uint64_t iat = 0;
};

// The reason a proof is refused, or what the double needs of it.
Result<CheckedProof> check_proof(std::string_view proof, std::string_view method, std::string_view htu,
                                 std::optional<std::string_view> bearer, std::uint64_t now_secs);

// An ES256 signature (r‖s) over `input` by the public key (x, y as base64url).
bool verify_es256(std::string_view x_b64url, std::string_view y_b64url, std::string_view input,
                  std::string_view raw_signature);

// The RFC 7638 thumbprint of a bare P-256 public JWK (exactly crv, kty, x,
// y as text), or why it is not one.
Result<std::string> public_jwk_thumbprint(const json::Json& jwk);

// base64url(SHA-256(text)).
std::string sha256_b64url(std::string_view text);

}  // namespace korvanel::doubles
