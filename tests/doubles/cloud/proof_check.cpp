/*
 * Checks proof-of-possession tokens: a compact JWS whose header carries the signer's public P-256
 * key and whose claims bind the request method, URL and time, plus the bearer's hash when a bearer
 * is sent. check_proof splits and decodes the three parts and insists the header and claims are in
 * exact compact form. It verifies the ES256 signature through OpenSSL from the key's coordinates,
 * then checks each claim. public_jwk_thumbprint identifies a key by hashing a fixed four-member
 * JSON form, and check_proof returns that thumbprint with the token's jti and iat.
 */
#include "doubles/cloud/proof_check.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace korvanel::doubles {
namespace {

Result<std::string> b64url(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Without);
}

std::string enc(std::string_view bytes) { return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Without); }

// Splits on every dot and keeps empty pieces: "a.b.c" gives three parts, "a..b" three with an
// empty middle, "abc" one. check_proof's count of three therefore rejects any other number of
// dots.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const auto dot = text.find('.', at);
    parts.push_back(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// Rejects duplicate keys as well as non-objects; what names the part in the error.
Result<json::Json> object_of(std::string_view text, std::string_view what) {
  auto value = json::parse_json(text, json::Duplicates::Reject);
  if (!value || !value->is_object()) return fail(std::string(what) + " is not a JSON object");
  return value;
}

bool is_text(const json::Json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

}  // namespace

// A 32-byte digest comes out as 43 characters, without padding.
std::string sha256_b64url(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return enc(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool verify_es256(std::string_view x_b64url, std::string_view y_b64url, std::string_view input,
                  std::string_view raw_signature) {
  const auto x = b64url(x_b64url);
  const auto y = b64url(y_b64url);
  // Each coordinate must decode to exactly 32 bytes and the signature must be raw r followed by s,
  // 64 bytes, before any key is built.
  if (!x || !y || x->size() != 32 || y->size() != 32 || raw_signature.size() != 64) return false;
  // Uncompressed point form: one 0x04 byte, then x and y, 65 bytes in all.
  std::string point = "\x04" + *x + *y;

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool made = from && EVP_PKEY_fromdata_init(from) == 1 &&
                    EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  // The parameters are freed whether or not the key was built; from here the key is owned by key,
  // which frees it on every return below.
  OSSL_PARAM_free(params);
  if (!made) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(pkey, &EVP_PKEY_free);
  // A point off the curve is refused here, not trusted.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                    &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return false;

  const auto* raw = reinterpret_cast<const unsigned char*>(raw_signature.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes r and s into sig, so they are freed by hand only when that
  // call is not reached or fails.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify wants an ECDSA signature in DER, so the raw pair is re-encoded; i2d allocates
  // der, which is freed after verifying.
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // SHA-256 is applied inside the verify call, so the caller passes the signing input itself, not
  // a digest.
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

Result<CheckedProof> check_proof(std::string_view proof, std::string_view method, std::string_view htu,
                                 std::optional<std::string_view> bearer, std::uint64_t now_secs) {
  const auto parts = split_dots(proof);
  // Exactly two dots are allowed.
  if (parts.size() != 3) return fail("not a compact JWS");
  const auto header_text = b64url(parts[0]);
  const auto claims_text = b64url(parts[1]);
  const auto signature = b64url(parts[2]);
  if (!header_text || !claims_text || !signature) return fail("a part is not base64url without padding");

  const auto header = object_of(*header_text, "header");
  if (!header) return fail(header.error());
  if (!is_text(*header, "alg") || (*header)["alg"] != "ES256") return fail("alg is not ES256");
  if (!is_text(*header, "typ") || (*header)["typ"] != "korvanel-pop+jwt") return fail("typ is wrong");
  if (!header->contains("jwk") || !(*header)["jwk"].is_object()) return fail("no jwk");
  const auto& jwk = (*header)["jwk"];
  if (jwk.contains("d")) return fail("the jwk holds a private key");
  auto thumbprint = public_jwk_thumbprint(jwk);
  if (!thumbprint) return fail(thumbprint.error());
  // Since alg, typ and jwk are all present by now, a size of three means the header holds nothing
  // else.
  if (header->size() != 3) return fail("the header has other members");
  // Sorted keys, no blanks: the exact bytes, not merely the same object.
  if (json::dump_compact(*header) != *header_text) return fail("the header is not in its exact form");

  const std::string x = jwk["x"];
  const std::string y = jwk["y"];
  // The signing input is the first two parts as received, not re-encoded.
  const std::string input = std::string(parts[0]) + "." + std::string(parts[1]);
  if (signature->size() != 64) return fail("the signature is not 64 bytes of r and s");
  // The signature is verified before the claims are parsed, so no claim error is ever reported for
  // a token the key did not sign.
  if (!verify_es256(x, y, input, *signature)) return fail("the signature does not verify");

  const auto claims = object_of(*claims_text, "claims");
  if (!claims) return fail(claims.error());
  if (json::dump_compact(*claims) != *claims_text) return fail("the claims are not in their exact form");
  // The members must be exactly htm, htu, iat and jti, plus ath when a bearer is given: five with
  // a bearer, four without.
  if (claims->size() != (bearer ? 5u : 4u)) return fail("the claims have the wrong members");
  if (!is_text(*claims, "htm") || (*claims)["htm"] != method) return fail("htm does not match");
  if (!is_text(*claims, "htu") || (*claims)["htu"] != htu) return fail("htu does not match");
  if (!claims->contains("iat") || !(*claims)["iat"].is_number_unsigned()) return fail("iat is not a whole number");
  // Only the length of jti is checked, not its form.
  if (!is_text(*claims, "jti") || (*claims)["jti"].get<std::string>().size() != 36) return fail("jti is not a UUID");
  const std::uint64_t iat = (*claims)["iat"];
  // Skew counts in both directions, so an iat 30 seconds ahead of now is judged the same as one 30
  // seconds behind.
  if ((iat > now_secs ? iat - now_secs : now_secs - iat) > kProofMaxSkewSecs) return fail("iat is out of range");
  if (bearer) {
    // ath must be the base64url SHA-256 of the bearer exactly as given.
    if (!is_text(*claims, "ath") || (*claims)["ath"] != sha256_b64url(*bearer)) return fail("ath does not match");
  } else if (claims->contains("ath")) {
    return fail("ath without a bearer");
  }

  return CheckedProof{std::move(*thumbprint), (*claims)["jti"].get<std::string>(), iat};
}

// A bare public key: exactly kty, crv, x and y, all text, with kty EC and crv P-256. Any extra
// member, such as d, fails.
Result<std::string> public_jwk_thumbprint(const json::Json& jwk) {
  if (!jwk.is_object() || jwk.size() != 4 || !is_text(jwk, "kty") || !is_text(jwk, "crv") || !is_text(jwk, "x") ||
      !is_text(jwk, "y") || jwk["kty"] != "EC" || jwk["crv"] != "P-256") {
    return fail("the jwk is not a bare P-256 key");
  }
  // Members are in sorted order with no blanks, so the same key always yields the same thumbprint
  // however its JSON was written.
  const std::string canonical = R"({"crv":")" + jwk["crv"].get<std::string>() + R"(","kty":")" +
                                jwk["kty"].get<std::string>() + R"(","x":")" + jwk["x"].get<std::string>() +
                                R"(","y":")" + jwk["y"].get<std::string>() + R"("})";
  return sha256_b64url(canonical);
}

}  // namespace korvanel::doubles
