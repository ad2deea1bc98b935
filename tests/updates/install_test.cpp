/*
 * Tests download_and_install_update and repair_endpoint_install end to end on the UpdateWorld
 * fixture. A sink captures every "desktop-update-operation" record the app publishes, and a
 * recording lambda takes the place of the hand-off call. Each test drives one path: nothing newer,
 * a signed release handed off, a corrupted asset, a Windows-only manifest, and repair with and
 * without force. It then checks the returned JSON, the phase sequence the page saw, what the
 * config file holds afterwards, and that all records belong to one operation. SetUp installs the
 * hand-off and TearDown clears it, so no later test inherits a lambda that captures this fixture.
 */
#include "updates/install.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "updates/operation.hpp"
#include "updates/world.hpp"

namespace korvanel::updates {
namespace {

using testing::UpdateWorld;

// Every record the page was sent, in order.
struct RecordSink : app::EventSink {
  std::mutex mutex;
  std::vector<json::Json> records;
  void emit(std::string_view event, std::string payload) override {
    // Other event names are dropped, so records holds only operation records. Payloads are parsed
    // so that tests compare fields rather than text.
    if (event != "desktop-update-operation") return;
    std::lock_guard lock(mutex);
    records.push_back(json::Json::parse(payload));
  }
};

class UpdateInstall : public UpdateWorld {
 protected:
  void SetUp() override {
    UpdateWorld::SetUp();
    if (IsSkipped()) return;
    // Setting the app handle to sink_ is what makes each published record reach records.
    app_.state->app_handle.set(sink_);
    // The hand-off only records "kind filename version", for example "portable-zip
    // Korvanel_99.2.0_x64-portable.zip 99.2.0", and returns handoff_result_, which no test here
    // changes.
    set_update_handoff([this](const app::AppHandle&, const std::string& kind, const std::filesystem::path& path,
                              const std::string& version) -> Status {
      handed_.push_back(kind + " " + path.filename().string() + " " + version);
      return handoff_result_;
    });
  }
  // Resetting to an empty hand-off matters because the installed lambda captures this fixture,
  // which dies after the test.
  void TearDown() override { set_update_handoff({}); }
  // Reads "phase" from each record in arrival order; a record without a string phase would make
  // get throw.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records) out.push_back(r["phase"].get<std::string>());
    return out;
  }
  // Same id and requestedAt throughout, updatedAt never going back.
  void expect_one_operation() {
    // An ASSERT here returns only from this helper, so the calling test keeps running after the
    // failure is reported.
    ASSERT_FALSE(sink_->records.empty());
    const auto& first = sink_->records.front();
    // Starting at 0 lets the first record pass with any updatedAt.
    std::uint64_t last = 0;
    for (const auto& r : sink_->records) {
      EXPECT_EQ(r["operationId"], first["operationId"]);
      EXPECT_EQ(r["requestedAt"], first["requestedAt"]);
      EXPECT_GE(r["updatedAt"].get<std::uint64_t>(), last);
      // This is required of every record, even in the up-to-date case, whose returned answer says
      // false.
      EXPECT_EQ(r["restartManagedByInstaller"], true);
      last = r["updatedAt"].get<std::uint64_t>();
    }
  }

  // Each test gets a fresh fixture, so records starts empty.
  std::shared_ptr<RecordSink> sink_ = std::make_shared<RecordSink>();
  std::vector<std::string> handed_;
  Status handoff_result_;
};

// With no release published, the operation goes straight from accepted to completed without a
// running phase. The completed outcome is stored with the running version as its target.
TEST_F(UpdateInstall, NothingNewerCompletesAtOnce) {
  host().set_release(std::nullopt);
  auto answer = download_and_install_update(app_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"installed", false}, {"restartManagedByInstaller", false}, {"upToDate", true},
                                 {"version", running_version()}}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"accepted", "completed"}));
  EXPECT_EQ(sink_->records[0]["message"], "Preparing local update.");
  const auto outcome = config::load_config().last_update_outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->phase, "completed");
  EXPECT_EQ(outcome->target_version, std::string(running_version()));
  expect_one_operation();
}

// A release with a 50000-byte asset of 'n' is downloaded and handed off exactly once. Phases run
// accepted, running, awaiting_restart, and the restart is recorded as pending rather than as an
// outcome.
TEST_F(UpdateInstall, ASignedReleaseIsDownloadedAndHandedOff) {
  publish_release("99.2.0");
  const auto url = publish_asset("99.2.0", std::string(50000, 'n'));
  auto answer = download_and_install_update(app_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["downloadUrl"], url);
  EXPECT_EQ((*answer)["fallbackKind"], "portable-zip");
  EXPECT_EQ((*answer)["installed"], true);
  EXPECT_EQ((*answer)["restartManagedByInstaller"], true);
  EXPECT_EQ((*answer)["version"], "99.2.0");
  EXPECT_EQ(handed_, (std::vector<std::string>{"portable-zip Korvanel_99.2.0_x64-portable.zip 99.2.0"}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"accepted", "running", "awaiting_restart"}));
  EXPECT_EQ(sink_->records[1]["message"], "Downloading v99.2.0");
  EXPECT_EQ(sink_->records[2]["message"], "Portable updater is applying v99.2.0 and will relaunch Korvanel.");
  expect_one_operation();
  const auto config = config::load_config();
  ASSERT_TRUE(config.pending_update_observation);
  // Ties the saved observation to the same operation id that the page saw.
  EXPECT_EQ(config.pending_update_observation->operation_id, sink_->records[0]["operationId"]);
  EXPECT_EQ(config.pending_update_observation->target_version, "99.2.0");
  // awaiting_restart is not an ended phase, so last_update_outcome is still empty.
  EXPECT_FALSE(config.last_update_outcome);
  // A second local update while this one awaits the restart is refused.
  auto again = download_and_install_update(app_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Update already in progress");
}

