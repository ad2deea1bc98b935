// Liveness of recorded processes, and the status files that record them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "endpoint/fixture.hpp"
#include "endpoint/liveness.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/session_helper.hpp"

namespace korvanel::endpoint::test {
namespace {

// A failed start is reported through EXPECT and gives nullptr, so callers must ASSERT on the
// result before using it.
std::unique_ptr<ChildProcess> start_sleep() {
  auto child = start_process({.argv = {"sleep", "60"}});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? std::move(*child) : nullptr;
}

// The kernel's link to the running binary is the exact path a claim's binary is compared with.
std::string sleep_binary(pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(); }

// A claim holds only when its pid is alive and not a zombie, runs the recorded binary, and was not
// recorded as starting well before the process really started.
TEST(Liveness, HoldsOnlyForTheProcessThatWroteTheClaim) {
  const auto now = now_ms();
  // own_claim records this process's pid, the given time and its own binary, which gives the
  // baseline case that holds.
  const auto self = own_claim(now);
  EXPECT_TRUE(claim_holds(self));

  // A child that has ended and been reaped.
  const pid_t reaped = ::fork();
  // The child exits at once and waitpid reaps it, so nothing runs under that pid any more.
  if (reaped == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);

  // A child that has ended and not been reaped: a zombie.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // An unreaped zombie still has a process entry, yet the wait shows process_lives already treats
  // it as dead. It is reaped only after the cases run.
  ASSERT_TRUE(wait_for([&] { return !process_lives(zombie); }));

  auto sleeper = start_sleep();
  ASSERT_TRUE(sleeper);
  const auto sleep_pid = static_cast<std::uint32_t>(sleeper->pid());
  const auto sleep_exe = sleep_binary(sleeper->pid());

  struct Case {
    std::string name;
    ProcessClaim claim;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"own process", self, true},
      {"own pid, another binary", {self.pid, now, std::string("/usr/bin/other")}, false},
      {"pid 0", {0, now, self.binary}, false},
      {"reaped child", {static_cast<std::uint32_t>(reaped), now, self.binary}, false},
      {"zombie", {static_cast<std::uint32_t>(zombie), now, self.binary}, false},
      // A pid taken over by a program other than the recorded one.
      {"sleep in a helper's place", {sleep_pid, now, kHelperStandin.string()}, false},
      // The recorded process started an hour before this one did.
      {"sleep started after the record", {sleep_pid, now - 3'600'000, sleep_exe}, false},
      {"sleep as recorded", {sleep_pid, now_ms(), sleep_exe}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_holds(c.claim), c.holds) << c.name;
  ::waitpid(zombie, nullptr, 0);
}

// The first stop records kKorvanel as the binary, so the claim fails, nothing is signalled and it
// returns false. The second stop records sleep's own binary, so SIGTERM is sent, and the wait
// reports SIGTERM as the ending signal.
TEST(Liveness, StopEndsTheClaimedProcessAndSparesAStranger) {
  auto sleeper = start_sleep();
  ASSERT_TRUE(sleeper);
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  EXPECT_FALSE(stop_claimed_process({pid, now_ms(), kKorvanel.string()}));
  EXPECT_TRUE(sleeper->running());
  EXPECT_TRUE(stop_claimed_process({pid, now_ms(), sleep_binary(sleeper->pid())}));
  const auto ended = sleeper->wait();
  EXPECT_EQ(ended.signal, SIGTERM);
}

// A negative, string or fractional pid gives 0, and a wider integer keeps its low 32 bits
// (0x100000007 gives 7). A null binary member gives no binary, and a non-object gives an empty
// claim.
TEST(Liveness, ClaimsComeFromStatusMembers) {
  struct Case {
    Json status;
    std::uint32_t pid;
    bool has_start;
    bool has_binary;
  };
  const std::vector<Case> cases = {
      {{{"pid", 42}, {"startedAt", 5}, {"binaryPath", "/x"}}, 42, true, true},
      {{{"pid", -1}}, 0, false, false},
      {{{"pid", "42"}}, 0, false, false},
      {{{"pid", 4.5}}, 0, false, false},
      {{{"pid", 0x100000007ull}}, 7, false, false},
      {{{"pid", 9}, {"binaryPath", nullptr}}, 9, false, false},
      {Json::array(), 0, false, false},
  };
  for (const auto& c : cases) {
    const auto claim = claim_from_status(c.status, "binaryPath");
    EXPECT_EQ(claim.pid, c.pid) << c.status;
    EXPECT_EQ(claim.started_at_ms.has_value(), c.has_start) << c.status;
    EXPECT_EQ(claim.binary.has_value(), c.has_binary) << c.status;
  }
}

using StatusFiles = EndpointTest;

// Every status file a live stranger's pid has been written into (the
// writer ended and its pid was reused): not running, and stop leaves the
// stranger alone.
TEST_F(StatusFiles, AReusedPidReadsAsNotRunningAndIsNeverSignalled) {
  auto sleeper = start_sleep();
  ASSERT_TRUE(sleeper);
  const auto pid = sleeper->pid();
  // A start 60 s before now predates the sleep's real start, and each recorded binary differs from
  // sleep's, so no file's claim holds.
  const auto recorded = now_ms() - 60'000;
  write_json(runtime() / "session-helper-status.json",
             {{"ok", true}, {"pid", pid}, {"startedAt", recorded}, {"helperBinary", kHelperStandin.string()},
              {"port", 9}, {"helperEndpoint", "http://127.0.0.1:9"}, {"ready", true}});
  write_json(runtime() / "maintenance-host-status.json",
             {{"ok", true}, {"pid", pid}, {"startedAt", recorded}, {"binaryPath", kKorvanel.string()}, {"ready", true}});
  write_json(runtime() / "service-host-status.json",
             {{"ok", true}, {"pid", pid}, {"startedAt", recorded}, {"executablePath", kKorvanel.string()},
              {"mode", "service_host"}, {"running", true}});

  // Each reader reports the file present but not running. The maintenance reader also clears ready
  // and adds stale, and the endpoint lookup refuses because no ready helper holds its claim.
  auto helper = get_session_helper_status();
  ASSERT_TRUE(helper) << helper.error();
  EXPECT_EQ((*helper)["running"], false);
  EXPECT_EQ((*helper)["present"], true);
  EXPECT_EQ(session_helper_endpoint().error(), "Session helper is not ready");
  auto host = get_maintenance_host_status();
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)["running"], false);
  EXPECT_EQ((*host)["ready"], false);
  EXPECT_EQ((*host)["stale"], true);
  auto service = get_service_host_runtime_status();
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)["running"], false);
  EXPECT_EQ((*service)["present"], true);

  // The stop reports the recorded pid as stopped without signalling it and deletes the status
  // file. The checks below show the sleep survives and both files are gone.
  EXPECT_EQ(show(stop_session_helper()), "ok " + json::dump_compact(Json{{"ok", true}, {"pid", pid}, {"stopped", true}}));
  EXPECT_TRUE(stop_maintenance_host());
  EXPECT_TRUE(sleeper->running());
  EXPECT_FALSE(fs::exists(runtime() / "session-helper-status.json"));
  EXPECT_FALSE(fs::exists(runtime() / "maintenance-host-status.json"));
}

