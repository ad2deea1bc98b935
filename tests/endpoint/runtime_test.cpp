// The runtime folder and its entries, roles, the install path, the log.
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "endpoint/fixture.hpp"
#include "os/pty.hpp"

namespace korvanel::endpoint::test {
namespace {

// Returns the permission and special bits of the entry itself. lstat is used, so a link is not
// followed. The 07777 mask drops the file-type bits, so a sticky world-writable folder reads as
// 01777. A failed lstat is recorded as a test failure and yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using RuntimeFolder = EndpointTest;

// Each path function must resolve to its fixed name below runtime(). The folder entries must also
// exist as directories once the call returns.
TEST_F(RuntimeFolder, EveryEntryLivesInTheOneFolder) {
  using PathFn = Result<fs::path> (*)();
  // fn is the path function under test, relative is its expected place below runtime(), and folder
  // says whether the call should have created a directory.
  struct Case {
    PathFn fn;
    fs::path relative;
    bool folder;
  };
  const std::vector<Case> cases = {
      {&service_host_status_path, "service-host-status.json", false},
      {&session_helper_status_path, "session-helper-status.json", false},
      {&maintenance_host_status_path, "maintenance-host-status.json", false},
      {&privileged_broker_status_path, "privileged-broker-status.json", false},
      {&promotion_status_path, "endpoint-agent-promotion-status.json", false},
      {&privileged_broker_queue_dir, "privileged-broker-queue", true},
      {&privileged_broker_receipts_dir, "privileged-broker-receipts", true},
      {&privileged_runner_requests_dir, "privileged-runner-requests", true},
      {&privileged_approvals_dir, "privileged-approvals", true},
      {&privileged_grants_dir, "privileged-grants", true},
      {&endpoint_agent_bundle_dir, "endpoint-agent-bundle", true},
      {&bundle_service_host_path, "endpoint-agent-bundle/agent", false},
      {&bundle_session_helper_path, "endpoint-agent-bundle/korvanel-session-helper", false},
      {&bundle_maintenance_host_path, "endpoint-agent-bundle/korvanel-maintenance-host", false},
      {&bundle_mcp_dist_path, "endpoint-agent-bundle/mcp-dist", false},
      {&bundle_manifest_path, "endpoint-agent-bundle/bundle-manifest.json", false},
  };
  for (const auto& c : cases) {
    auto p = c.fn();
    // ASSERT ends the test at the first function that fails, so later comparisons never run
    // against an empty result.
    ASSERT_TRUE(p) << c.relative << ": " << p.error();
    EXPECT_EQ(*p, runtime() / c.relative);
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(*p)) << *p;
    }
  }
  // The file functions only name their file.
  EXPECT_FALSE(fs::exists(runtime() / "service-host-status.json"));
}

// As a non-root user the runtime folder is private (0700). As root it is shared: the runtime
// folder and the five exchange folders are world-writable with the sticky bit (01777), so accounts
// can add entries but not remove each other's. The bundle folder is 0755, writable only by its
// owner.
TEST_F(RuntimeFolder, RootSharesItWithStickyExchangeFoldersAndAClosedBundle) {
  ASSERT_TRUE(endpoint_runtime_dir());
  if (::geteuid() != 0) {
    EXPECT_EQ(mode_of(runtime()), 0700u);
    return;
  }
  EXPECT_EQ(mode_of(runtime()), 01777u);
  for (const char* name : {"privileged-broker-queue", "privileged-broker-receipts", "privileged-runner-requests",
                           "privileged-approvals", "privileged-grants"}) {
    EXPECT_EQ(mode_of(runtime() / name), 01777u) << name;
  }
  EXPECT_EQ(mode_of(runtime() / "endpoint-agent-bundle"), 0755u);
}

