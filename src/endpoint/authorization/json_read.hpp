#pragma once
// Inside the authorization files only: how members of loosely typed JSON
// records are read. A boolean counts as true only when it is JSON true, a
// text that is missing or not a string counts as absent, and a member that
// is missing counts as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvanel::endpoint::detail {

inline const json::Json* member(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline bool is_true(const json::Json& value, std::string_view key) {
  const auto* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

// The boolean member, or `fallback` when it is missing or not a boolean.
inline bool bool_or(const json::Json& value, std::string_view key, bool fallback) {
  const auto* m = member(value, key);
  return m && m->is_boolean() ? m->get<bool>() : fallback;
}

inline std::optional<std::string> text_of(const json::Json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The member copied, or null.
inline json::Json value_or_null(const json::Json& value, std::string_view key) {
  const auto* m = member(value, key);
  return m ? *m : json::Json(nullptr);
}

// The member copied when present (null included), else `fallback`.
inline json::Json present_or(const json::Json& value, std::string_view key, json::Json fallback) {
  const auto* m = member(value, key);
  return m ? *m : std::move(fallback);
}

// An integer member within the signed 64-bit range.
inline std::optional<std::int64_t> int_of(const json::Json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

inline json::Json object_or_empty(const json::Json& value, std::string_view key) {
  const auto* m = member(value, key);
  return m && m->is_object() ? *m : json::Json::object();
}

inline json::Json optional_json(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

}  // namespace korvanel::endpoint::detail