TEST_F(StatusFiles, LinksAndOtherAccountsFilesCountAsAbsent) {
  // A link in the status file's place, pointing at a file that would say a
  // helper is ready (this process, recorded truthfully).
  const auto self = own_claim(now_ms());
  const Json ready{{"ok", true}, {"pid", self.pid}, {"startedAt", now_ms()}, {"helperBinary", *self.binary},
                   {"port", 9}, {"helperEndpoint", "http://127.0.0.1:9"}, {"ready", true}};
  // The bait holds a truthful ready record, so the absent result can only come from the link
  // itself.
  write_json(data() / "bait.json", ready);
  fs::create_directories(runtime());
  fs::create_symlink(data() / "bait.json", runtime() / "session-helper-status.json");
  EXPECT_EQ(show(get_session_helper_status()), R"(ok {"ok":true,"present":false,"running":false})");
  EXPECT_EQ(session_helper_endpoint_if_ready(), std::nullopt);

  fs::remove(runtime() / "session-helper-status.json");
  // A regular file with the same content makes the endpoint ready, which isolates the link as the
  // cause.
  write_json(runtime() / "session-helper-status.json", ready);
  EXPECT_EQ(session_helper_endpoint_if_ready(), std::optional<std::string>("http://127.0.0.1:9"));
  // Giving the file to another account needs root, so the rest runs only as root.
  if (::geteuid() != 0) return;
  // The same file, owned by an account that is neither root nor us.
  ASSERT_EQ(::chown((runtime() / "session-helper-status.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(show(get_session_helper_status()), R"(ok {"ok":true,"present":false,"running":false})");
  // Stop removes nothing it did not trust.
  EXPECT_TRUE(stop_session_helper());
  EXPECT_TRUE(fs::exists(runtime() / "session-helper-status.json"));
}

// Array or string content is an error naming the file, and truncated JSON is a parse error. "null"
// reads as no record, and the stop succeeds only in that case.
TEST_F(StatusFiles, UnreadableContentIsAnErrorNamingTheFileAndEndsNothing) {
  const fs::path file = runtime() / "maintenance-host-status.json";
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[1, 2]", "error Status file " + file.string() + " does not hold a JSON object"},
      {"\"text\"", "error Status file " + file.string() + " does not hold a JSON object"},
      {"{\"pid\":", "error Failed to parse " + file.string()},
      {"null", "ok"},
  };
  for (const auto& c : cases) {
    fs::create_directories(runtime());
    ASSERT_TRUE(write_file_atomic(file, c.content));
    const auto got = show(get_maintenance_host_status());
    // Only the prefix is compared, because a successful read goes on with its JSON.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.content << " -> " << got;
    const auto stopped = stop_maintenance_host();
    EXPECT_EQ(stopped.has_value(), c.expected == "ok") << c.content;
  }
}

// Even with no file, the reader fills in the mode service_host and the supervision state
// no_interactive_session.
TEST_F(StatusFiles, TheServiceHostFileReadsTheWritersLifeNotItsWords) {
  auto absent = get_service_host_runtime_status();
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)["present"], false);
  EXPECT_EQ((*absent)["running"], false);
  EXPECT_EQ((*absent)["mode"], "service_host");
  EXPECT_EQ((*absent)["supervision"]["state"], "no_interactive_session");

  // Written at a clean stop (running false) by a process that still lives.
  const auto started = now_ms();
  // The writer records running false, but the reader reports running true because the pid still
  // lives with the recorded binary and start.
  ASSERT_TRUE(write_service_host_status("service_host_console", static_cast<std::uint32_t>(::getpid()), started,
                                        fs::read_symlink("/proc/self/exe").string(), false));
  auto stored = read_file(runtime() / "service-host-status.json");
  ASSERT_TRUE(stored);
  auto parsed = json::parse_json(*stored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["running"], false);
  // The writer adds the service name itself.
  EXPECT_EQ((*parsed)["serviceName"], "KorvanelEndpointHost");
  auto live = get_service_host_runtime_status();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["running"], true);
  EXPECT_EQ((*live)["mode"], "service_host_console");
  EXPECT_EQ((*live)["statusFile"], (runtime() / "service-host-status.json").string());

  // No usable pid: not running.
  for (const Json& pid : {Json(0), Json(nullptr), Json("1")}) {
    Json file = *parsed;
    file["pid"] = pid;
    write_json(runtime() / "service-host-status.json", file);
    EXPECT_EQ((*get_service_host_runtime_status())["running"], false) << pid;
  }
}

}  // namespace
}  // namespace korvanel::endpoint::test
