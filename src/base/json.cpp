#include "base/json.hpp"

#include <fmt/format.h>

#include <vector>

namespace korvanel::json {
namespace {

// Builds the DOM like nlohmann's own parser, but refuses a key that is
// already present in the object being filled (unless the last one may win).
template <class BasicJson>
class StrictDomBuilder : public nlohmann::json_sax<BasicJson> {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  StrictDomBuilder(BasicJson& root, Duplicates duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() override { return put(BasicJson(nullptr)); }
  bool boolean(bool v) override { return put(BasicJson(v)); }
  bool number_integer(number_integer_t v) override { return put(BasicJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(BasicJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(BasicJson(v)); }
  bool string(string_t& v) override { return put(BasicJson(std::move(v))); }
  bool binary(binary_t& v) override { return put(BasicJson::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    BasicJson* target = place(BasicJson::object());
    stack_.push_back(target);
    return true;
  }
  bool key(string_t& k) override {
    BasicJson& object = *stack_.back();
    if (duplicates_ == Duplicates::Reject && object.contains(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    BasicJson* target = place(BasicJson::array());
    stack_.push_back(target);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    if (const auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    error_ = what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Refused before the level is built, so a deep document costs no more
  // than the limit's worth of memory and never reaches a recursive walk.
  bool too_deep() {
    if (stack_.size() < kMaxJsonDepth) return false;
    error_ = std::string(kTooDeepError);
    return true;
  }
  bool put(BasicJson&& value) {
    place(std::move(value));
    return true;
  }
  BasicJson* place(BasicJson&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    BasicJson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    BasicJson& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  BasicJson& root_;
  Duplicates duplicates_;
  std::vector<BasicJson*> stack_;
  string_t pending_key_;
  std::string error_;
};

template <class BasicJson>
Result<BasicJson> parse_with(std::string_view text, Duplicates duplicates) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("expected value at line 1 column 1");
  }
  BasicJson root;
  StrictDomBuilder<BasicJson> builder(root, duplicates);
  const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

}  // namespace

Result<Json> parse_json(std::string_view text, Duplicates duplicates) { return parse_with<Json>(text, duplicates); }

Result<Ordered> parse_json_ordered(std::string_view text, Duplicates duplicates) {
  return parse_with<Ordered>(text, duplicates);
}

namespace {

// True when the text goes into JSON as it is: printable ASCII without a
// quote or a backslash. Written without branches so it runs at memory speed
// over the megabytes of base64 a terminal catch-up carries.
bool plain_json_text(std::string_view text) {
  unsigned char bad = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned char>((b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\'));
  }
  return bad == 0;
}

// nlohmann's compact dump, byte for byte, with plain strings copied whole
// instead of escaped one byte at a time; anything else is its own dump.
template <class BasicJson>
void write_compact(const BasicJson& value, std::string& out) {
  const auto write_text = [&out](const typename BasicJson::string_t& text) {
    if (plain_json_text(text)) {
      out += '"';
      out += text;
      out += '"';
    } else {
      out += BasicJson(text).dump(-1, ' ', false, BasicJson::error_handler_t::replace);
    }
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_text(it.key());
        out += ':';
        write_compact(it.value(), out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      write_text(value.template get_ref<const typename BasicJson::string_t&>());
      return;
    default: out += value.dump(-1, ' ', false, BasicJson::error_handler_t::replace);
  }
}

// At least the length of the compact text of `value`, found without
// writing it: plain strings count exactly, an escaped one at its longest
// (six characters a byte), a number or a literal at its longest, so the
// text is allocated once (a catch-up's answer is megabytes of base64, and
// growing it step by step copied it over and again).
template <class BasicJson>
std::size_t compact_size_bound(const BasicJson& value) {
  const auto text_bound = [](const typename BasicJson::string_t& text) {
    return 2 + (plain_json_text(text) ? text.size() : text.size() * 6);
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) {
        n += text_bound(it.key()) + 2 + compact_size_bound(it.value());
      }
      return n;
    }
    case nlohmann::json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += compact_size_bound(item) + 1;
      return n;
    }
    case nlohmann::json::value_t::string:
      return text_bound(value.template get_ref<const typename BasicJson::string_t&>());
    case nlohmann::json::value_t::binary: return 0;  // rare; the text grows as it must
    default: return 32;
  }
}

template <class BasicJson>
std::string compact(const BasicJson& value) {
  std::string out;
  out.reserve(compact_size_bound(value));
  write_compact(value, out);
  return out;
}

}  // namespace

std::string dump_compact(const Json& value) { return compact(value); }
std::string dump_compact(const Ordered& value) { return compact(value); }
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Ordered& value) {
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text = value.dump();
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

Json to_generic(const Ordered& value) { return Json::parse(value.dump()); }

namespace detail {

std::string join_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

std::string index_path(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

std::string at_path(std::string message, std::string_view path) {
  if (path.empty()) return message;
  return message + " at `" + std::string(path) + "`";
}

std::string type_error(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string integer_error(const Json& value, std::string_view expected, bool fractional) {
  if (fractional) return type_error(value, expected);
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

}  // namespace detail
}  // namespace korvanel::json