// Offset 10 of the published asset is changed after publishing, so the download no longer matches
// its signature. The test checks that nothing is handed off and that the failure ends the
// operation with the error text as its message.
TEST_F(UpdateInstall, AFailedVerificationFailsTheOperationAndStartsNothing) {
  publish_release("99.3.0");
  publish_asset("99.3.0", std::string(50000, 'n'));
  host().flip_asset_byte("Korvanel_99.3.0_linux.zip", 10);
  auto answer = download_and_install_update(app_);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("could not be verified"), std::string::npos);
  EXPECT_TRUE(handed_.empty());
  EXPECT_EQ(phases(), (std::vector<std::string>{"accepted", "running", "failed"}));
  EXPECT_EQ(sink_->records[2]["message"], answer.error());
  // For this failure the record carries a null targetVersion; the repair failure below carries the
  // running version instead.
  EXPECT_TRUE(sink_->records[2]["targetVersion"].is_null());
  const auto config = config::load_config();
  ASSERT_TRUE(config.last_update_outcome);
  EXPECT_EQ(config.last_update_outcome->phase, "failed");
  // A failed operation leaves no pending observation behind.
  EXPECT_FALSE(config.pending_update_observation);
  expect_one_operation();
}

TEST_F(UpdateInstall, AWindowsOnlyManifestCannotBeInstalledHere) {
  publish_release("99.4.0");
  // The only asset listed is a Windows exe, so resolving a Linux asset fails with this exact text.
  host().set_manifest(R"({"assets":[{"os":"windows","format":"exe","file_name":"K_99.4.0.exe","url":"x"}]})");
  auto answer = download_and_install_update(app_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Unable to resolve Linux installer asset");
}

// The health check is injected as a lambda returning c.status. "Healthy" with a capital passing as
// healthy shows the status is compared without regard to case. A healthy install without force
// true completes without downloading. Forcing the repair, or having no installHealth at all,
// downloads the asset and hands it off, and the running message names the state it started from.
TEST_F(UpdateInstall, RepairLeavesAHealthyInstallAlone) {
  struct Case {
    const char* name;
    json::Json status;
    std::optional<bool> force;
    bool downloads;
    const char* running_message;
  };
  const Case cases[] = {
      {"healthy any case", {{"installHealth", {{"status", "Healthy"}}}}, std::nullopt, false, nullptr},
      {"force false", {{"installHealth", {{"status", "healthy"}}}}, false, false, nullptr},
      {"forced", {{"installHealth", {{"status", "healthy"}}}}, true, true,
       "Repairing desktop install bundle from healthy state."},
      {"no installHealth", json::Json::object(), std::nullopt, true,
       "Repairing desktop install bundle from unknown state."},
  };
  // Repair downloads the version already running, so the asset is published under
  // running_version().
  publish_asset(std::string(running_version()), std::string(2000, 'r'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is reset; an awaiting_restart record left by a downloading case would otherwise
    // refuse the next one.
    sink_->records.clear();
    handed_.clear();
    app_.state->update_operation.set(std::nullopt);
    std::optional<model::RepairEndpointInstallArgs> args;
    // args is built only when force is set, so the std::nullopt cases pass no arguments at all.
    if (c.force) args = model::RepairEndpointInstallArgs{c.force};
    auto answer = repair_endpoint_install(app_, args, [&]() -> Result<json::Json> { return c.status; });
    ASSERT_TRUE(answer) << answer.error();
    if (!c.downloads) {
      EXPECT_EQ((*answer)["reason"], "install_already_healthy");
      EXPECT_EQ((*answer)["repaired"], false);
      EXPECT_EQ(phases(), (std::vector<std::string>{"accepted", "completed"}));
      EXPECT_TRUE(handed_.empty());
    } else {
      EXPECT_EQ((*answer)["repaired"], true);
      // With no args, forced reads as false; the "no installHealth" case shows this.
      EXPECT_EQ((*answer)["forced"], c.force.value_or(false));
      EXPECT_EQ(phases(), (std::vector<std::string>{"accepted", "running", "awaiting_restart"}));
      EXPECT_EQ(sink_->records[1]["message"], c.running_message);
      EXPECT_EQ(handed_.size(), 1u);
    }
    // Every record of a repair, whether it downloads or not, carries kind desktop_repair.
    for (const auto& r : sink_->records) EXPECT_EQ(r["kind"], "desktop_repair");
  }
}

// A degraded install makes repair reach running, but the manifest gives it nothing to resolve. It
// fails with the same text as the install path, and unlike the install failure, the failed record
// names the running version as its target.
TEST_F(UpdateInstall, RepairWithoutTheVersionFailsWithTheRunningVersion) {
  host().set_manifest(R"({"assets":[{"os":"linux","format":"portable-zip","file_name":"K_0.0.1.zip","url":"x"}]})");
  auto answer = repair_endpoint_install(app_, std::nullopt, []() -> Result<json::Json> {
    return json::Json{{"installHealth", {{"status", "degraded"}}}};
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Unable to resolve Linux installer asset");
  ASSERT_EQ(phases(), (std::vector<std::string>{"accepted", "running", "failed"}));
  EXPECT_EQ(sink_->records[2]["targetVersion"], running_version());
  EXPECT_EQ(config::load_config().last_update_outcome->phase, "failed");
}

}  // namespace
}  // namespace korvanel::updates
