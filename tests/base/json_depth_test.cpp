// Nesting depth and hostile text through the one JSON reading layer.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/mutation_fuzz.hpp"

namespace korvanel::json {
namespace {

// Depth d gives d opening and then d closing brackets, so arrays(2) is "[[]]".
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// objects(2) is {"a":{"a":1}}, so the number 1 sits inside depth objects.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Arrays and objects mixed, ending in an empty array: `depth` levels.
std::string mixed(std::size_t depth) {
  std::string open;
  std::string close;
  // The loop adds depth - 1 alternating levels, starting with an object, and the final empty array
  // is the last level. For example, mixed(3) is {"k":[[]]}.
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    if (i % 2 == 0) {
      open += R"({"k":)";
      close = "}" + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  return open + "[]" + close;
}

TEST(JsonDepth, AtTheLimitReadsAndPastItIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // Each shape is read at exactly kMaxJsonDepth and refused one level past it. The never-closed
  // text must be refused with the depth reason and not as text that was cut short.
  const std::vector<Case> cases = {
      {"arrays at the limit", arrays(kMaxJsonDepth), true},
      {"objects at the limit", objects(kMaxJsonDepth), true},
      {"mixed at the limit", mixed(kMaxJsonDepth), true},
      {"arrays one past", arrays(kMaxJsonDepth + 1), false},
      {"objects one past", objects(kMaxJsonDepth + 1), false},
      {"mixed one past", mixed(kMaxJsonDepth + 1), false},
      // What ended the program: 150,000 levels, about 300 KB.
      {"150,000 levels", arrays(150'000), false},
      {"150,000 levels never closed", std::string(150'000, '['), false},
      {"deep inside a wide document", R"({"a":[1,2,3],"b":)" + arrays(kMaxJsonDepth + 1) + "}", false},
  };
  for (const auto& c : cases) {
    // Both duplicate policies and both readers must agree. Every refused text must give the depth
    // reason, not a general parse error.
    for (const auto duplicates : {Duplicates::Reject, Duplicates::LastWins}) {
      const auto generic = parse_json(c.text, duplicates);
      const auto ordered = parse_json_ordered(c.text, duplicates);
      EXPECT_EQ(generic.has_value(), c.readable) << c.name;
      EXPECT_EQ(ordered.has_value(), c.readable) << c.name;
      if (!c.readable) {
        EXPECT_EQ(generic.error(), "JSON nested too deeply") << c.name;
        EXPECT_EQ(ordered.error(), "JSON nested too deeply") << c.name;
      } else {
        // What was read can be written and read again.
        EXPECT_EQ(parse_json(dump_compact(*generic)).value(), *generic) << c.name;
      }
    }
  }
}

// A record whose one member holds arbitrary JSON, so reading the record adds its own object level
// above the value.
struct Holder {
  static constexpr std::string_view kRecordName = "Holder";
  Json value;
  template <class V>
  void fields(V& v) {
    v.required("value", value);
  }
};

TEST(JsonDepth, RecordsReadFromTextInheritTheLimit) {
  // The record's object counts as one level, so kMaxJsonDepth - 1 arrays inside it reach the limit
  // exactly, and kMaxJsonDepth arrays go one past.
  EXPECT_TRUE(read_record_text<Holder>(R"({"value":)" + arrays(kMaxJsonDepth - 1) + "}").has_value());
  auto deep = read_record_text<Holder>(R"({"value":)" + arrays(kMaxJsonDepth) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "JSON nested too deeply");
}

// Whatever the text, the reader answers a value or a reason, and a value
// it answers survives a round trip unchanged.
TEST(JsonFuzz, MutatedTextNeverCrashesTheReader) {
  // One seed already sits at the depth limit, so an added opening bracket can push it just past.
  const std::vector<std::string> seeds = {
      R"({"method":"m","params":{"args":[1,"two",3.5,true,null]}})",
      R"([{"id":1,"type":"invoke","cmd":"read_file_cmd","args":{"path":"/a/b"}}])",
      R"({"a":"\u00e9\ud83d\ude00\n","b":[[],{}],"c":-1e308,"d":18446744073709551615})",
      R"("plain")",
      "[1,2,3]",
      arrays(kMaxJsonDepth),
  };
  // Spliced fragments include structural characters, escape pieces, extreme numbers, comment
  // openers, whitespace and raw byte sequences.
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "\\u", "\\ud800", "null", "-0",
                                           "1e999", "\xef\xbb\xbf", "\xc3", "\xed\xa0\x80", "/*", "\"k\":", "\t"};
  const auto run = testing::run_mutation_fuzz(seeds, tokens, [](const std::string& text) {
    for (const auto duplicates : {Duplicates::Reject, Duplicates::LastWins}) {
      auto parsed = parse_json(text, duplicates);
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty());
        continue;
      }
      auto again = parse_json(dump_compact(*parsed));
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(*again, *parsed);
      auto ordered = parse_json_ordered(text, duplicates);
      // Any text the generic reader accepts must also be accepted by the ordered reader.
      EXPECT_TRUE(ordered.has_value());
    }
  });
  // The run must try more than 100 inputs, so an empty run cannot pass silently.
  EXPECT_GT(run.inputs, 100u);
}

}  // namespace
}  // namespace korvanel::json
