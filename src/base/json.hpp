#pragma once
// The one JSON reading and writing layer of the program.
//
// Records are plain structs that list their members once, in declaration
// order, through a `fields` template:
//
//   struct OpenSession {
//     static constexpr std::string_view kRecordName = "OpenSession";
//     std::string session_id;
//     template <class V> void fields(V& v) { v.required("sessionId", session_id); }
//   };
//
// `read_record<T>` reads one strictly (unknown keys ignored; a missing required
// member, a wrong JSON type or an integer that is fractional or out of its width
// makes it unreadable, with a reason naming the member); `write_record` writes
// every member in declaration order with null for absent optionals. Repeated
// keys are a matter of parsing: `parse_json` refuses them unless asked to let
// the last value win (command arguments).
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvanel::json {

using Json = nlohmann::json;            // generic objects: keys sorted
using Ordered = nlohmann::ordered_json;  // records: declaration order

enum class Duplicates { Reject, LastWins };

// Arrays and objects nested deeper than this are refused. Every reader of
// outside JSON (request bodies, socket frames, files, cloud answers) comes
// through here, and everything that walks a value afterwards (copies,
// dumps, destruction) recurses once per level: a few hundred levels is far
// beyond any document of ours and far below what the stack bears.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::string_view kTooDeepError = "JSON nested too deeply";

// Exactly one JSON value with only white space around it. A byte-order mark,
// ill-formed UTF-8, comments, trailing text and nesting deeper than
// kMaxJsonDepth are refused.
Result<Json> parse_json(std::string_view text, Duplicates duplicates = Duplicates::Reject);
Result<Ordered> parse_json_ordered(std::string_view text, Duplicates duplicates = Duplicates::Reject);

// Compact text, and the two-space pretty form (no final line feed).
std::string dump_compact(const Json& value);
std::string dump_compact(const Ordered& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const Ordered& value);

// A short description of a value for error texts ("integer `5`", "string \"x\"").
std::string describe(const Json& value);

template <class T>
concept Record = requires(T& t) {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// Per-type conversions. Specialise for enumerations and other leaf types:
//   static Result<T> read(const Json&); static Ordered write(const T&);
template <class T, class Enable = void>
struct Codec;

class Reader;
class Writer;

namespace detail {

std::string join_path(std::string_view parent, std::string_view key);
std::string index_path(std::string_view parent, std::size_t index);
std::string at_path(std::string message, std::string_view path);
std::string type_error(const Json& value, std::string_view expected);
std::string integer_error(const Json& value, std::string_view expected, bool fractional);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

// Reads a value of type T found at `path` (path only names the place in errors).
template <class T>
Result<T> read_value(const Json& value, std::string_view path);

// Walks a record's members for reading.
class Reader {
 public:
  Reader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  template <class T>
  void required(std::string_view key, T& out) {
    member(key, out, true);
  }
  // Missing keeps the default already in `out`; null is only accepted where
  // the member is itself optional.
  template <class T>
  void optional(std::string_view key, T& out) {
    member(key, out, false);
  }

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  const Json& object() const { return object_; }
  const std::string& path() const { return path_; }
  void set_error(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  template <class T>
  void member(std::string_view key, T& out, bool is_required) {
    if (error_) return;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (is_required && !detail::IsOptional<T>::value) {
        error_ = detail::at_path("missing field `" + std::string(key) + "`", path_);
      }
      return;
    }
    auto value = read_value<T>(*it, detail::join_path(path_, key));
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  const Json& object_;
  std::string path_;
  std::optional<std::string> error_;
};

// Walks a record's members for writing, in declaration order.
class Writer {
 public:
  explicit Writer(Ordered& out) : out_(out) {}
  template <class T>
  void required(std::string_view key, const T& value);
  template <class T>
  void optional(std::string_view key, const T& value) {
    required(key, value);
  }

 private:
  Ordered& out_;
};

template <class T>
Ordered write_value(const T& value);

template <class T>
Ordered write_record(const T& record) {
  Ordered out = Ordered::object();
  Writer writer(out);
  // `fields` only reads through a Writer.
  const_cast<T&>(record).fields(writer);
  return out;
}

template <class T>
void Writer::required(std::string_view key, const T& value) {
  out_[std::string(key)] = write_value(value);
}

template <class T>
Result<T> read_record(const Json& value, std::string_view path = {}) {
  if (!value.is_object()) {
    return fail(detail::at_path(detail::type_error(value, "struct " + std::string(T::kRecordName)), path));
  }
  T record{};
  Reader reader(value, std::string(path));
  record.fields(reader);
  if (reader.failed()) return fail(reader.error());
  return record;
}

// Parses text (repeated keys refused) and reads one record from it.
template <class T>
Result<T> read_record_text(std::string_view text, Duplicates duplicates = Duplicates::Reject) {
  auto parsed = parse_json(text, duplicates);
  if (!parsed) return fail(parsed.error());
  return read_record<T>(*parsed);
}

template <class T>
Result<T> read_value(const Json& value, std::string_view path) {
  if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(value, path);
    if (!inner) return fail(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(detail::at_path(detail::type_error(value, "a boolean"), path));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const auto name = detail::integer_name<T>();
    if (value.is_number_float()) return fail(detail::at_path(detail::integer_error(value, name, true), path));
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(detail::at_path(detail::integer_error(value, name, false), path));
      }
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return fail(detail::at_path(detail::integer_error(value, name, false), path));
        if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return fail(detail::at_path(detail::integer_error(value, name, false), path));
        }
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return fail(detail::at_path(detail::integer_error(value, name, false), path));
        }
      }
      return static_cast<T>(n);
    }
    return fail(detail::at_path(detail::type_error(value, name), path));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return fail(detail::at_path(detail::type_error(value, "f64"), path));
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(detail::at_path(detail::type_error(value, "a string"), path));
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (Record<T>) {
    return read_record<T>(value, path);
  } else if constexpr (requires { typename T::value_type; typename T::key_type; }) {
    if (!value.is_object()) return fail(detail::at_path(detail::type_error(value, "a map"), path));
    T out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto item = read_value<typename T::mapped_type>(it.value(), detail::join_path(path, it.key()));
      if (!item) return fail(item.error());
      out.emplace(it.key(), std::move(*item));
    }
    return out;
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if (!value.is_array()) return fail(detail::at_path(detail::type_error(value, "a sequence"), path));
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = read_value<typename T::value_type>(value[i], detail::index_path(path, i));
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    auto read = Codec<T>::read(value);
    if (!read) return fail(detail::at_path(read.error(), path));
    return read;
  }
}

template <class T>
Ordered write_value(const T& value) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!value) return Ordered(nullptr);
    return write_value(*value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Ordered(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return Ordered::parse(value.dump());
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return value;
  } else if constexpr (Record<T>) {
    return write_record(value);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    Ordered out = Ordered::object();
    for (const auto& [k, v] : value) out[k] = write_value(v);
    return out;
  } else if constexpr (requires { typename T::value_type; }) {
    Ordered out = Ordered::array();
    for (const auto& item : value) out.push_back(write_value(item));
    return out;
  } else {
    return Codec<T>::write(value);
  }
}

// Generic (sorted-key) form of an ordered value, for answers built at run time.
Json to_generic(const Ordered& value);

}  // namespace korvanel::json
