/*
 * Reads typed members of a command's JSON argument object. member finds a key only when the
 * arguments are an object, and as_i64 and as_u64 turn JSON integers into 64-bit values with range
 * checks. The required readers fail with "Missing arg" or a given text, while the optional readers
 * answer none or clamp to the limits of the target type. The list and map readers accept a member
 * only when every item has the right type.
 */
#include "proxy/arguments.hpp"

#include <algorithm>
#include <limits>

namespace korvanel::proxy {
namespace {

// Arguments that are not an object make every lookup absent.
const json::Json* member(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON integer as a signed 64-bit number; none for fractions, other types
// and unsigned values beyond its range.
std::optional<std::int64_t> as_i64(const json::Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // An unsigned JSON value of 2^63 or more does not fit and gives none.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<std::uint64_t> as_u64(const json::Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Negative integers such as -1 give none rather than wrapping around.
  const auto i = value->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

}  // namespace

std::string missing_arg(std::string_view key) { return "Missing arg: " + std::string(key); }

Result<std::string> required_string_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  // A member of the wrong type gets the same message as an absent one.
  if (!value || !value->is_string()) return fail(missing_arg(key));
  return value->get<std::string>();
}

Result<TwoTexts> required_string_args(const json::Json& args, std::string_view first, std::string_view second) {
  // When the first text fails, the second is never read.
  auto a = required_string_arg(args, first);
  if (!a) return fail(a.error());
  auto b = required_string_arg(args, second);
  if (!b) return fail(b.error());
  return TwoTexts{std::move(*a), std::move(*b)};
}

Result<std::uint64_t> required_u64_arg(const json::Json& args, std::string_view key) {
  const auto value = as_u64(member(args, key));
  if (!value) return fail(missing_arg(key));
  return *value;
}

Result<std::int32_t> required_i32_arg(const json::Json& args, std::string_view key, std::string_view error) {
  const auto value = as_i64(member(args, key));
  // For example, 3000000000 or 1.5 gives `error`, not "Missing arg".
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return fail(std::string(error));
  }
  return static_cast<std::int32_t>(*value);
}

std::optional<std::string> optional_string_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> optional_bool_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> optional_u64_arg(const json::Json& args, std::string_view key) {
  return as_u64(member(args, key));
}

std::optional<std::int32_t> optional_i32_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    // Unsigned values can only overflow upward; 5000000000 becomes 2147483647.
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(value->get<std::uint64_t>(), std::numeric_limits<std::int32_t>::max()));
  }
  // Signed values are clamped at both ends; -3000000000 becomes -2147483648.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value->get<std::int64_t>(),
                                                            std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::uint32_t> optional_u32_arg(const json::Json& args, std::string_view key) {
  const auto value = as_u64(member(args, key));
  if (!value) return std::nullopt;
  // For example, 2^40 becomes 4294967295, while negative values give none.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

json::Json any_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  // Returns a copy of the member.
  return value ? *value : json::Json(nullptr);
}

std::vector<std::string> string_list_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    // A single item that is not a string empties the result; ["a", 1] gives an empty list.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> string_map_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : value->items()) {
    // As with lists, one value that is not a string gives an empty map.
    if (!item.is_string()) return {};
    out.emplace(name, item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<json::Json>> list_arg(const json::Json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_array()) return std::nullopt;
  // Copies every element, whatever its JSON type.
  return value->get<std::vector<json::Json>>();
}

}  // namespace korvanel::proxy
