/*
 * Holds a P-256 private key as its checked 32-byte scalar plus an OpenSSL key, and turns that key
 * into ES256 signatures, a public JWK and the JWK's thumbprint. from_scalar checks the scalar's
 * range, wraps it in a fixed SEC 1 DER prefix and suffix, and hands the result to d2i_PrivateKey;
 * generate keeps drawing random scalars through from_scalar until one is accepted. Copies of a
 * P256PrivateKey share one Impl through a shared_ptr, and the Impl's destructor wipes the scalar
 * and frees the OpenSSL objects. sign_es256 takes callers one at a time on the Impl's mutex,
 * reuses one digest context and rewrites OpenSSL's DER signature as fixed-width r‖s.
 * generate_device_key_pair chains generate, public_jwk_from_key and jwk_thumbprint.
 */
#include "cloud/device_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace korvanel::cloud {

// The signing context lives with the key: a proof is made per request, a
// context made per proof costs a fifth of the signature again, and one kept
// anywhere else would hold the key after its owner let it go.
struct P256PrivateKey::Impl {
  std::array<std::uint8_t, kP256ScalarBytes> scalar{};
  EVP_PKEY* pkey = nullptr;
  // These two members are mutable because the key holds its Impl as const. The mutex guards
  // sign_ctx, which sign_es256 creates on its first call and reinitialises on each later one.
  mutable std::mutex sign_mutex;
  mutable EVP_MD_CTX* sign_ctx = nullptr;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Runs when the last P256PrivateKey sharing this Impl goes, and also when from_scalar fails
  // after allocating it. Both free calls accept null, so a key that was refused or never used to
  // sign is torn down the same way.
  ~Impl() {
    OPENSSL_cleanse(scalar.data(), scalar.size());
    EVP_MD_CTX_free(sign_ctx);
    EVP_PKEY_free(pkey);
  }
};

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, kP256ScalarBytes> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// SEC 1 ECPrivateKey without its public key: version 1, the scalar, the
// named curve. OpenSSL derives the public point while decoding it, so one
// scalar multiplication is paid per key, not per proof.
constexpr std::uint8_t kSec1Prefix[] = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::uint8_t kSec1Suffix[] = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// ERR_get_error returns the oldest queued error. The rest of the queue is then emptied so a later
// failure does not report this one. An empty queue gives "unknown error".
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// One DER INTEGER of an ECDSA signature into 32 bytes, left-padded.
bool read_der_integer(const unsigned char*& at, const unsigned char* end, unsigned char* out) {
  // Only the short one-byte length form is read: the byte after the 0x02 tag is taken as the
  // length itself.
  if (end - at < 2 || at[0] != 0x02) return false;
  std::size_t size = at[1];
  at += 2;
  if (size == 0 || static_cast<std::size_t>(end - at) < size) return false;
  const unsigned char* digits = at;
  // The cursor moves past the whole integer before its leading zeros are stripped, so it lands on
  // the next element either way.
  at += size;
  // DER adds a 0x00 byte when the top bit of r or s is set, giving 33 bytes; stripping zeros
  // brings that to 32. A 31-byte value gets one zero of padding on the left. An all-zero integer
  // strips to nothing and comes out as 32 zero bytes.
  while (size > 0 && *digits == 0) {
    ++digits;
    --size;
  }
  if (size > kP256ScalarBytes) return false;
  std::fill(out, out + kP256ScalarBytes - size, 0);
  std::copy(digits, digits + size, out + kP256ScalarBytes - size);
  return true;
}

// SEQUENCE { INTEGER r, INTEGER s } → r‖s. A P-256 signature is at most 72
// bytes, so every length is a one-byte short form.
Result<std::string> der_to_raw(const unsigned char* der, std::size_t size) {
  std::string raw(2 * kP256ScalarBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  const unsigned char* end = der + size;
  // The outer length must cover exactly the rest of the buffer; a 70-byte signature needs der[1]
  // to be 68.
  if (size < 2 || der[0] != 0x30 || der[1] != size - 2) return fail("malformed signature");
  const unsigned char* at = der + 2;
  // at != end refuses any bytes left over after s.
  if (!read_der_integer(at, end, out) || !read_der_integer(at, end, out + kP256ScalarBytes) || at != end) {
    return fail("malformed signature");
  }
  return raw;
}

// Writes one affine coordinate as exactly 32 big-endian bytes, left-padded with zeros.
// BN_bn2binpad returns -1 when the value does not fit, and that fails the size check. The BIGNUM
// is freed before the check, so it is released on both paths.
Result<std::string> coordinate(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) return fail("missing");
  std::string bytes(kP256ScalarBytes, '\0');
  const int n = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  BN_free(bn);
  if (n != static_cast<int>(kP256ScalarBytes)) return fail("too long");
  return bytes;
}

}  // namespace

