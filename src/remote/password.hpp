#pragma once
// Remote password hashing: bcrypt ("$2b$") through libxcrypt. Only the hash
// is ever stored; the password itself never leaves these calls.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::remote {

// The cost written by set_remote_password.
inline constexpr unsigned long kPasswordHashCost = 10;
// bcrypt reads no further than this: a longer password would be stored as
// its first 72 bytes, and any text beginning with them would log in.
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr std::string_view kPasswordTooLongError = "Password is too long (72 bytes at most)";

// A new "$2b$" hash of `password` with a fresh random salt. Passwords longer
// than kMaxPasswordBytes are refused.
Result<std::string> hash_remote_password(std::string_view password, unsigned long cost = kPasswordHashCost);

// Whether `password` matches `hash`. A stored value that is not a usable
// bcrypt hash never matches, and neither does a password longer than
// kMaxPasswordBytes (whose first 72 bytes alone bcrypt would compare). Takes as long as the hash's cost says (tens of
// milliseconds at cost 10): call it off the event loop.
bool verify_remote_password(std::string_view password, std::string_view hash);

}  // namespace korvanel::remote
