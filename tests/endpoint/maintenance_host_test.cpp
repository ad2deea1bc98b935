// The maintenance host role of the real program, and its launch, stop and
// supervision from outside.
#include <signal.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "endpoint/fixture.hpp"
#include "endpoint/maintenance_host.hpp"

namespace korvanel::endpoint::test {
namespace {

class MaintenanceHost : public EndpointTest {
 protected:
  MaintenanceHost() { process_.executable(kKorvanel); }
  ~MaintenanceHost() override {
    if (auto status = get_maintenance_host_status(); status && (*status)["running"] == true) {
      EXPECT_TRUE(stop_maintenance_host());
    }
  }

  Json status() {
    auto s = get_maintenance_host_status();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  }

  // A launch answers the running host, or (on a slow machine, past its
  // polls) that it did not converge yet; then the host is waited for.
  Json running_after(const Result<Json>& launched) {
    EXPECT_TRUE(launched) << launched.error();
    if (!launched) return Json();
    if ((*launched)["running"] == true) return *launched;
    EXPECT_EQ((*launched)["message"], "Maintenance host launch requested but heartbeat file did not converge yet.");
    EXPECT_TRUE(wait_for([&] { return status()["running"] == true; }, kSlowStart));
    return status();
  }

  // The sanitizer build of the program can take many seconds to start on a
  // loaded machine; every wait is for the event, so this only bounds it.
  static constexpr std::chrono::seconds kSlowStart{120};
};

// The bundle's own name for the role, which the build links beside korvanel.
const fs::path kBesideBinary = kKorvanel.parent_path() / "korvanel-maintenance-host";

TEST_F(MaintenanceHost, LaunchConvergesHeartbeatsAndGoesStaleWhenKilled) {
  const auto begun = std::chrono::steady_clock::now();
  const Json first = running_after(launch_maintenance_host());
  const auto took = std::chrono::steady_clock::now() - begun;
  std::cout << "maintenance host launch converged in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_EQ(first["running"], true) << first;
  own(first["pid"].get<pid_t>(), kBesideBinary);
  EXPECT_EQ(first["ready"], true);
  EXPECT_EQ(first["mode"], "maintenance_host");
  EXPECT_EQ(first["strategy"], "headless_service_host");
  EXPECT_EQ(first["surface"], "maintenance_runtime_pending");
  EXPECT_EQ(first["binaryPath"], kBesideBinary.string());
  EXPECT_EQ(first["statusFile"], (runtime() / "maintenance-host-status.json").string());
  EXPECT_FALSE(first.contains("stale"));

  // The next heartbeat moves updatedAt and keeps startedAt.
  Json later;
  ASSERT_TRUE(wait_for(
      [&] {
        later = status();
        return later["updatedAt"] != first["updatedAt"];
      },
      kSlowStart));
  EXPECT_EQ(later["startedAt"], first["startedAt"]);
  EXPECT_EQ(later["running"], true);

  // A compatible host is left as it is.
  auto ensured = ensure_supervised_maintenance_host();
  ASSERT_TRUE(ensured);
  EXPECT_EQ((*ensured)["alreadyRunning"], true);
  EXPECT_EQ((*ensured)["maintenanceHost"]["pid"], first["pid"]);

  ASSERT_EQ(::kill(first["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return status()["running"] == false; }));
  const Json dead = status();
  EXPECT_EQ(dead["stale"], true);
  EXPECT_EQ(dead["ready"], false);
  EXPECT_EQ(dead["present"], true);
}

TEST_F(MaintenanceHost, EnsureReplacesAHostOfAnotherInstallation) {
  // Another copy of the program, in a folder of its own.
  const fs::path other = data() / "other" / "korvanel";
  fs::create_directories(other.parent_path());
  std::error_code ec;
  fs::create_hard_link(kKorvanel, other, ec);
  if (ec) fs::copy_file(kKorvanel, other);
  auto foreign = start_process({.argv = {other.string(), "--maintenance-host"},
                                .stdout_mode = OutputMode::Discard,
                                .stderr_mode = OutputMode::Discard});
  ASSERT_TRUE(foreign) << foreign.error();
  ASSERT_TRUE(wait_for([&] { return status()["running"] == true; }, kSlowStart));
  EXPECT_EQ(status()["binaryPath"], other.string());

  auto ensured = ensure_supervised_maintenance_host();
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ((*ensured)["replacedIncompatible"], true);
  const Json host = running_after((*ensured)["maintenanceHost"]);
  EXPECT_EQ(host["binaryPath"], kBesideBinary.string());
  if (host.contains("pid")) own(host["pid"].get<pid_t>(), kBesideBinary);
  // The other installation's host was told to end, and did.
  const auto ended = (*foreign)->wait();
  EXPECT_EQ(ended.signal, SIGTERM);
}

TEST_F(MaintenanceHost, TheRoleTakesItsStatusPathFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    fs::path expected;
  };
  const fs::path custom = data() / "custom" / "host.json";
  const std::vector<Case> cases = {
      {{"--MAINTENANCE-HOST", "--status-file", custom.string()}, custom},
      // A --status-file with nothing after it leaves the default.
      {{"--maintenance-host", "--status-file"}, runtime() / "maintenance-host-status.json"},
      // Only this exact spelling names the file.
      {{"--maintenance-host", "--Status-File", custom.string() + ".x"}, runtime() / "maintenance-host-status.json"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kKorvanel.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = start_process({.argv = argv, .stdout_mode = OutputMode::Discard, .stderr_mode = OutputMode::Discard});
    ASSERT_TRUE(child);
    EXPECT_TRUE(wait_for([&] { return fs::exists(c.expected); }, kSlowStart)) << ::testing::PrintToString(c.args);
    auto text = read_file(c.expected);
    ASSERT_TRUE(text);
    auto parsed = json::parse_json(*text);
    ASSERT_TRUE(parsed) << *text;
    EXPECT_EQ((*parsed)["pid"], (*child)->pid());
    (*child)->kill();
    (*child)->wait();
    fs::remove(c.expected);
  }
}

TEST_F(MaintenanceHost, ARoleThatCannotWriteSaysWhyOnStandardError) {
  ASSERT_TRUE(write_file_atomic(data() / "plain-file", "x"));
  auto run = run_process({.argv = {kKorvanel.string(), "--maintenance-host"},
                          .env = {{"PROGRAMDATA", (data() / "plain-file").string()}},
                          .timeout = std::chrono::seconds(180)});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->stderr_text.rfind("failed to run maintenance host process: ", 0), 0u) << run->stderr_text;
}

TEST_F(MaintenanceHost, NothingToStopWithoutAStatusFile) {
  EXPECT_EQ(show(get_maintenance_host_status()),
            "ok " + json::dump_compact(Json{{"ok", true},
                                            {"present", false},
                                            {"running", false},
                                            {"statusFile", (runtime() / "maintenance-host-status.json").string()}}));
  EXPECT_EQ(show(stop_maintenance_host()), R"(ok {"ok":true,"pid":0,"stopped":true})");
}

TEST_F(MaintenanceHost, WithoutTheBundleCopyTheProgramItselfIsStarted) {
  // An executable whose folder has no korvanel-maintenance-host.
  const fs::path lonely = data() / "bin" / "korvanel";
  fs::create_directories(lonely.parent_path());
  std::error_code ec;
  fs::create_hard_link(kKorvanel, lonely, ec);
  if (ec) fs::copy_file(kKorvanel, lonely);
  process_.executable(lonely);
  const Json launched = running_after(launch_maintenance_host());
  EXPECT_EQ(launched["binaryPath"], lonely.string());
  if (launched.contains("pid")) own(launched["pid"].get<pid_t>(), lonely);

  process_.executable(data() / "missing" / "korvanel");
  EXPECT_EQ(show(launch_maintenance_host()),
            "error Maintenance host binary not found: " + (data() / "missing" / "korvanel").string());
}

}  // namespace
}  // namespace korvanel::endpoint::test
