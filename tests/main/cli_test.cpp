/*
 * Tests the pure helpers behind the command line: finding an option's value, spotting the
 * background-host switch, printing results, and choosing and reporting the H.264 encoder. Exact
 * strings are compared, so spacing, key order and the final line feed are all checked.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/encoder_switches.hpp"

namespace korvanel::entry {
namespace {

TEST(CliFlagValue, FirstWholeOccurrenceGivesTheNextArgument) {
  struct Case {
    Args args;
    std::optional<std::string> expected;
  };
  const std::string opt = "--service-name";
  // Matching is by whole, case-sensitive argument, and the value is whatever follows it, even
  // another option or empty text.
  const Case cases[] = {
      {{"korvanel", "--service-name", "A"}, "A"},
      {{"korvanel", "--service-name", "A", "--service-name", "B"}, "A"},
      {{"korvanel", "--service-name", "--force"}, "--force"},
      {{"korvanel", "--service-name", ""}, ""},
      {{"korvanel", "--service-name"}, std::nullopt},
      // The first occurrence is the last argument: later ones do not count.
      {{"korvanel", "x", "--service-name"}, std::nullopt},
      {{"korvanel", "--service-name=A"}, std::nullopt},
      {{"korvanel", "--Service-Name", "A"}, std::nullopt},
      {{"korvanel", "--service-nam", "A"}, std::nullopt},
      {{"korvanel"}, std::nullopt},
      // Element 0 is scanned like every other argument.
      {{"--service-name", "A"}, "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_flag_value(c.args, opt), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(BackgroundHost, OnlyTheWholeArgumentCounts) {
  EXPECT_TRUE(has_background_host_arg({"korvanel", "--x", "--background-host"}));
  EXPECT_FALSE(has_background_host_arg({"korvanel", "--background-host=1"}));
  EXPECT_FALSE(has_background_host_arg({"korvanel", "--background-hosts"}));
  EXPECT_FALSE(has_background_host_arg({"korvanel", "--BACKGROUND-HOST"}));
  EXPECT_FALSE(has_background_host_arg({"korvanel"}));
}

// Keys come out sorted and indented by two spaces, with one trailing line feed.
TEST(CliResultText, PrettyWithSortedKeysAndOneLineFeed) {
  const auto text = cli_result_text(cli_failure("monitor_capture_probe_failed", "No monitor available for capture probe"));
  EXPECT_EQ(text,
            "{\n  \"errorCode\": \"monitor_capture_probe_failed\",\n"
            "  \"message\": \"No monitor available for capture probe\",\n  \"ok\": false\n}\n");
}

TEST(CliResultText, TextThatIsNotUtf8GivesTheSerialisationFailureLiteral) {
  const nlohmann::json value = {{"ok", true}, {"deviceName", "bad\xff"}};
  const auto text = cli_result_text(value);
  // On this failure the output is a fixed compact line, not pretty and with its keys not sorted.
  EXPECT_EQ(text, "{\"ok\":false,\"errorCode\":\"json_serialize_failed\"}\n");
  // Forty-eight characters plus the line feed.
  EXPECT_EQ(text.size(), 49u);
}

TEST(EncoderSelector, BlankOrInvalidFallsBackAndContentIsKeptUntrimmed) {
  struct Case {
    const char* value;
    std::string expected;
  };
  // Empty, whitespace-only, unset or invalid UTF-8 values fall back to nvidia; any other value is
  // returned unchanged, spaces included.
  const Case cases[] = {
      {nullptr, "nvidia"},      {"", "nvidia"},         {"   ", "nvidia"},
      {"\t\r\n", "nvidia"},     {"\xE3\x80\x80", "nvidia"},  // ideographic space
      {"\xff" "amd", "nvidia"}, {" amd ", " amd "},     {"intel", "intel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_selector(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(EncoderReport, CarriesEitherTheProbeOrTheErrorAndEndsWithALineFeed) {
  const auto failed = encoder_report_text(fail("MFStartup failed: x"), kSelfTestStage, "nvidia");
  ASSERT_TRUE(failed);
  // A failure carries the error and no probe; a success carries the probe object and ok true.
  EXPECT_EQ(*failed,
            "{\n  \"error\": \"MFStartup failed: x\",\n  \"ok\": false,\n  \"selector\": \"nvidia\",\n"
            "  \"stage\": \"self_test_before_app_start\"\n}\n");

  const auto passed = encoder_report_text(nlohmann::json{{"encoder", "hw"}}, kPrewarmStage, " amd ");
  ASSERT_TRUE(passed);
  const auto parsed = nlohmann::json::parse(*passed);
  EXPECT_EQ(parsed, (nlohmann::json{{"ok", true}, {"probe", {{"encoder", "hw"}}}, {"selector", " amd "},
                                    {"stage", "prewarm_before_app_start"}}));

  // An error text that is not valid UTF-8 yields no report at all.
  EXPECT_FALSE(encoder_report_text(fail("bad\xff"), kSelfTestStage, "nvidia"));
}

}  // namespace
}  // namespace korvanel::entry
