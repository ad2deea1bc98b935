// Staging the desktop bundle and promoting it into the service binary's
// folder: what is copied, what is skipped while it runs, and what is never
// followed or half written.
#include <sys/stat.h>

#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "endpoint/bundle.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/session_helper.hpp"

namespace korvanel::endpoint::test {
namespace {

// Every object's keys in ascending byte order, at every level.
bool keys_sorted(const json::Ordered& value) {
  // Each key must be strictly greater than the one before it, so duplicate keys fail too. Every
  // member value is checked in turn, but objects nested inside arrays are not looked at.
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first && !(previous < it.key())) return false;
      previous = it.key();
      first = false;
      if (!keys_sorted(it.value())) return false;
    }
  }
  return true;
}

// Lists each promoted entry's kind, in order.
std::vector<std::string> kinds(const Json& result) {
  std::vector<std::string> out;
  for (const auto& e : result["promoted"]) out.push_back(e["kind"].get<std::string>());
  return out;
}

// Staging copies the desktop bundle into the runtime bundle folder, where the executable becomes
// "agent". It then records a manifest.
TEST_F(BundleTest, StagingCopiesTheDesktopBundleAndRecordsIt) {
  auto staged = stage_endpoint_agent_bundle();
  ASSERT_TRUE(staged) << staged.error();
  const Json& r = *staged;
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["sessionHelperPresent"], true);
  EXPECT_EQ(r["maintenanceHostPresent"], true);
  EXPECT_EQ(r["mcpDistPresent"], true);
  EXPECT_EQ(r["bundleRoot"], bundle().string());
  EXPECT_EQ(r["sourceExecutable"], exe().string());
  EXPECT_EQ(file_text(bundle() / "agent"), "desktop executable v1");
  EXPECT_EQ(file_text(bundle() / "mcp-dist" / "lib" / "server.js"), "export {}");
  // The executable stays executable.
  EXPECT_NE(::access((bundle() / "agent").c_str(), X_OK), -1);

  const std::string manifest_text = file_text(bundle() / "bundle-manifest.json");
  // The ordered parser keeps the file's own key order, so keys_sorted checks what was written, not
  // a re-sorted copy.
  auto manifest = json::parse_json_ordered(manifest_text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(keys_sorted(*manifest)) << manifest_text;
  EXPECT_EQ((*manifest)["source"]["desktopBundleSessionHelper"], (desktop() / "korvanel-session-helper").string());
  EXPECT_EQ((*manifest)["staging"]["serviceHostBinary"], (bundle() / "agent").string());
  EXPECT_FALSE((*manifest)["version"].get<std::string>().empty());
}

// Planning rechecks the desktop. A helper gone from it is removed from the staged bundle and left
// out of the plan, and later staging reports it absent.
TEST_F(BundleTest, AHelperMissingFromTheDesktopIsDeletedFromTheBundleAndThePlan) {
  ASSERT_TRUE(stage_endpoint_agent_bundle());
  ASSERT_TRUE(fs::exists(bundle() / "korvanel-session-helper"));
  fs::remove(desktop() / "korvanel-session-helper");

  auto plan = plan_runtime_promotion(install_binary());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(fs::exists(bundle() / "korvanel-session-helper"));
  EXPECT_EQ(kinds(*plan), (std::vector<std::string>{"serviceHostBinary", "maintenanceHostBinary", "mcpDist"}));
  EXPECT_EQ((*plan)["mode"], "preflight");
  // The plan names the staged maintenance host; the promotion copies the
  // one beside the running executable.
  EXPECT_EQ((*plan)["promoted"][1]["source"], (bundle() / "korvanel-maintenance-host").string());
  EXPECT_FALSE(fs::exists(install_binary())) << "a plan copies nothing";

  // Unlike the plan, the real promotion takes the maintenance host from beside the running
  // executable.
  auto promoted = promote_endpoint_runtime(install_binary());
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_EQ(kinds(*promoted), (std::vector<std::string>{"serviceHostBinary", "maintenanceHostBinary", "mcpDist"}));
  EXPECT_EQ((*promoted)["promoted"][1]["source"], (desktop() / "korvanel-maintenance-host").string());

  auto staged = stage_endpoint_agent_bundle();
  ASSERT_TRUE(staged);
  EXPECT_EQ((*staged)["sessionHelperPresent"], false);
}

