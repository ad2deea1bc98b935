#include "cloud/dpop.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

namespace korvanel::cloud {
namespace {

std::string json_string(std::string_view text) { return json::dump_compact(json::Json(std::string(text))); }

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// ES256 wants r‖s, each 32 bytes big-endian; OpenSSL gives DER.
Result<std::string> der_to_raw(const unsigned char* der, std::size_t size) {
  const unsigned char* cursor = der;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)),
                                                            &ECDSA_SIG_free);
  if (!sig) return fail(openssl_error());
  std::string raw(2 * kP256ScalarBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kP256ScalarBytes) != static_cast<int>(kP256ScalarBytes) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kP256ScalarBytes, kP256ScalarBytes) !=
          static_cast<int>(kP256ScalarBytes)) {
    return fail("signature component too long");
  }
  return raw;
}

Result<std::string> sign_es256(const P256PrivateKey& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return fail(openssl_error());
  auto* pkey = static_cast<EVP_PKEY*>(key.evp_key());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1) return fail(openssl_error());
  // A DER ECDSA signature over P-256 is at most 72 bytes.
  unsigned char der[80];
  std::size_t der_size = sizeof der;
  if (EVP_DigestSign(ctx.get(), der, &der_size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
      1) {
    return fail(openssl_error());
  }
  return der_to_raw(der, der_size);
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
  if (access_token) text += "\"ath\":\"" + sha256_base64url(*access_token) + "\",";
  text += "\"htm\":" + json_string(method) + ",\"htu\":" + json_string(htu) + ",\"iat\":" + std::to_string(iat_secs) +
          ",\"jti\":" + json_string(jti) + "}";
  return text;
}

Result<std::string> build_dpop_proof(const P256PrivateKey& key, const EcPublicJwk& jwk, std::string_view method,
                                     std::string_view url, std::optional<std::string_view> access_token) {
  std::string input = base64url_no_pad(dpop_header_text(jwk));
  input += '.';
  input += base64url_no_pad(dpop_claims_text(method, url, now_ms() / 1000, uuid_v4(), access_token));
  auto signature = sign_es256(key, input);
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
