// Arguments are members at the top level of `args`, read by key with the
// row's defaults; the first required one that fails ends the command before
// anything is done.
#include <gtest/gtest.h>

#include <limits>

#include "proxy/arguments.hpp"
#include "proxy/proxy_fixture.hpp"

namespace korvanel::proxy::testing {
namespace {

using json::Json;

TEST(ProxyReaders, RequiredValuesMustHaveTheirJsonType) {
  const Json args = {{"text", "a"},        {"number", 7},      {"negative", -3},   {"fraction", 1.5},
                     {"big", 5'000'000'000LL}, {"string_number", "7"}, {"null", nullptr}};
  EXPECT_EQ(required_string_arg(args, "text").value(), "a");
  EXPECT_EQ(required_string_arg(args, "number").error(), "Missing arg: number");
  EXPECT_EQ(required_string_arg(args, "null").error(), "Missing arg: null");
  EXPECT_EQ(required_string_arg(args, "absent").error(), "Missing arg: absent");

  EXPECT_EQ(required_u64_arg(args, "number").value(), 7u);
  EXPECT_EQ(required_u64_arg(args, "big").value(), 5'000'000'000u);
  EXPECT_EQ(required_u64_arg(args, "negative").error(), "Missing arg: negative");
  EXPECT_EQ(required_u64_arg(args, "fraction").error(), "Missing arg: fraction");
  EXPECT_EQ(required_u64_arg(args, "string_number").error(), "Missing arg: string_number");

  EXPECT_EQ(required_i32_arg(args, "negative", "Missing x").value(), -3);
  EXPECT_EQ(required_i32_arg(args, "big", "Missing x").error(), "Missing x");
  EXPECT_EQ(required_i32_arg(args, "fraction", "Missing x").error(), "Missing x");
  EXPECT_EQ(required_i32_arg(Json{{"x", std::numeric_limits<std::uint64_t>::max()}}, "x", "Missing x").error(),
            "Missing x");
}

TEST(ProxyReaders, OptionalValuesOfAnotherTypeCountAsAbsent) {
  const Json args = {{"flag", true}, {"word", "yes"}, {"n", 12}, {"negative", -12}, {"huge", 1LL << 40},
                     {"list", {"a", "b"}}, {"mixed", {"a", 1}}, {"map", {{"K", "v"}}}, {"bad_map", {{"K", 1}}}};
  EXPECT_EQ(optional_bool_arg(args, "flag"), true);
  EXPECT_EQ(optional_bool_arg(args, "word"), std::nullopt);
  EXPECT_EQ(optional_string_arg(args, "word"), "yes");
  EXPECT_EQ(optional_string_arg(args, "flag"), std::nullopt);
  EXPECT_EQ(optional_u64_arg(args, "n"), 12u);
  EXPECT_EQ(optional_u64_arg(args, "negative"), std::nullopt);
  EXPECT_EQ(optional_u64_arg(args, "word"), std::nullopt);
  // Held at the 32-bit limits: the routines clamp them further.
  EXPECT_EQ(optional_i32_arg(args, "huge"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(optional_i32_arg(Json{{"v", -(1LL << 40)}}, "v"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(optional_u32_arg(args, "huge"), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(optional_u32_arg(args, "negative"), std::nullopt);

  EXPECT_EQ(any_arg(args, "absent"), nullptr);
  EXPECT_EQ(any_arg(args, "map"), (Json{{"K", "v"}}));
  EXPECT_EQ(string_list_arg(args, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_list_arg(args, "mixed").empty());
  EXPECT_TRUE(string_list_arg(args, "map").empty());
  EXPECT_EQ(string_map_arg(args, "map"), (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_TRUE(string_map_arg(args, "bad_map").empty());
  EXPECT_TRUE(string_map_arg(args, "list").empty());
  EXPECT_EQ(list_arg(args, "mixed")->size(), 2u);
  EXPECT_EQ(list_arg(args, "word"), std::nullopt);
}

using ProxyArguments = ProxyTest;

// Each case fails on an argument, so nothing runs (no display, no terminal
// is needed to see which one).
TEST_F(ProxyArguments, TheFirstFailingRequiredArgumentEndsTheCommand) {
  struct Case {
    const char* name;
    Json args;
    const char* want;
  };
  const Case cases[] = {
      // The desktop form nests its record in `args`: nothing is at the top.
      {"ui_click_cmd", {{"args", {{"x", 10}, {"y", 20}}}}, "error Missing arg: x"},
      {"ui_click_cmd", {{"x", 10}}, "error Missing arg: y"},
      {"ui_click_cmd", {{"x", 1.5}, {"y", 2}}, "error Missing arg: x"},
      {"ui_click_cmd", {{"x", 10}, {"y", 1LL << 33}}, "error Missing arg: y"},
      {"ui_move_cmd", {{"y", 2}}, "error Missing arg: x"},
      {"ui_drag_cmd", {{"startX", 1}, {"startY", 2}, {"endX", 3}}, "error Missing arg: endY"},
      {"ui_drag_cmd", {{"startY", 2}}, "error Missing arg: startX"},
      {"read_ui_at_point_cmd", Json::object(), "error Missing x"},
      {"read_ui_at_point_cmd", {{"x", 1}}, "error Missing y"},
      {"read_ui_at_point_cmd", {{"args", {{"x", 1}, {"y", 2}}}}, "error Missing x"},
      {"ui_type_text_cmd", {{"text", 5}}, "error Missing arg: text"},
      {"ui_press_key_cmd", Json::object(), "error Missing arg: key"},
      {"pty_write", nullptr, "error Missing arg: termId"},
      {"pty_write", {{"termId", "term-1"}}, "error Missing arg: data"},
      {"pty_spawn", {{"command", ""}}, "error Missing arg: cwd"},
      {"pty_resize", {{"termId", "term-1"}, {"rows", "30"}, {"cols", 80}}, "error Missing arg: rows"},
      {"pty_resize", {{"termId", "term-1"}, {"rows", 30}}, "error Missing arg: cols"},
      // Cut to 16 bits it would be 4 rows: refused instead.
      {"pty_resize", {{"termId", "term-1"}, {"rows", 65540}, {"cols", 80}}, "error Missing arg: rows"},
      {"pty_resize", {{"rows", 30}, {"cols", 80}}, "error Missing arg: termId"},
      {"kick_client", {{"clientId", nullptr}}, "error Missing arg: clientId"},
      {"set_remote_password", {{"password", 1234}}, "error Missing arg: password"},
      {"save_mcp_cmd", {{"name", "n"}, {"command", "c"}}, "error Missing arg: scope"},
      {"set_agent_setting", {{"key", "model"}, {"value", "x"}}, "error Missing arg: scope"},
      {"delete_mcp_cmd", {{"scope", "global"}}, "error Missing arg: name"},
      {"read_file_cmd", {{"file", "/etc/passwd"}}, "error Missing arg: path"},
      {"save_file_cmd", {{"path", "/tmp/x"}}, "error Missing arg: content"},
      {"open_new_window", {{"workspace", false}}, "error Missing arg: workspace"},
      {"export_session_cmd", Json::object(), "error Missing arg: sessionId"},
      {"get_github_info_cmd", Json::object(), "error Missing arg: workspace"},
      {"set_clipboard", Json::object(), "error Missing arg: text"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(call(c.name, c.args)), c.want) << c.name << " " << c.args.dump();
}

// Anything but an object carries no members: rows without required
// arguments still run, the others miss their first one.
TEST_F(ProxyArguments, ArgumentsThatAreNoObjectHaveNoMembers) {
  for (const Json& args : {Json(nullptr), Json::array({1, 2}), Json("termId"), Json(7)}) {
    EXPECT_EQ(show(call("get_host_os_cmd", args)), "ok \"linux\"") << args.dump();
    EXPECT_EQ(show(call("get_home_dir", args)), "ok " + Json(home_.home().string()).dump()) << args.dump();
    EXPECT_EQ(show(call("pty_write", args)), "error Missing arg: termId") << args.dump();
    EXPECT_EQ(show(call("list_running_terminals", args)), "ok []") << args.dump();
  }
}

}  // namespace
}  // namespace korvanel::proxy::testing