// A bare file name has no parent folder, and both planning and promotion refuse it with the same
// message.
TEST_F(BundleTest, ATargetWithoutAFolderIsRefused) {
  for (const auto& r : {plan_runtime_promotion("agent"), promote_endpoint_runtime("agent")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Target service binary path has no parent directory");
  }
}

TEST_F(BundleTest, FilesThatRunFromTheTargetAreSkipped) {
  // Stand-ins for the installed service host and session helper: copies of
  // sleep running from the target folder, named in their status files.
  const fs::path dir = install_binary().parent_path();
  fs::create_directories(dir);
  const auto sleep = find_program("sleep");
  ASSERT_TRUE(sleep);
  fs::copy_file(*sleep, install_binary());
  fs::copy_file(*sleep, dir / "korvanel-session-helper");
  const std::string original = file_text(install_binary());

  auto host = start_process({.argv = {install_binary().string(), "60"}});
  ASSERT_TRUE(host) << host.error();
  auto helper = start_process({.argv = {(dir / "korvanel-session-helper").string(), "60"}});
  ASSERT_TRUE(helper) << helper.error();
  // The status files name each process's pid, start time in milliseconds and executable path. This
  // lets promotion tell that the target binaries are running.
  const auto started = now_ms();
  write_json(runtime() / "service-host-status.json",
             Json{{"pid", (*host)->pid()}, {"startedAt", started}, {"executablePath", install_binary().string()},
                  {"mode", "service_host"}, {"running", true}});
  ASSERT_TRUE(write_session_helper_status(runtime() / "session-helper-status.json",
                                          static_cast<std::uint32_t>((*helper)->pid()),
                                          static_cast<std::int64_t>(started), 4000,
                                          (dir / "korvanel-session-helper").string()));

  auto promoted = promote_endpoint_runtime(install_binary());
  ASSERT_TRUE(promoted) << promoted.error();
  const Json& entries = (*promoted)["promoted"];
  // The running service host is skipped first and its binary is left byte-for-byte unchanged.
  EXPECT_EQ(entries[0]["reason"], "service_host_runtime_in_place");
  EXPECT_EQ(entries[0]["skipped"], true);
  EXPECT_EQ(entries[1]["kind"], "sessionHelperBinary");
  EXPECT_EQ(entries[1]["reason"], "session_helper_in_place");
  EXPECT_EQ(file_text(install_binary()), original);

  // The installed service host promoting onto its own binary.
  (*host)->kill();
  (*host)->wait();
  // Now this process itself is the service host running from the target. That is reported under a
  // different reason than a separate running runtime.
  process_.arguments({"korvanel", "--service-host"});
  process_.executable(install_binary());
  ASSERT_TRUE(stage_endpoint_agent_bundle());
  auto own = promote_endpoint_runtime(install_binary());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ((*own)["promoted"][0]["reason"], "service_host_in_place");
  EXPECT_EQ(file_text(install_binary()), original);
}

// A symbolic link anywhere in the desktop bundle fails the staging. symlink_status confirms not
// even the link itself reached the bundle.
TEST_F(BundleTest, ASymbolicLinkInTheBundleEndsTheStaging) {
  write_text(data() / "secret", "not for the bundle");
  fs::create_symlink(data() / "secret", desktop() / "mcp-dist" / "lib" / "link.js");
  const auto staged = stage_endpoint_agent_bundle();
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("symbolic link"), std::string::npos) << staged.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle() / "mcp-dist" / "lib" / "link.js")));

  // A linked source folder is refused as well.
  fs::create_directory_symlink(desktop() / "mcp-dist", desktop() / "linked");
  // copy_path_recursive refuses a linked source root and creates no destination.
  const auto linked = copy_path_recursive(desktop() / "linked", data() / "copy");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
  EXPECT_FALSE(fs::exists(data() / "copy"));
}

// Three threads stage a 4 MiB executable at once. Each must succeed, and the bundle must end with
// a whole copy.
TEST_F(BundleTest, ConcurrentStagingsLeaveOneWholeCopy) {
  // Large enough that interleaved writes would show.
  const std::string big(4u << 20, 'x');
  write_text(exe(), big);
  constexpr int kStagers = 3;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kStagers);
  for (int i = 0; i < kStagers; ++i) {
    threads.emplace_back([&, i] {
      auto r = stage_endpoint_agent_bundle();
      if (!r) errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(file_text(bundle() / "agent"), big);
  EXPECT_EQ(file_text(bundle() / "mcp-dist" / "index.js"), "console.log(1)");
  for (const auto& entry : fs::directory_iterator(bundle())) {
    // Only the bundle's top folder is listed; no leftover temporary name may remain there.
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(BundleTest, ABundleFolderOthersCanWriteIsNeverStagedFrom) {
  ASSERT_TRUE(stage_endpoint_agent_bundle());
  fs::permissions(bundle(), fs::perms(0777));
  const auto staged = stage_endpoint_agent_bundle();
  // lstat examines the bundle path itself, not what it might point to.
  struct stat st {};
  ASSERT_EQ(::lstat(bundle().c_str(), &st), 0);
  // Root puts the mode back before it stages; anyone else is refused.
  if (staged) {
    // 022 is the group and other write bits, which must be cleared after a successful staging.
    EXPECT_EQ(st.st_mode & 022, 0u);
  } else {
    EXPECT_NE(staged.error().find("can be changed by another account"), std::string::npos) << staged.error();
  }
}

// Both an absent path and a whitespace-only path fall back to the install binary. binPath is that
// path quoted and followed by --service-host.
TEST_F(BundleTest, ServiceActionPromotionUsesTheInstallPathForABlankPath) {
  for (const std::optional<std::string>& given : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    auto context = service_action_promotion(given);
    ASSERT_TRUE(context);
    EXPECT_EQ((*context)["binPath"], "\"" + install_binary().string() + "\" --service-host");
    EXPECT_EQ((*context)["promotion"]["promoted"][0]["target"], install_binary().string());
  }
  // A path without a parent folder yields no context.
  EXPECT_FALSE(service_action_promotion("agent"));
}

}  // namespace
}  // namespace korvanel::endpoint::test
