// The update and repair commands as a remote browser or relay client calls
// them: through the remote dispatcher, arguments at the top level.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "endpoint/runtime.hpp"
#include "proxy/dispatch.hpp"
#include "updates/handoff.hpp"
#include "updates/install.hpp"
#include "updates/operation.hpp"
#include "updates/world.hpp"

namespace korvanel::updates {
namespace {

namespace fs = std::filesystem;
using testing::UpdateWorld;

// Calls the update commands through proxy::dispatch_proxy_command with a JSON argument object. The
// recording hand-off is guarded by mutex_, because in the start test it is called from the
// detached update while the test thread reads it.
class RemoteUpdateRows : public UpdateWorld {
 protected:
  void SetUp() override {
    UpdateWorld::SetUp();
    if (IsSkipped()) return;
    set_update_handoff([this](const app::AppHandle&, const std::string& kind, const fs::path& path,
                              const std::string& version) -> Status {
      std::lock_guard lock(mutex_);
      handed_.push_back(kind + " " + path.filename().string() + " " + version);
      // The hand-off always succeeds, so every update that reaches it ends in awaiting_restart.
      return {};
    });
  }
  void TearDown() override { set_update_handoff({}); }

  Result<json::Json> remote(const std::string& name, const json::Json& args = json::Json::object()) {
    return proxy::dispatch_proxy_command(name, args, app_);
  }
  // Returns a copy taken under the lock, so callers never read handed_ while another thread
  // appends to it.
  std::vector<std::string> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  std::optional<model::UpdateOperationState> current() { return app_.state->update_operation.get(); }

  std::mutex mutex_;
  std::vector<std::string> handed_;
};

// With no release, the answer is supported true with a null update. Unknown arguments such as
// "ignored" change nothing. A failed check is returned as error text, and no check ever fills the
// operation slot.
TEST_F(RemoteUpdateRows, CheckAnswersAsTheDesktopCommandDoes) {
  host().set_release(std::nullopt);
  auto none = remote("check_for_updates_cmd");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, (json::Json{{"supported", true}, {"update", nullptr}}));

  publish_release("99.1.0");
  auto found = remote("check_for_updates_cmd", {{"ignored", 1}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["update"]["version"], "99.1.0");
  EXPECT_EQ((*found)["update"]["currentVersion"], running_version());

  // A release whose signature is not ours is the check's failure, as text.
  host().set_release(doubles::UpdateHost::File{R"({"version":"99.1.1","url":"x"})", std::nullopt});
  auto unsigned_release = remote("check_for_updates_cmd");
  ASSERT_FALSE(unsigned_release);
  EXPECT_FALSE(unsigned_release.error().empty());
  // The check publishes nothing.
  EXPECT_FALSE(current());
}

// The install command works as the desktop one does. Afterwards both forms refuse: install returns
// an error, while start returns a successful answer with accepted false. The hand-off count stays
// at one.
TEST_F(RemoteUpdateRows, InstallRunsTheWholeUpdateAndRefusesASecond) {
  publish_release("99.2.0");
  const auto url = publish_asset("99.2.0", std::string(40000, 'z'));
  auto answer = remote("download_and_install_update_cmd");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["downloadUrl"], url);
  EXPECT_EQ((*answer)["installed"], true);
  EXPECT_EQ((*answer)["version"], "99.2.0");
  EXPECT_EQ(handed(), (std::vector<std::string>{"portable-zip Korvanel_99.2.0_x64-portable.zip 99.2.0"}));
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->phase, "awaiting_restart");
  // The operation awaits the restart: neither form starts another.
  auto again = remote("download_and_install_update_cmd");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Update already in progress");
  auto request = remote("start_update_install_cmd");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ((*request)["accepted"], false);
  EXPECT_EQ((*request)["reason"], "update_in_progress");
  EXPECT_EQ((*request)["operation"]["phase"], "awaiting_restart");
  EXPECT_EQ(handed().size(), 1u);
}

