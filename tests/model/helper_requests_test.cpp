/*
 * Checks the helper's HTTP request bodies, which are read with repeated members refused. It covers
 * which malformed bodies fail and the reason each gives. It also covers which empty or differently
 * cased members are still accepted, and how preview settings default and clamp.
 */
#include "model/helper_requests.hpp"

#include <gtest/gtest.h>

namespace korvanel::model {
namespace {

// HTTP bodies: a repeated member is refused.
template <class T>
Result<T> read_body(std::string_view text) {
  // Reject turns a repeated member into a "duplicate field" error instead of keeping the last
  // value.
  return json::read_record_text<T>(text, json::Duplicates::Reject);
}

TEST(HelperRequests, BodiesThatDoNotFitAreRefused) {
  const auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  struct Case {
    const char* label;
    std::string error;
    const char* reason;
  };
  // Reasons name the expected type and member: -1 steps fails as a u32, and 3,000,000,000 for
  // maxWidth exceeds i32. A fractional intervalMs and a numeric monitorId fail at their member,
  // and non-object bodies name the record.
  const Case cases[] = {
      {"click x twice", error_of(read_body<ClickRequest>(R"({"x": 1, "x": 2, "y": 3})")), "duplicate field `x`"},
      {"drag steps -1",
       error_of(read_body<DragRequest>(R"({"startX": 0, "startY": 0, "endX": 1, "endY": 1, "steps": -1})")),
       "expected u32 at `steps`"},
      {"scroll without deltaY", error_of(read_body<ScrollRequest>(R"({"x": 1, "y": 1})")), "missing field `deltaY`"},
      {"press-key empty", error_of(read_body<KeyRequest>("{}")), "missing field `key`"},
      {"type without text", error_of(read_body<TextRequest>(R"({"txt": "a"})")), "missing field `text`"},
      {"preview width beyond 32 bits", error_of(read_body<PreviewRequest>(R"({"maxWidth": 3000000000})")),
       "expected i32 at `maxWidth`"},
      {"preview interval fractional", error_of(read_body<PreviewRequest>(R"({"intervalMs": 12.5})")),
       "at `intervalMs`"},
      {"rpc without method", error_of(read_body<AutomationRpcRequest>(R"({"params": []})")), "missing field `method`"},
      {"monitor id as number", error_of(read_body<MonitorRequest>(R"({"monitorId": 1})")), "at `monitorId`"},
      {"click not an object", error_of(read_body<ClickRequest>("[1]")), "expected struct ClickRequest"},
      {"window not an object", error_of(read_body<WindowRequest>("null")), "expected struct WindowRequest"},
      {"preview not an object", error_of(read_body<PreviewRequest>("\"x\"")), "expected struct PreviewRequest"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.error.empty()) << c.label;
    EXPECT_NE(c.error.find(c.reason), std::string::npos) << c.label << ": " << c.error;
  }
}

TEST(HelperRequests, AcceptedBodiesAndTheirEmptyMembers) {
  // Only the presence of key is required; an empty string is accepted.
  auto key = read_body<KeyRequest>(R"({"key": ""})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "");
  auto click = read_body<ClickRequest>(R"({"x": 1, "y": 2})");
  ASSERT_TRUE(click);
  EXPECT_EQ(click->button_or_default(), "left");
  EXPECT_FALSE(click->double_click_or_default());
  auto scroll = read_body<ScrollRequest>(R"({"deltaY": 0})");
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->delta_y, 0);
  EXPECT_FALSE(scroll->x);
  // "windowid" does not match windowId, so it is ignored and the window id stays empty.
  auto window = read_body<WindowRequest>(R"({"windowid": "7"})");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->window_id);
  auto rpc = read_body<AutomationRpcRequest>(R"({"method": "openSection"})");
  ASSERT_TRUE(rpc);
  // A missing params member reads as JSON null; given params are kept as their JSON value.
  EXPECT_TRUE(rpc->params.is_null());
  auto rpc_params = read_body<AutomationRpcRequest>(R"({"method": "m", "params": ["a", {"b": 1}]})");
  ASSERT_TRUE(rpc_params);
  EXPECT_EQ(rpc_params->params, json::Json::parse(R"(["a", {"b": 1}])"));
}

TEST(HelperRequests, PreviewSettingsDefaultsAndLimits) {
  struct Case {
    const char* text;
    PreviewSettings expected;
  };
  // Defaults are width 1280, quality 60 and interval 125 ms. The interval is clamped to 40..1000,
  // so 5000 becomes 1000 and 1 or the int64 minimum become 40. Width is raised to 320 and quality
  // capped at 90, while 1920/45/500 pass unchanged.
  const Case cases[] = {
      {"{}", {1280, 60, 125}},
      {R"({"intervalMs": 5000})", {1280, 60, 1000}},
      {R"({"intervalMs": 1})", {1280, 60, 40}},
      {R"({"intervalMs": -9223372036854775808})", {1280, 60, 40}},
      {R"({"maxWidth": 10, "quality": 100, "intervalMs": 40})", {320, 90, 40}},
      {R"({"maxWidth": 1920, "quality": 45, "intervalMs": 500})", {1920, 45, 500}},
  };
  for (const auto& c : cases) {
    auto body = read_body<PreviewRequest>(c.text);
    ASSERT_TRUE(body) << c.text;
    EXPECT_EQ(body->resolved(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace korvanel::model
