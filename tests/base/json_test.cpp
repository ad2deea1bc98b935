/*
 * Checks record mapping over JSON. A record type lists its members in fields(), which takes a
 * visitor that marks each member required or optional, and read_record_text and write_record walk
 * that list in opposite directions. The tests cover defaults kept for absent members, ignored
 * unknown members, refusals whose reason names the member and its path, the duplicate policy,
 * declaration order when writing, and dump_compact matching the library's compact output byte for
 * byte.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace korvanel::json {
namespace {

// A nested record, so a missing member inside a list reports a path such as items[1].
struct Inner {
  static constexpr std::string_view kRecordName = "Inner";
  std::string name;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
  }
};

// Each integer width appears once so its range check can be tested. The defaults show what an
// absent optional member leaves; for example, count stays 7.
struct Sample {
  static constexpr std::string_view kRecordName = "Sample";
  std::uint16_t port = 0;
  std::uint32_t count = 7;
  std::int32_t offset = 0;
  std::uint64_t at = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<Inner> items;
  template <class V>
  void fields(V& v) {
    v.required("port", port);
    v.optional("count", count);
    v.optional("offset", offset);
    v.optional("at", at);
    v.optional("note", note);
    v.optional("flag", flag);
    v.optional("items", items);
  }
};

// The unknown member is ignored, null leaves the optional note empty, and the absent count and
// flag keep their defaults.
TEST(JsonRead, AcceptsAndDefaults) {
  auto s = read_record_text<Sample>(R"({"port": 8080, "unknown": [1,2], "note": null})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->count, 7u);
  EXPECT_FALSE(s->note);
  EXPECT_FALSE(s->flag);
}

TEST(JsonRead, RefusesWithReasonNamingTheMember) {
  struct Case {
    const char* text;
    const char* reason_part;
  };
  // Integers must be whole numbers with no fraction or exponent and must fit the member's width,
  // so 65536 overflows u16 and 2147483648 overflows i32. Null is refused for the bool flag but
  // accepted for the optional note. An empty reason part only requires a refusal, as for trailing
  // text and the two raw-byte cases.
  const Case cases[] = {
      {R"({"port": 10.0})", "port"},
      {R"({"port": 1e1})", "port"},
      {R"({"port": 65536})", "expected u16 at `port`"},
      {R"({"port": 1, "count": 4294967296})", "expected u32 at `count`"},
      {R"({"port": 1, "count": -1})", "expected u32 at `count`"},
      {R"({"port": 1, "offset": 2147483648})", "expected i32 at `offset`"},
      {R"({"port": 1, "at": -5})", "expected u64 at `at`"},
      {R"({"port": 1, "at": 18446744073709551616})", "at `at`"},
      {R"({"port": 1, "port": 2})", "duplicate field `port`"},
      {R"({"port": "80"})", "invalid type: string \"80\", expected u16"},
      {R"({"port": 1, "flag": null})", "expected a boolean at `flag`"},
      {R"({"count": 1})", "missing field `port`"},
      {R"({"port": 1, "items": [{"name": "a"}, {}]})", "missing field `name` at `items[1]`"},
      {R"([1])", "expected struct Sample"},
      {R"({"port": 1} x)", ""},
      {"\xEF\xBB\xBF{\"port\": 1}", ""},
      {"{\"port\": 1, \"note\": \"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    auto s = read_record_text<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().find(c.reason_part), std::string::npos) << c.text << " → " << s.error();
  }
}

// With LastWins the second port replaces the first. parse_json called without a policy still
// refuses a duplicate, even inside a nested object.
TEST(JsonRead, LastValueWinsWhenAsked) {
  auto s = read_record_text<Sample>(R"({"port": 1, "port": 2})", Duplicates::LastWins);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->port, 2);
  // Nested objects are checked too.
  EXPECT_FALSE(parse_json(R"({"a": {"b": 1, "b": 2}})"));
}

// Writing follows the order in which fields() lists members and writes null for an empty optional.
// The generic Json sorts keys, while Ordered keeps insertion order.
TEST(JsonWrite, DeclarationOrderAndNullForAbsent) {
  Sample s;
  s.port = 3;
  s.items.push_back({"x"});
  EXPECT_EQ(dump_compact(write_record(s)),
            R"({"port":3,"count":7,"offset":0,"at":0,"note":null,"flag":false,"items":[{"name":"x"}]})");
  Json generic = Json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(dump_compact(generic), R"({"a":2,"b":1})");
  EXPECT_EQ(dump_pretty(Ordered::parse(R"({"z":[],"a":1})")), "{\n  \"z\": [],\n  \"a\": 1\n}");
}

// The compact text copies plain strings whole: it must still be exactly
// what the library writes, escapes, broken UTF-8 and numbers included.
TEST(JsonDump, CompactTextIsTheLibrarysByteForByte) {
  // The reference is the library's own dump with no indent, no ASCII escaping, and replacement of
  // invalid UTF-8.
  const auto library = [](const auto& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::vector<std::pair<const char*, Json>> cases = {
      {"plain", Json{{"data", "QUJD+/=="}, {"seq", 7}}},
      {"escapes", Json{{"a\"b", "line\nnext\ttab\\ \"quoted\" \x01\x1f\x7f"}}},
      {"utf-8", Json::array({"h\xc3\xa9llo", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})},
      {"broken utf-8", Json::array({"bad \xff\xfe end", "cut \xe2\x82"})},
      {"numbers", Json::array({0, -1, 18446744073709551615ull, 1.5, -0.0, 1e300, nullptr, true, false})},
      {"empty", Json{{"o", Json::object()}, {"a", Json::array()}, {"s", ""}}},
      {"nested", Json{{"x", Json::array({Json{{"y", Json::array({1, "z"})}}})}}},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(dump_compact(value), library(value)) << name;
  Ordered ordered = Ordered::object();
  ordered["z"] = "last\u0001";
  ordered["a"] = Ordered::array({1, "b"});
  EXPECT_EQ(dump_compact(ordered), library(ordered));
  EXPECT_EQ(dump_compact(ordered), "{\"z\":\"last\\u0001\",\"a\":[1,\"b\"]}");
}

}  // namespace
}  // namespace korvanel::json
