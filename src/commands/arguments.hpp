#pragma once
// Named command arguments: their keys, the types the command table gives
// them, and how one is taken out of an invoke's payload.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::commands {

// A named argument whose value the body receives as a `T`. `std::optional`
// types are the optional arguments: absent or null both mean "not given".
template <class T>
struct Param {
  using Type = T;
  std::string_view key;
  std::string_view type_name;  // as the command table writes it
};

template <class T>
inline constexpr bool kIsOptional = json::detail::IsOptional<T>::value;

constexpr Param<std::string> text(std::string_view key) { return {key, "string"}; }
constexpr Param<std::optional<std::string>> optional_text(std::string_view key) { return {key, "string"}; }
constexpr Param<bool> boolean(std::string_view key) { return {key, "boolean"}; }
constexpr Param<std::uint16_t> u16(std::string_view key) { return {key, "u16"}; }
constexpr Param<std::uint32_t> u32(std::string_view key) { return {key, "u32"}; }
constexpr Param<std::optional<std::uint32_t>> optional_u32(std::string_view key) { return {key, "u32"}; }
constexpr Param<std::uint64_t> u64(std::string_view key) { return {key, "u64"}; }
constexpr Param<std::optional<std::uint64_t>> optional_u64(std::string_view key) { return {key, "u64"}; }
// Any JSON value, null included, passed on unchanged.
constexpr Param<json::Json> any(std::string_view key) { return {key, "any"}; }
constexpr Param<std::optional<json::Json>> optional_any(std::string_view key) { return {key, "any"}; }
constexpr Param<std::vector<std::string>> text_list(std::string_view key) { return {key, "string list"}; }
constexpr Param<std::map<std::string, std::string>> text_map(std::string_view key) { return {key, "string map"}; }
constexpr Param<std::vector<json::Json>> value_list(std::string_view key) { return {key, "value list"}; }
template <json::Record R>
constexpr Param<R> record(std::string_view key) {
  return {key, R::kRecordName};
}
template <json::Record R>
constexpr Param<std::optional<R>> optional_record(std::string_view key) {
  return {key, R::kRecordName};
}
// The error that names the argument and the command.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Takes one named argument out of the payload (an object, or null for an
// invoke sent without arguments). Absent: an optional argument is not given,
// a required one fails; null: an optional one is not given, `any` keeps the
// null, every other type fails in its conversion.
template <class T>
Result<T> extract_argument(std::string_view command, const json::Json& payload, const Param<T>& param) {
  if (!payload.is_object() && !payload.is_null()) {
    return fail(argument_error(command, param.key, "the arguments are not a JSON object"));
  }
  const auto it = payload.find(param.key);  // nothing is found in null
  if (it == payload.end()) {
    if constexpr (kIsOptional<T>) {
      return T{};
    } else {
      return fail(argument_error(command, param.key, "the key is missing"));
    }
  }
  auto value = json::read_value<T>(*it, {});
  if (!value) return fail(argument_error(command, param.key, value.error()));
  return value;
}

}  // namespace korvanel::commands
