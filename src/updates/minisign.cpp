/*
 * Verifies minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512. Both key and signature text
 * are split into non-blank lines, base64-decoded and checked for exact byte lengths before any
 * field is copied out. Every check first runs check_signature_envelope (key id, global signature
 * over signature plus trusted comment, file name) and only then verifies the content.
 * verify_minisign checks bytes already in memory. verify_minisign_file reads the file itself,
 * either streaming it into the hash or mapping it whole.
 */
#include "updates/minisign.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace korvanel::updates {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// Lines are returned untrimmed, so a trailing '\r' or leading blanks survive for callers to
// handle; only blank or whitespace-only lines are dropped, e.g. "a\n\n b\n" gives "a" and " b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (!trim_ascii(line).empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes, so callers must first check that `bytes` holds at least N; the parsers
// do this through their decoded-length checks.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 in OpenSSL is one-shot: the init call takes no digest and the whole message goes to a
// single EVP_DigestVerify. The signature length is fixed at 64 bytes, the size of every signature
// array here.
bool ed25519_verify(const MinisignKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                    std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, message, length) == 1;
}

// Whether one blank- or tab-separated word of the comment is "file:<name>".
bool names_file(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    const auto word = comment.substr(0, end);
    if (word.size() == name.size() + 5 && word.starts_with("file:") && word.substr(5) == name) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

Status unverified(std::string_view why) { return fail(std::string("Signature check failed: ") + std::string(why)); }

// Once any step fails, ok_ stays false, so a failed update makes finish report failure rather than
// return a partial digest. finish also demands exactly 64 output bytes.
class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void update(const void* data, std::size_t length) {
    if (ok_ && EVP_DigestUpdate(ctx_.get(), data, length) != 1) ok_ = false;
  }
  bool finish(std::array<std::uint8_t, 64>& out) {
    unsigned int length = 0;
    return ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) == 1 && length == 64;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
  bool ok_ = false;
};

// In the "ED" form the signature covers the 64-byte BLAKE2b-512 digest of the data, not the data
// itself. In the "Ed" form it covers the raw bytes.
Status content_verifies(const MinisignKey& key, const MinisignSignature& sig, const std::uint8_t* data,
                        std::size_t length) {
  if (sig.prehashed) {
    Blake2b512 hash;
    hash.update(data, length);
    std::array<std::uint8_t, 64> digest{};
    if (!hash.finish(digest)) return unverified("BLAKE2b-512 is not available");
    if (!ed25519_verify(key, sig.signature.data(), digest.data(), digest.size())) {
      return unverified("the signature does not match the file");
    }
    return {};
  }
  if (!ed25519_verify(key, sig.signature.data(), data, length)) {
    return unverified("the signature does not match the file");
  }
  return {};
}

// Turns an errno value into its standard message text through the generic category.
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.empty()) return fail(std::string("Invalid update public key"));
  // The last line is the key; a comment line may stand before it.
  const std::string_view line = trim_ascii(lines.back());
  // Accepts either the bare key line or exactly two lines whose first is an untrusted comment;
  // three or more lines, or any other first line, are rejected.
  if (lines.size() > 2 || (lines.size() == 2 && !trim_ascii(lines.front()).starts_with(kUntrustedPrefix))) {
    return fail(std::string("Invalid update public key"));
  }
  auto bytes = base64_decode(line);
  // 42 decoded bytes split as the "Ed" tag (2), the key id (8) and the Ed25519 public key (32).
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
    return fail(std::string("Invalid update public key"));
  }
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.public_key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The trusted-comment prefix is tested on the untrimmed line, so leading blanks before "trusted
  // comment: " make the file malformed.
  if (lines.size() != 4 || !trim_ascii(lines[0]).starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string("Signature check failed: the signature file is malformed"));
  }
  auto first = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  // 74 bytes are the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature; the global
  // signature is a bare 64 bytes.
  if (!first || first->size() != 74 || !global || global->size() != 64) {
    return fail(std::string("Signature check failed: the signature file is malformed"));
  }
  MinisignSignature sig;
  const std::string_view algorithm = std::string_view(*first).substr(0, 2);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail(std::string("Signature check failed: unsupported signature algorithm"));
  }
  copy_into(sig.key_id, std::string_view(*first).substr(2, 8));
  copy_into(sig.signature, std::string_view(*first).substr(10, 64));
  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The comment keeps its exact bytes apart from a CRLF line end, because the global signature is
  // checked over this text.
  if (comment.ends_with('\r')) comment.remove_suffix(1);
  sig.trusted_comment = std::string(comment);
  copy_into(sig.global_signature, *global);
  return sig;
}

Status check_signature_envelope(const MinisignKey& key, const MinisignSignature& sig,
                                std::string_view expected_file_name) {
  // The key id is compared before any cryptography, so a signature from another key fails with its
  // own message.
  if (sig.key_id != key.key_id) return unverified("the file was signed with another key");
  // The global signature covers the 64 signature bytes followed directly by the trusted-comment
  // bytes, with no separator.
  std::vector<std::uint8_t> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key, sig.global_signature.data(), signed_part.data(), signed_part.size())) {
    return unverified("the trusted comment's signature does not verify");
  }
  if (!names_file(sig.trusted_comment, expected_file_name)) {
    return unverified("the signature is for another file");
  }
  return {};
}

Status verify_minisign(std::string_view key_text, std::string_view signature_text, std::string_view content,
                       std::string_view expected_file_name) {
  auto key = parse_minisign_key(key_text);
  if (!key) return fail(key.error());
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(sig.error());
  if (auto envelope = check_signature_envelope(*key, *sig, expected_file_name); !envelope) return envelope;
  return content_verifies(*key, *sig, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

Status verify_minisign_file(std::string_view key_text, std::string_view signature_text,
                            const std::filesystem::path& path, std::string_view expected_file_name) {
  auto key = parse_minisign_key(key_text);
  if (!key) return fail(key.error());
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(sig.error());
  if (auto envelope = check_signature_envelope(*key, *sig, expected_file_name); !envelope) return envelope;

  // The envelope was checked before opening, so a bad signature file never touches the download.
  // O_NOFOLLOW refuses a symbolic link as the final path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  struct stat info {};
  // The regular-file check comes from fstat on the open descriptor, so it describes the same file
  // that is then read or mapped.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unverified("the download is not a regular file");
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // Starts as success and is only replaced by a failure, which the later `outcome &&` tests rely
  // on.
  Status outcome;
  if (sig->prehashed) {
    // Read in pieces: the download may be hundreds of megabytes.
    Blake2b512 hash;
    // 64 KiB buffer; reads interrupted by a signal are retried, and any other read error ends the
    // loop with that errno's text.
    std::vector<std::uint8_t> buffer(1 << 16);
    while (true) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = fail(errno_text(errno));
        break;
      }
      if (n == 0) break;
      hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 64> digest{};
    if (outcome && !hash.finish(digest)) outcome = unverified("BLAKE2b-512 is not available");
    if (outcome && !ed25519_verify(*key, sig->signature.data(), digest.data(), digest.size())) {
      outcome = unverified("the signature does not match the file");
    }
  } else if (size == 0) {
    outcome = content_verifies(*key, *sig, nullptr, 0);
  } else {
    // The legacy form signs the whole file at once; mapping it keeps it out
    // of the heap.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      outcome = fail(errno_text(errno));
    } else {
      outcome = content_verifies(*key, *sig, static_cast<const std::uint8_t*>(mapped), size);
      ::munmap(mapped, size);
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace korvanel::updates
