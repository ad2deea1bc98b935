#include "remote/password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/random.hpp"
#include "net/http_request.hpp"

namespace korvanel::remote {

namespace {

// crypt_data is large (tens of KiB): keep it off the stack and wipe it, since
// it held the password.
struct CryptArea {
  CryptArea() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
  ~CryptArea() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// crypt_r reads a C string: a password with a NUL byte would be cut short.
bool usable_phrase(std::string_view password) { return password.find('\0') == std::string_view::npos; }

}  // namespace

Result<std::string> hash_remote_password(std::string_view password, unsigned long cost) {
  if (!usable_phrase(password)) return fail("Password cannot contain a NUL character");
  if (password.size() > kMaxPasswordBytes) return fail(std::string(kPasswordTooLongError));
  const std::string entropy = random_bytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, entropy.data(), static_cast<int>(entropy.size()), setting,
                       sizeof(setting)) == nullptr) {
    return fail(std::string("Failed to hash password: ") + std::strerror(errno));
  }
  CryptArea area;
  const std::string phrase(password);
  const char* hashed = crypt_r(phrase.c_str(), setting, area.data.get());
  if (hashed == nullptr || hashed[0] == '*') {
    return fail(std::string("Failed to hash password: ") + std::strerror(errno));
  }
  return std::string(hashed);
}

bool verify_remote_password(std::string_view password, std::string_view hash) {
  // Only bcrypt hashes are ours; anything else (an old or hand-edited value)
  // counts as a mismatch rather than being tried with another algorithm.
  if (!hash.starts_with("$2b$") && !hash.starts_with("$2a$") && !hash.starts_with("$2y$")) return false;
  if (!usable_phrase(password) || !usable_phrase(hash) || password.size() > kMaxPasswordBytes) return false;
  CryptArea area;
  const std::string phrase(password);
  const std::string setting(hash);
  const char* hashed = crypt_r(phrase.c_str(), setting.c_str(), area.data.get());
  if (hashed == nullptr || hashed[0] == '*') return false;
  // Compared in constant time so the answer's timing says nothing about the hash.
  return net::secrets_equal(hashed, hash);
}

}  // namespace korvanel::remote
