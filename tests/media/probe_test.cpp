// The probe program as a user runs it: the real build on this machine,
// and the fake-backend build for everything past Media Foundation.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/test_env.hpp"

namespace korvanel::media {
namespace {

// Puts the program path in front of the arguments as argv[0] and always sets
// KORVANEL_TEST_PROBE_SCENARIO, empty when no scenario is given, so the fake build then adds no
// encoders. If run_process returns an error, the current test fails and a default ProcessResult
// comes back, so the caller's checks report mismatches instead of reading a missing value.
ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& scenario = "") {
  args.insert(args.begin(), program);
  auto r = run_process({.argv = args, .env = {{"KORVANEL_TEST_PROBE_SCENARIO", scenario}},
                        .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r) << r.error();
  return r ? *r : ProcessResult{};
}

// kReal is the probe built on this machine's Media Foundation; kFake is the same probe built over
// the fake platform, whose offer is picked by the scenario variable.
const std::string kReal = KORVANEL_PROBE_PROGRAM;
const std::string kFake = KORVANEL_PROBE_FAKE_PROGRAM;

// With no arguments the real probe exits 1, writes the MFStartup message to stderr and writes
// nothing to stdout.
TEST(ProbeProgram, OnThisMachineMediaFoundationIsAbsent) {
  auto r = run(kReal, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "MFStartup failed: Media Foundation is not present on this system\n");
  // Two arguments give exit 2 with only the usage line, and no startup message on stderr.
  r = run(kReal, {"a", "b"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.stderr_text, "usage: korvanel-h264-input-types-probe [mft_selector]\n");
  EXPECT_EQ(r.stdout_text, "");
}

// The scenario enumerates Intel, NVIDIA and Microsoft in that order, yet NVIDIA is reported, so
// the choice without a selector does not follow enumeration order. Entries keep the encoder's
// order, with an index each and "unknown" for a subtype the probe has no label for; mftSelector is
// null when no argument is given.
TEST(ProbeProgram, ReportsTheVendorFirstEncodersInputTypes) {
  auto r = run(kFake, {}, "vendors");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, R"({
  "entries": [
    {
      "index": 0,
      "label": "NV12",
      "subtype": "3231564E-0000-0010-8000-00AA00389B71"
    },
    {
      "index": 1,
      "label": "ARGB32",
      "subtype": "00000015-0000-0010-8000-00AA00389B71"
    },
    {
      "index": 2,
      "label": "unknown",
      "subtype": "00000000-1111-2222-3333-444444444444"
    }
  ],
  "mftClsid": "60F44560-5A20-4857-BFEF-D29773CB8040",
  "mftFriendlyName": "NVIDIA H.264 Encoder MFT",
  "mftSelector": null,
  "ok": true
}
)");
  // Blanks are no selector (vendor order) and are reported as given.
  r = run(kFake, {"   "}, "vendors");
  // A blank selector still leads to the default NVIDIA choice.
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stdout_text.find("\"mftSelector\": \"   \""), std::string::npos);
  EXPECT_NE(r.stdout_text.find("NVIDIA"), std::string::npos);
  // A CLSID fragment in any case selects, and an encoder offering nothing
  // reports an empty list.
  r = run(kFake, {"4be8d3c0"}, "vendors");
  // Intel's CLSID is uppercase in the scenario, so this lowercase prefix matches regardless of
  // case; its script offers no input subtypes, so the entries list is empty.
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stdout_text.find("\"entries\": [],"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Intel Quick Sync"), std::string::npos);
}

// Each case must exit 1 with an empty stdout and exactly its message plus a newline on stderr.
TEST(ProbeProgram, FailuresGoToStandardErrorWithExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* scenario;
    std::string error;
  };
  // The list of available encoders in enumeration order: name, CLSID in brackets, joined by " | ".
  const std::string all = "Intel Quick Sync Video H.264 Encoder MFT [4BE8D3C0-0515-4A37-AD55-E4BAE19AF471] | NVIDIA H.264 "
                          "Encoder MFT [60F44560-5A20-4857-BFEF-D29773CB8040] | Microsoft H264 Video Encoder MFT "
                          "[6CA50344-051A-4DED-9779-A43305165E35]";
  // " AMD " appears trimmed and lowercased in the message. In all_fail the activation failures are
  // listed in the order tried, NVIDIA first, and each gives the error text and its hex code.
  const Case cases[] = {
      {{}, "", "No hardware H.264 MFT encoder was enumerated."},
      {{" AMD "}, "vendors", "No enumerated hardware H.264 MFT matched selector 'amd'. Available encoders: " + all},
      {{}, "all_fail",
       "IMFActivate::ActivateObject<IMFTransform> failed for enumerated hardware encoders: NVIDIA H.264 Encoder MFT "
       "[60F44560-5A20-4857-BFEF-D29773CB8040]: Unspecified error (0x80004005) | Intel Quick Sync Video H.264 Encoder "
       "MFT [4BE8D3C0-0515-4A37-AD55-E4BAE19AF471]: Unspecified error (0x80004005) | Microsoft H264 Video Encoder MFT "
       "[6CA50344-051A-4DED-9779-A43305165E35]: Unspecified error (0x80004005). Available encoders: " + all},
  };
  for (const auto& c : cases) {
    auto r = run(kFake, c.args, c.scenario);
    EXPECT_EQ(r.exit_code, 1) << c.scenario;
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, c.error + "\n");
  }
  // The fake build returns the same usage exit code as the real build.
  auto r = run(kFake, {"x", "y"}, "vendors");
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace korvanel::media
