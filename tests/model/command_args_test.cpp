/*
 * Checks the invoke-argument records read from JSON, with the last repeated key winning. It covers
 * the width and wholeness rules for integers, the reasons given for bad input, defaults for
 * optional members, exact matching of member names, and how resolved() clamps preview and install
 * settings. It also checks the mapping from agent verbs to privileged action keys and the request
 * body built for an operation task.
 */
#include "model/command_args.hpp"

#include <gtest/gtest.h>

namespace korvanel::model {
namespace {

using json::Duplicates;
using json::Json;

// Invoke arguments are parsed as a whole with the last repeated key winning.
template <class T>
Result<T> read_args(std::string_view text) {
  // LastWins lets a later repeated key replace an earlier one; the helper's HTTP bodies use Reject
  // for the same reader.
  return json::read_record_text<T>(text, Duplicates::LastWins);
}

TEST(CommandArgs, IntegersMustBeWholeAndWithinTheirWidth) {
  struct Case {
    const char* text;
    bool ok;
  };
  // x and y are signed 32-bit: both limits pass and one past either fails. 10.0 and 1e1 fail
  // although their value is whole, so only integer literals count. Strings, booleans and null
  // fail, and so does a missing y.
  const Case moves[] = {
      {R"({"x": 10, "y": 0})", true},
      {R"({"x": -2147483648, "y": 2147483647})", true},
      {R"({"x": 10.5, "y": 0})", false},
      {R"({"x": 10.0, "y": 0})", false},
      {R"({"x": 1e1, "y": 0})", false},
      {R"({"x": 2147483648, "y": 0})", false},
      {R"({"x": -2147483649, "y": 0})", false},
      {R"({"x": "10", "y": 0})", false},
      {R"({"x": true, "y": 0})", false},
      {R"({"x": null, "y": 0})", false},
      {R"({"x": 1})", false},
  };
  for (const auto& c : moves) EXPECT_EQ(read_args<UiMoveArgs>(c.text).has_value(), c.ok) << c.text;

  // steps is optional and unsigned 32-bit: 4294967295 passes, while 4294967296 and -1 fail. A
  // missing endY fails the whole record.
  const Case drags[] = {
      {R"({"startX": 0, "startY": 0, "endX": 1, "endY": 1})", true},
      {R"({"startX": 0, "startY": 0, "endX": 1, "endY": 1, "steps": 4294967295})", true},
      {R"({"startX": 0, "startY": 0, "endX": 1, "endY": 1, "steps": -1})", false},
      {R"({"startX": 0, "startY": 0, "endX": 1, "endY": 1, "steps": 4294967296})", false},
      {R"({"startX": 0, "startY": 0, "endX": 1})", false},
  };
  for (const auto& c : drags) EXPECT_EQ(read_args<UiDragArgs>(c.text).has_value(), c.ok) << c.text;
}

TEST(CommandArgs, ReasonNamesTheMemberOrTheExpectedRecord) {
  struct Case {
    Result<UiClickArgs> read;
    const char* reason;
  };
  // A body that is not an object names the expected record. A wrong type in an optional member is
  // reported "at" that member; a numeric button fails because button is read as text.
  const Case cases[] = {
      {read_args<UiClickArgs>("5"), "expected struct UiClickArgs"},
      {read_args<UiClickArgs>(R"("x")"), "expected struct UiClickArgs"},
      {read_args<UiClickArgs>(R"({"y": 1})"), "missing field `x`"},
      {read_args<UiClickArgs>(R"({"x": 1, "y": 1, "doubleClick": "yes"})"), "at `doubleClick`"},
      {read_args<UiClickArgs>(R"({"x": 1, "y": 1, "button": 2})"), "at `button`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.read) << c.reason;
    EXPECT_NE(c.read.error().find(c.reason), std::string::npos) << c.read.error();
  }
}

// button falls back to "left" and doubleClick to false, and null is treated as absent. With x
// repeated, the later 7 is kept.
TEST(CommandArgs, ClickDefaultsAndLastRepeatedMemberWins) {
  auto plain = read_args<UiClickArgs>(R"({"x": 3, "y": 4})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->button_or_default(), "left");
  EXPECT_FALSE(plain->double_click_or_default());
  auto null_button = read_args<UiClickArgs>(R"({"x": 3, "y": 4, "button": null, "doubleClick": null})");
  ASSERT_TRUE(null_button);
  EXPECT_EQ(null_button->button_or_default(), "left");
  auto repeated = read_args<UiClickArgs>(R"({"x": 3, "x": 7, "y": 4, "button": "right", "doubleClick": true})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->x, 7);
  EXPECT_EQ(repeated->button_or_default(), "right");
  EXPECT_TRUE(repeated->double_click_or_default());
}

TEST(CommandArgs, MemberNamesAreMatchedExactly) {
  // "windowid" and "TitleQuery" differ in case from the real members, so they are skipped as
  // unknowns: the read succeeds with both fields empty.
  auto selector = read_args<UiWindowSelector>(R"({"windowid": "42", "TitleQuery": "x", "other": [1]})");
  ASSERT_TRUE(selector);
  EXPECT_FALSE(selector->window_id);
  EXPECT_FALSE(selector->title_query);
  auto point = read_args<UiPointSelector>(R"({"x": 1, "y": 2, "windowId": "42"})");
  ASSERT_TRUE(point);
  EXPECT_EQ(point->window_id, "42");
  // SessionHelperArgs accepts any members, and MaintenanceHostArgs accepts an empty object.
  EXPECT_TRUE(read_args<SessionHelperArgs>(R"({"anything": {"at": "all"}})"));
  EXPECT_TRUE(read_args<MaintenanceHostArgs>(R"({})"));
  // y is optional in scroll arguments even though x is given.
  auto scroll = read_args<UiScrollArgs>(R"({"x": 5, "deltaY": -25})");
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->x, 5);
  EXPECT_FALSE(scroll->y);
  EXPECT_EQ(scroll->delta_y, -25);
}

TEST(CommandArgs, PreviewSizeDefaultsAndLimits) {
  struct Case {
    const char* text;
    PreviewSize expected;
  };
  // resolved() defaults maxWidth to 1600 and raises it to at least 320, with no upper limit here
  // (5000 is kept). quality defaults to 70 and is held within 30..90. Null behaves like absent.
  const Case cases[] = {
      {"{}", {1600, 70}},
      {R"({"maxWidth": 100})", {320, 70}},
      {R"({"maxWidth": 320, "quality": 30})", {320, 30}},
      {R"({"maxWidth": 5000, "quality": 5})", {5000, 30}},
      {R"({"quality": 99})", {1600, 90}},
      {R"({"maxWidth": null, "quality": null})", {1600, 70}},
  };
  for (const auto& c : cases) {
    auto args = read_args<CapturePreviewArgs>(c.text);
    ASSERT_TRUE(args) << c.text;
    const auto size = args->resolved();
    EXPECT_EQ(size.max_width, c.expected.max_width) << c.text;
    EXPECT_EQ(size.quality, c.expected.quality) << c.text;
  }
}

TEST(CommandArgs, ServiceAndAutostartDefaults) {
  // An empty object resolves to the fixed service name, display name and description, and the
  // service does not start after install.
  const auto service = read_args<EndpointServiceArgs>("{}")->resolved();
  EXPECT_EQ(service.service_name, "KorvanelEndpointHost");
  EXPECT_EQ(service.display_name, "Korvanel Endpoint Host");
  EXPECT_EQ(service.description,
            "Provides the unattended Korvanel endpoint runtime and supervises interactive session helpers and "
            "maintenance hosts.");
  EXPECT_FALSE(service.start_after_install);

  struct Case {
    const char* text;
    const char* description;
  };
  // The default description depends on backgroundHost, and an explicit description replaces it.
  // The task name and the "\" path stay fixed in every case.
  const Case cases[] = {
      {"{}", "Starts Korvanel Desktop at logon for interactive endpoint management bootstrap."},
      {R"({"backgroundHost": true})", "Starts Korvanel Desktop at logon in unattended background-host mode."},
      {R"({"backgroundHost": true, "description": "mine"})", "mine"},
  };
  for (const auto& c : cases) {
    const auto task = read_args<InteractiveAutostartArgs>(c.text)->resolved();
    EXPECT_EQ(task.description, c.description) << c.text;
    EXPECT_EQ(task.task_name, "Korvanel Interactive Autostart");
    EXPECT_EQ(task.task_path, "\\");
  }
}

TEST(CommandArgs, AgentVerbsMapToPrivilegedKeysCaseSensitively) {
  struct Case {
    const char* verb;
    const char* key;  // nullptr: refused
  };
  // Verbs match exactly: "Install", "" and "install " with a trailing space are refused. The
  // refusal appends the verb unchanged to the error text.
  const Case cases[] = {
      {"install", "endpoint.install_service"}, {"start", "endpoint.start_service"},
      {"stop", "endpoint.stop_service"},       {"remove", "endpoint.remove_service"},
      {"repair", "endpoint.repair_install"},   {"Install", nullptr},
      {"", nullptr},                           {"install ", nullptr},
  };
  for (const auto& c : cases) {
    auto key = endpoint_action_key(c.verb);
    if (c.key) {
      ASSERT_TRUE(key) << c.verb;
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key) << c.verb;
      EXPECT_EQ(key.error(), std::string("Unsupported endpoint agent action: ") + c.verb);
    }
  }
  // to_privileged_action maps the verb to its key and carries force, executablePath and
  // serviceName over unchanged.
  auto args = read_args<EndpointAgentActionArgs>(
      R"({"action": "repair", "force": true, "executablePath": "/opt/agent", "serviceName": "S"})");
  ASSERT_TRUE(args);
  auto privileged = to_privileged_action(*args);
  ASSERT_TRUE(privileged);
  EXPECT_EQ(privileged->action_key, "endpoint.repair_install");
  EXPECT_EQ(privileged->force, true);
  EXPECT_EQ(privileged->executable_path, "/opt/agent");
  EXPECT_EQ(privileged->service_name, "S");
  // action is required for agent arguments, and an action alone does not satisfy
  // PrivilegedEndpointActionArgs.
  EXPECT_FALSE(read_args<EndpointAgentActionArgs>(R"({"force": true})"));
  EXPECT_FALSE(read_args<PrivilegedEndpointActionArgs>(R"({"action": "install"})"));
}

TEST(CommandArgs, OperationTaskBodyFillsEmptyMembers) {
  // templateId is required, every targetInstanceIds entry must be a string, and the template
  // detail arguments reject an empty object.
  EXPECT_FALSE(read_args<EndpointOperationTaskArgs>(R"({"inputs": {}})"));
  EXPECT_FALSE(read_args<EndpointOperationTaskArgs>(R"({"templateId": "t", "targetInstanceIds": ["a", 1]})"));
  EXPECT_FALSE(read_args<EndpointOperationTemplateDetailArgs>("{}"));

  // request_body writes null inputs as {} and missing targetInstanceIds as [], and emits the other
  // absent members as null. The compact dump lists keys sorted.
  auto minimal = read_args<EndpointOperationTaskArgs>(R"({"templateId": "t", "inputs": null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(json::dump_compact(minimal->request_body()),
            R"({"assignedWorkerId":null,"doctrineSnapshot":null,"inputs":{},"routingPolicy":null,)"
            R"("targetInstanceIds":[],"templateId":"t"})");

  // When every member is given, each passes through as is; inputs may be any JSON, here an array.
  auto full = read_args<EndpointOperationTaskArgs>(
      R"({"templateId": "t", "inputs": [1], "targetInstanceIds": ["i1"], "assignedWorkerId": "w",
          "routingPolicy": {"p": 1}, "doctrineSnapshot": "d"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->request_body(), Json::parse(R"({"templateId": "t", "inputs": [1], "targetInstanceIds": ["i1"],
      "assignedWorkerId": "w", "routingPolicy": {"p": 1}, "doctrineSnapshot": "d"})"));
}

}  // namespace
}  // namespace korvanel::model