// Accepts 1 ≤ scalar < n. For two equal-length big-endian arrays, lexicographic order matches
// numeric order, so the compare refuses n itself and everything above it.
Result<P256PrivateKey> P256PrivateKey::from_scalar(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != kP256ScalarBytes) {
    return fail("Invalid P-256 private key: expected 32 bytes, got " + std::to_string(scalar.size()));
  }
  if (std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail("Invalid P-256 private key: the scalar is zero");
  }
  if (!std::lexicographical_compare(scalar.begin(), scalar.end(), kGroupOrder.begin(), kGroupOrder.end())) {
    return fail("Invalid P-256 private key: the scalar is not below the group order");
  }
  auto impl = std::make_shared<Impl>();
  std::copy(scalar.begin(), scalar.end(), impl->scalar.begin());

  // The SEC 1 encoding is built in a stack array and wiped straight after decoding, whether or not
  // OpenSSL accepted it.
  std::array<std::uint8_t, sizeof kSec1Prefix + kP256ScalarBytes + sizeof kSec1Suffix> der{};
  std::copy(std::begin(kSec1Prefix), std::end(kSec1Prefix), der.begin());
  std::copy(scalar.begin(), scalar.end(), der.begin() + sizeof kSec1Prefix);
  std::copy(std::begin(kSec1Suffix), std::end(kSec1Suffix), der.begin() + sizeof kSec1Prefix + kP256ScalarBytes);
  const unsigned char* cursor = der.data();
  impl->pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(der.size()));
  OPENSSL_cleanse(der.data(), der.size());
  // When this fails, impl is destroyed on return, and its destructor wipes the scalar copied
  // above.
  if (impl->pkey == nullptr) return fail("Invalid P-256 private key: the key was refused");
  return P256PrivateKey(std::move(impl));
}

P256PrivateKey P256PrivateKey::generate() {
  // Draws until the scalar is a valid one; a refusal has odds of about 2^-32.
  for (;;) {
    std::string bytes = random_bytes(kP256ScalarBytes);
    auto key = from_scalar(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // The random bytes are wiped on every draw, including the accepted one, because from_scalar
    // has already copied them into the Impl.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (key) return std::move(*key);
  }
}

// The span points into the shared Impl, so it stays valid only while some copy of this key is
// alive.
std::span<const std::uint8_t, kP256ScalarBytes> P256PrivateKey::scalar() const { return impl_->scalar; }

void* P256PrivateKey::evp_key() const { return impl_->pkey; }

// The context is reinitialised with SHA-256 and this key on every call, so nothing from an earlier
// signature carries over. The lock is held through the whole signature so that copies of the key
// cannot interleave on the one context.
Result<std::string> P256PrivateKey::sign_es256(std::string_view input) const {
  const Impl& impl = *impl_;
  std::lock_guard lock(impl.sign_mutex);
  if (impl.sign_ctx == nullptr && (impl.sign_ctx = EVP_MD_CTX_new()) == nullptr) return fail(openssl_error());
  if (EVP_DigestSignInit(impl.sign_ctx, nullptr, EVP_sha256(), nullptr, impl.pkey) != 1) return fail(openssl_error());
  // 80 bytes covers the 72-byte maximum. EVP_DigestSign replaces der_size with the length it
  // actually wrote.
  unsigned char der[80];
  std::size_t der_size = sizeof der;
  if (EVP_DigestSign(impl.sign_ctx, der, &der_size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return fail(openssl_error());
  }
  return der_to_raw(der, der_size);
}

std::string base64url_no_pad(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Without);
}

std::string encode_private_key_base64(const P256PrivateKey& key) {
  const auto scalar = key.scalar();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(scalar.data()), scalar.size()));
}

// The decoded bytes are wiped once from_scalar has copied them, whether it accepted them or not. A
// decode failure returns before any bytes exist to wipe.
Result<P256PrivateKey> parse_p256_private_key(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail("Base64 decode error: " + bytes.error());
  auto key = P256PrivateKey::from_scalar(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Result<EcPublicJwk> public_jwk_from_key(const P256PrivateKey& key) {
  auto* pkey = static_cast<EVP_PKEY*>(key.evp_key());
  const auto x = coordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return fail("Failed to extract x coordinate");
  const auto y = coordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return fail("Failed to extract y coordinate");
  EcPublicJwk jwk;
  jwk.x = base64url_no_pad(*x);
  jwk.y = base64url_no_pad(*y);
  return jwk;
}

// The members are written in sorted order with no spaces. With the default crv and kty and
// base64url x and y, no value needs escaping, so plain concatenation gives the canonical text.
std::string jwk_thumbprint(const EcPublicJwk& jwk) {
  const std::string text = "{\"crv\":\"" + jwk.crv + "\",\"kty\":\"" + jwk.kty + "\",\"x\":\"" + jwk.x +
                           "\",\"y\":\"" + jwk.y + "\"}";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// generate cannot fail, so only reading the public coordinates back can make this return a
// failure.
Result<DeviceKeyBundle> generate_device_key_pair() {
  auto key = P256PrivateKey::generate();
  auto jwk = public_jwk_from_key(key);
  if (!jwk) return fail(jwk.error());
  auto thumbprint = jwk_thumbprint(*jwk);
  return DeviceKeyBundle{std::move(key), std::move(*jwk), std::move(thumbprint)};
}

}  // namespace korvanel::cloud