TEST_F(RemoteUpdateRows, StartAcceptsOnceAndTheUpdateRunsDetached) {
  publish_release("99.3.0");
  publish_asset("99.3.0", std::string(30000, 'y'));
  // Start answers at once, with phase accepted and a null target version, before any download.
  auto first = remote("start_update_install_cmd");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["accepted"], true);
  EXPECT_EQ((*first)["phase"], "accepted");
  EXPECT_TRUE((*first)["targetVersion"].is_null());
  const std::string id = (*first)["operationId"].get<std::string>();
  EXPECT_TRUE(id.starts_with("desktop-update-")) << id;

  // Nobody waits for the update; it reaches the hand-off on its own.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 50 ms until the phase is awaiting_restart or 120 seconds pass; if the deadline
  // passes, the assertions below fail.
  while (std::chrono::steady_clock::now() < end && (!current() || current()->phase != "awaiting_restart")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->phase, "awaiting_restart");
  EXPECT_EQ(current()->operation_id, id);
  EXPECT_EQ(handed(), (std::vector<std::string>{"portable-zip Korvanel_99.3.0_x64-portable.zip 99.3.0"}));
  const auto observation = config::load_config().pending_update_observation;
  ASSERT_TRUE(observation);
  // The observation saved by the detached run carries the id returned to the caller.
  EXPECT_EQ(observation->operation_id, id);

  auto second = remote("start_update_install_cmd");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["accepted"], false);
  EXPECT_EQ((*second)["operation"]["operationId"], id);
}

// A bundle that reads as healthy, so that only `force` decides.
class RemoteRepairRow : public RemoteUpdateRows {
 protected:
  // Builds a desktop directory with korvanel, korvanel-session-helper and mcp-dist/index.js, makes
  // korvanel executable, and points PROGRAMDATA and ProgramFiles under the temporary root. The
  // process override then reports korvanel as the running executable, and an asset for the running
  // version lets a forced repair download.
  void SetUp() override {
    RemoteUpdateRows::SetUp();
    if (IsSkipped()) return;
    const fs::path desktop = root_.path() / "desktop";
    fs::create_directories(desktop / "mcp-dist");
    for (const auto* name : {"korvanel", "korvanel-session-helper", "mcp-dist/index.js"}) {
      std::ofstream(desktop / name) << "stand-in";
    }
    fs::permissions(desktop / "korvanel", fs::perms(0755));
    env_.set("PROGRAMDATA", (root_.path() / "data").string());
    env_.set("ProgramFiles", (root_.path() / "programs").string());
    process_.executable(desktop / "korvanel");
    publish_asset(std::string(running_version()), std::string(2000, 'r'));
  }
  // Held for the fixture's lifetime, so the override lasts through every case.
  endpoint::ScopedProcessOverride process_;
};

// Only a boolean true at the top level forces the repair. A missing force, false, the text "yes",
// and force nested under "args" all leave the healthy install alone.
TEST_F(RemoteRepairRow, ForceIsReadAtTheTopLevelOnly) {
  struct Case {
    const char* name;
    json::Json args;
    bool repaired;
  };
  const Case cases[] = {
      {"no force", json::Json::object(), false},
      {"force false", {{"force", false}}, false},
      {"force as text", {{"force", "yes"}}, false},
      {"desktop form", {{"args", {{"force", true}}}}, false},
      {"force true", {{"force", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty slot, so an earlier record cannot affect the answer.
    app_.state->update_operation.set(std::nullopt);
    auto answer = remote("repair_endpoint_install_cmd", c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["repaired"], c.repaired) << answer->dump();
    if (c.repaired) {
      EXPECT_EQ((*answer)["forced"], true);
      EXPECT_EQ((*answer)["installHealthBefore"]["status"], "healthy");
      EXPECT_EQ((*answer)["version"], running_version());
      EXPECT_EQ(current()->phase, "awaiting_restart");
    } else {
      EXPECT_EQ((*answer)["reason"], "install_already_healthy");
      EXPECT_EQ((*answer)["runtime"]["installHealth"]["status"], "healthy");
      EXPECT_EQ(current()->phase, "completed");
    }
    EXPECT_EQ(current()->kind, "desktop_repair");
  }
  // Only the "force true" case hands off, so there is exactly one hand-off over all cases.
  EXPECT_EQ(handed().size(), 1u);
}

}  // namespace
}  // namespace korvanel::updates
