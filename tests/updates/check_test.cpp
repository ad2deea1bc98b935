/*
 * Tests the update check against UpdateWorld's fake host: what check_for_updates returns, which
 * request it sends and how it treats the signed release record. It also covers version comparison
 * and release date formatting. The host records every request, so tests can assert the path and
 * headers, or that nothing was sent.
 */
#include "updates/check.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "updates/world.hpp"

namespace korvanel::updates {
namespace {

using testing::UpdateWorld;
class UpdateCheck : public UpdateWorld {};

// Blanks the test key variable and skips when the build has its own key. Without any key the check
// fails with kUpdatesNotConfigured and sends nothing.
TEST_F(UpdateCheck, WithoutAKeyTheBuildDoesNotUpdate) {
  env_.set(kTestUpdateKeyEnv, "");
  if (!update_settings().public_key.empty()) GTEST_SKIP() << "this build has a release key";
  auto answer = check_for_updates();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kUpdatesNotConfigured);
  EXPECT_TRUE(host().requests().empty());
}

TEST_F(UpdateCheck, NothingNewerAnswersNull) {
  host().set_release(std::nullopt);  // 204
  auto answer = check_for_updates();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["supported"], true);
  EXPECT_TRUE((*answer)["update"].is_null());
  const auto requests = host().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request path is /linux/ followed by the arch and then the running version.
  EXPECT_EQ(requests[0].path, "/linux/" + std::string(update_arch()) + "/" + std::string(running_version()));

  // A signed release carrying the running version still yields a null update, because only
  // strictly newer versions count.
  publish_release(std::string(running_version()));  // the same version is not newer
  answer = check_for_updates();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["update"].is_null());
}

// Each answer field comes from the signed record, and raw holds the record itself.
TEST_F(UpdateCheck, ASignedNewerReleaseIsDescribed) {
  publish_release("99.1.0", "https://example.invalid/Korvanel_99.1.0.nsis.zip");
  auto answer = check_for_updates();
  ASSERT_TRUE(answer) << answer.error();
  const auto& update = (*answer)["update"];
  EXPECT_EQ(update["version"], "99.1.0");
  EXPECT_EQ(update["currentVersion"], running_version());
  EXPECT_EQ(update["body"], "Fixes");
  EXPECT_EQ(update["date"], "2026-03-04 05:06:07 +00:00");
  EXPECT_EQ(update["downloadUrl"], "https://example.invalid/Korvanel_99.1.0.nsis.zip");
  EXPECT_EQ(update["raw"]["version"], "99.1.0");
}

// Signed by the fixture's own key, so only the missing date and notes differ; both come back as
// null rather than failing.
TEST_F(UpdateCheck, RecordWithoutDateOrNotesGivesNulls) {
  const std::string record = R"({"version":"99.0.0","url":"https://example.invalid/a"})";
  host().set_release(doubles::UpdateHost::File{record, signer().sign(record, "release.json")});
  auto answer = check_for_updates();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["update"]["date"].is_null());
  EXPECT_TRUE((*answer)["update"]["body"].is_null());
}

// A signature binds the key, the file name and the exact content; each mismatch fails with its own
// cause.
TEST_F(UpdateCheck, AnUnverifiedRecordIsNeverBelieved) {
  KORVANEL_REQUIRE_SIGNER(stranger);
  const std::string record = R"({"version":"99.0.0","url":"https://example.invalid/a"})";
  struct Case {
    const char* name;
    std::optional<std::string> signature;
    const char* error;
  };
  const Case cases[] = {
      {"missing signature", std::nullopt, "could not be verified: no signature"},
      {"another key", stranger.sign(record, "release.json"), "another key"},
      {"another file", signer().sign(record, "other.json"), "another file"},
      {"another record", signer().sign(R"({"version":"0.0.1","url":"x"})", "release.json"), "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().set_release(doubles::UpdateHost::File{record, c.signature});
    auto answer = check_for_updates();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
  }
}

// Only the exact lower-case "alpha" adds the channel header; "Alpha" does not. Both no-cache
// headers go on every request.
TEST_F(UpdateCheck, HeadersCarryNoCacheAndTheAlphaChannelOnlyWhenExact) {
  host().set_release(std::nullopt);
  for (const char* channel : {"", "stable", "Alpha", "alpha"}) {
    SCOPED_TRACE(channel);
    (void)config::update_config([&](config::Config& c) { c.update_channel = channel; });
    host().clear_requests();
    ASSERT_TRUE(check_for_updates());
    const auto requests = host().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0].headers;
    EXPECT_EQ(headers.at("cache-control"), "no-cache");
    EXPECT_EQ(headers.at("pragma"), "no-cache");
    if (std::string(channel) == "alpha") {
      EXPECT_EQ(headers.at("x-update-channel"), "alpha");
    } else {
      EXPECT_EQ(headers.count("x-update-channel"), 0u);
    }
  }
}

// The fault makes the host answer 500 once on the check path, and the error is that status line
// verbatim.
TEST_F(UpdateCheck, ServerErrorsAreTheClientsText) {
  cloud_.add_fault(doubles::Fault{"GET", "/linux/" + std::string(update_arch()) + "/" + std::string(running_version()),
                                  500, std::nullopt, 0, false, 1});
  auto answer = check_for_updates();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "HTTP 500 Internal Server Error");
}

// Parts compare as numbers, so 0.10.0 is newer than 0.9.9, and numeric pre-release parts compare
// the same way (alpha.10 after alpha.2). A leading v and build metadata are ignored, and a
// pre-release sorts before its release. Two-part or non-numeric versions give no order.
TEST(UpdateVersions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.4.299", "0.4.298", 1},  {"0.4.298", "0.4.298", 0},   {"0.10.0", "0.9.9", 1},
      {"v1.0.0", "1.0.0", 0},     {"1.0.0-alpha.1", "1.0.0", -1}, {"1.0.0-alpha.10", "1.0.0-alpha.2", 1},
      {"1.0.0+build.5", "1.0.0", 0}, {"1.0", "1.0.0", std::nullopt}, {"1.x.0", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

// The T becomes a blank, Z becomes +00:00, and fractional seconds and offsets are kept; text that
// is not a timestamp gives nullopt.
TEST(UpdateVersions, ReleaseDates) {
  EXPECT_EQ(release_date_text("2026-03-04T05:06:07Z"), "2026-03-04 05:06:07 +00:00");
  EXPECT_EQ(release_date_text("2026-03-04T05:06:07.25+02:00"), "2026-03-04 05:06:07.25 +02:00");
  EXPECT_EQ(release_date_text("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace korvanel::updates
