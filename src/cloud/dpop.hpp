#pragma once
// DPoP proofs: a compact ES256 JWS over the method and URL of one request,
// carrying the public key, made fresh for every request (new jti, current
// iat) and, when a token rides along, bound to it by its SHA-256 (ath).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/device_key.hpp"

namespace korvanel::cloud {

inline constexpr std::string_view kProofType = "korvanel-pop+jwt";

// The header text {"alg":"ES256","jwk":{crv,kty,x,y},"typ":…} and the
// claims text {ath?,htm,htu,iat,jti}: compact, keys in byte order.
std::string dpop_header_text(const EcPublicJwk& jwk);
std::string dpop_claims_text(std::string_view method, std::string_view htu, std::uint64_t iat_secs,
                             std::string_view jti, std::optional<std::string_view> access_token);

// The proof for `method` on `url` (the URL as sent, without its query);
// "Signing failed: …" when the signer refuses.
Result<std::string> build_dpop_proof(const P256PrivateKey& key, const EcPublicJwk& jwk, std::string_view method,
                                     std::string_view url, std::optional<std::string_view> access_token);

// A socket URL as a proof names it: "wss://" becomes "https://", "ws://"
// becomes "http://"; anything else stays exactly as it is.
std::string proof_htu_for_socket_url(std::string_view socket_url);

// base64url(SHA-256(text)): the ath of a token.
std::string sha256_base64url(std::string_view text);

}  // namespace korvanel::cloud
