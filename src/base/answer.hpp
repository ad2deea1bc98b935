#pragma once
// A command's value as its JSON answer, for the desktop table, the remote
// dispatcher and the command bodies alike: JSON, strings, numbers and
// booleans as they are, records with their own keys; a Result's error stays
// the error and a Status answers null.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel {
namespace answer_detail {

template <class T>
struct IsExpected : std::false_type {};
template <class V>
struct IsExpected<std::expected<V, std::string>> : std::true_type {};
template <class V>
struct IsExpected<Result<V>> : std::true_type {};

}  // namespace answer_detail

template <class V>
json::Json answer_json(V&& value) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, json::Json> || std::is_same_v<D, std::string> || std::is_arithmetic_v<D>) {
    return json::Json(std::forward<V>(value));
  } else if constexpr (std::is_same_v<D, json::Ordered>) {
    return json::to_generic(value);
  } else {
    return json::to_generic(json::write_value(value));
  }
}

template <class R>
Result<json::Json> to_answer(R&& result) {
  using D = std::decay_t<R>;
  if constexpr (answer_detail::IsExpected<D>::value) {
    if (!result) return fail(std::move(result.error()));
    if constexpr (std::is_void_v<typename D::value_type>) {
      return json::Json(nullptr);
    } else {
      return answer_json(std::move(*result));
    }
  } else {
    return answer_json(std::forward<R>(result));
  }
}

}  // namespace korvanel
