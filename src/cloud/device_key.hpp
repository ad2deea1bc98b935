#pragma once
// The workstation's and the controller's P-256 keys: their stored form, the
// public key as a JWK, its RFC 7638 thumbprint and the bundle a sign-in
// sends. A key lives only in the credential store and in memory; its bytes
// are wiped when the last copy goes.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::cloud {

inline constexpr std::size_t kP256ScalarBytes = 32;

// A valid P-256 private scalar with its signing key made once, so that a
// proof costs one signature and nothing more.
class P256PrivateKey {
 public:
  // The 32-byte big-endian scalar (zero and values not below the group
  // order are refused).
  static Result<P256PrivateKey> from_scalar(std::span<const std::uint8_t> scalar);
  // A new key from the secure random generator.
  static P256PrivateKey generate();

  std::span<const std::uint8_t, kP256ScalarBytes> scalar() const;
  // The OpenSSL key (an EVP_PKEY*); valid while this key lives.
  void* evp_key() const;
  // ES256 over `input`: the 64-byte r‖s (each 32 bytes big-endian), or
  // OpenSSL's reason. Copies of a key share one signing context, taken in
  // turn.
  Result<std::string> sign_es256(std::string_view input) const;

  struct Impl;

 private:
  explicit P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The public key as a JWK, members in this declaration order.
struct EcPublicJwk {
  std::string kty = "EC";
  std::string crv = "P-256";
  std::string x;  // base64url of the 32-byte affine x
  std::string y;
};

// A new key, its JWK and its thumbprint, made for a sign-in.
struct DeviceKeyBundle {
  P256PrivateKey key;
  EcPublicJwk jwk;
  std::string thumbprint;
};

// Base64url without padding (RFC 4648 §5).
std::string base64url_no_pad(std::string_view bytes);

// The standard padded base64 of the 32-byte scalar: always 44 characters.
std::string encode_private_key_base64(const P256PrivateKey& key);

// The stored form back into a key: "Base64 decode error: …" or
// "Invalid P-256 private key: …".
Result<P256PrivateKey> parse_p256_private_key(std::string_view text);

Result<EcPublicJwk> public_jwk_from_key(const P256PrivateKey& key);

// {"crv":…,"kty":…,"x":…,"y":…} exactly, whatever a JSON writer would do,
// through SHA-256 and base64url: 43 characters.
std::string jwk_thumbprint(const EcPublicJwk& jwk);

Result<DeviceKeyBundle> generate_device_key_pair();

}  // namespace korvanel::cloud
