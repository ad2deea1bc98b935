#pragma once
// How the remote dispatcher reads a command's arguments: each one a member
// at the top level of the argument object, by key, with the defaults of its
// row. Unlike the desktop's extraction no record is read as a whole, so a
// member nested in an `args` or `selector` object is simply not there.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::proxy {

// "Missing arg: <key>": the answer for a required member that is absent or
// of the wrong JSON type.
std::string missing_arg(std::string_view key);

// `args` is the argument object (the dispatcher hands every row an object).
Result<std::string> required_string_arg(const json::Json& args, std::string_view key);
// Two required texts read in order (the first missing one is the error).
struct TwoTexts {
  std::string first;
  std::string second;
};
Result<TwoTexts> required_string_args(const json::Json& args, std::string_view first, std::string_view second);
// A non-negative JSON integer.
Result<std::uint64_t> required_u64_arg(const json::Json& args, std::string_view key);
// A JSON integer that fits 32 bits, as the coordinates of the automation
// commands are; `error` when it is absent, not an integer or out of range.
Result<std::int32_t> required_i32_arg(const json::Json& args, std::string_view key, std::string_view error);

// The optional readers: a member of another type counts as absent.
std::optional<std::string> optional_string_arg(const json::Json& args, std::string_view key);
std::optional<bool> optional_bool_arg(const json::Json& args, std::string_view key);
std::optional<std::uint64_t> optional_u64_arg(const json::Json& args, std::string_view key);
// Integers beyond 32 bits are held at the nearest limit: every one of these
// values is clamped further by the routine it goes to.
std::optional<std::int32_t> optional_i32_arg(const json::Json& args, std::string_view key);
std::optional<std::uint32_t> optional_u32_arg(const json::Json& args, std::string_view key);

// The member as it is; null when absent.
json::Json any_arg(const json::Json& args, std::string_view key);
// A list of texts or a map of texts to texts; empty when the member is
// absent or not entirely of that shape.
std::vector<std::string> string_list_arg(const json::Json& args, std::string_view key);
std::map<std::string, std::string> string_map_arg(const json::Json& args, std::string_view key);
// A JSON array; none when absent or not an array.
std::optional<std::vector<json::Json>> list_arg(const json::Json& args, std::string_view key);

// An optional value as a helper request member: absent is null.
template <class T>
json::Json or_null(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace korvanel::proxy
