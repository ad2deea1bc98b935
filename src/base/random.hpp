#pragma once
// Cryptographically secure random bytes (getrandom) and the values made of them.
#include <cstddef>
#include <string>

namespace korvanel {

std::string random_bytes(std::size_t count);
// Lowercase hex of `count` random bytes (tokens, nonces, client ids).
std::string random_hex(std::size_t count);
// RFC 4122 version 4, lowercase with hyphens.
std::string uuid_v4();

}  // namespace korvanel