// Starts from a runtime folder owned by uid and gid 65534, with a symlink where the bundle folder
// belongs. endpoint_runtime_dir must leave a root-owned runtime folder holding a real bundle
// directory, and exactly one runtime.foreign-* entry beside it.
TEST_F(RuntimeFolder, RootSetsAsideAFolderAnotherAccountMade) {
  if (::geteuid() != 0) KORVANEL_SKIP_OR_FAIL("setting a foreign folder aside is root's; this test runs as a user");
  // Another account got there first: its folder, and its link in place of
  // the bundle folder, pointing where root would then stage code.
  fs::create_directories(runtime());
  ASSERT_EQ(::chown(runtime().c_str(), 65534, 65534), 0);
  fs::create_directories(data() / "elsewhere");
  fs::create_directory_symlink(data() / "elsewhere", runtime() / "endpoint-agent-bundle");
  ASSERT_TRUE(fs::exists(runtime() / "endpoint-agent-bundle"));

  auto dir = endpoint_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  ASSERT_EQ(::lstat(runtime().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // lstat, not stat, so a link left in place would show as a link and not as its target's
  // directory.
  ASSERT_EQ(::lstat((runtime() / "endpoint-agent-bundle").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  std::size_t aside = 0;
  // rfind at position 0 is a prefix test on each name in the runtime folder's parent. A count of
  // one means the foreign folder was set aside once, not deleted and not moved twice.
  for (const auto& e : fs::directory_iterator(runtime().parent_path())) {
    if (e.path().filename().string().rfind("runtime.foreign-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

// With PROGRAMDATA naming a regular file, making the runtime folder below it fails with the system
// text "Not a directory". The path functions that need the folder, such as
// session_helper_status_path, fail as well.
TEST_F(RuntimeFolder, AFolderThatCannotBeMadeFailsWithTheSystemText) {
  // PROGRAMDATA names a file: nothing can be made below it.
  ASSERT_TRUE(write_file_atomic(data() / "plain-file", "x"));
  env_.set("PROGRAMDATA", (data() / "plain-file").string());
  auto dir = endpoint_runtime_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("Not a directory"), std::string::npos) << dir.error();
  EXPECT_FALSE(session_helper_status_path());
}

// A role option must match a whole argument, in any letter case. "--service-host=1" does not
// match, so the default desktop_console stands. When the runner and service-host options both
// appear, the result is service_host. The last case shows the first element is also scanned.
TEST(RuntimeRole, ReadsWholeArgumentsIgnoringCase) {
  struct Case {
    std::vector<std::string> args;
    std::string role;
  };
  const std::vector<Case> cases = {
      {{"korvanel"}, "desktop_console"},
      {{"korvanel", "--service-host"}, "service_host"},
      {{"korvanel", "--SERVICE-Host"}, "service_host"},
      {{"korvanel", "--service-host=1"}, "desktop_console"},
      {{"korvanel", "--privileged-action-runner", "req.json"}, "privileged_runner"},
      {{"korvanel", "--privileged-action-runner", "--service-host"}, "service_host"},
      {{"--service-host"}, "service_host"},
  };
  for (const auto& c : cases) {
    // A fresh override per case keeps one case's arguments out of the next.
    ScopedProcessOverride process;
    process.arguments(c.args);
    EXPECT_EQ(current_runtime_role(), c.role) << ::testing::PrintToString(c.args);
  }
}

// Without an override the role and paths come from the running test binary, endpoint_test. Both
// helpers are expected in the same folder as it.
TEST(RuntimeRole, WithoutAnOverrideIsThisProcesssOwn) {
  // The test program runs with no role option.
  EXPECT_EQ(current_runtime_role(), "desktop_console");
  auto exe = current_exe_string();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fs::path(*exe).filename(), "endpoint_test");
  auto beside = session_helper_beside_exe();
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->helper, fs::path(*exe).parent_path() / "korvanel-session-helper");
  EXPECT_EQ(*maintenance_host_beside_exe(), fs::path(*exe).parent_path() / "korvanel-maintenance-host");
}

// A bare file name has an empty parent_path, so there is no folder to look for helpers in, and the
// lookup fails with a fixed message.
TEST(RuntimeRole, AnExecutableWithoutAFolderHasNoHelpersBesideIt) {
  ScopedProcessOverride process;
  process.executable("korvanel");
  auto beside = session_helper_beside_exe();
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error(), "Current executable path has no parent directory");
}

// The install path is korvanel/agent under ProgramFiles when that is set, else
// /opt/korvanel/agent. powershell_quote doubles each single quote, so "it's 'x'" becomes "it''s
// ''x''", and empty input stays empty. Elevation needs both the real and the effective uid to be
// 0.
TEST(EndpointUtilities, InstallPathAndQuoting) {
  testing::ScopedEnv env;
  env.unset("ProgramFiles");
  EXPECT_EQ(service_host_install_path(), fs::path("/opt/korvanel/agent"));
  env.set("ProgramFiles", "/tmp/pf");
  EXPECT_EQ(service_host_install_path(), fs::path("/tmp/pf/korvanel/agent"));

  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"plain", "plain"}, {"'", "''"}, {"it's 'x'", "it''s ''x''"}, {"", ""}};
  for (const auto& [in, out] : quotes) EXPECT_EQ(os::powershell_quote(in), out) << in;
  EXPECT_EQ(is_process_elevated(), ::getuid() == 0 && ::geteuid() == 0);
}

// Each message becomes one CRLF-terminated line under XDG_STATE_HOME/korvanel/logs. When
// XDG_STATE_HOME names a regular file, the log folder cannot be made: the call returns quietly and
// the file stays a plain file.
TEST(EndpointUtilities, TheLogAppendsLinesAndLosesThemQuietly) {
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  env.set("XDG_STATE_HOME", (home.home() / "state").string());
  append_endpoint_service_log("first");
  append_endpoint_service_log("second");
  auto text = read_file(home.home() / "state" / "korvanel" / "logs" / "endpoint-service.log");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "first\r\nsecond\r\n");

  // A log folder that cannot be made: the message is lost, nothing fails.
  ASSERT_TRUE(write_file_atomic(home.home() / "blocked", ""));
  env.set("XDG_STATE_HOME", (home.home() / "blocked").string());
  append_endpoint_service_log("lost");
  EXPECT_TRUE(fs::is_regular_file(home.home() / "blocked"));
}

}  // namespace
}  // namespace korvanel::endpoint::test
