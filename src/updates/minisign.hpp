#pragma once
// Verification of minisign signatures, which is how every release record and
// every downloaded update is authenticated before anything reads or runs it.
//
// A public key is "Ed" + an 8-byte key id + a 32-byte Ed25519 key, in
// base64 (the second line of a minisign .pub file, or the whole file).
// A signature file has four lines: an untrusted comment; base64 of the
// algorithm ("Ed": the file itself is signed, "ED": its BLAKE2b-512 digest
// is), the key id and the 64-byte signature; "trusted comment: " and its
// text; base64 of the signature over the first signature followed by the
// trusted comment. Both signatures must verify under the key, the key ids
// must match, and the trusted comment must name the file that was asked for
// (a "file:<name>" word), so that a signature of one release cannot stand for
// another file on the host.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::updates {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Result<MinisignKey> parse_minisign_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the key id, the trusted comment's signature and its file name; the
// signature over the content itself is checked by the two functions below.
Status check_signature_envelope(const MinisignKey& key, const MinisignSignature& signature,
                                std::string_view expected_file_name);

// The whole check over bytes in memory (release records).
Status verify_minisign(std::string_view key_text, std::string_view signature_text, std::string_view content,
                       std::string_view expected_file_name);

// The whole check over a file as it lies on disk, read in pieces for the
// prehashed form (mapped for the legacy one).
Status verify_minisign_file(std::string_view key_text, std::string_view signature_text,
                            const std::filesystem::path& path, std::string_view expected_file_name);

}  // namespace korvanel::updates
