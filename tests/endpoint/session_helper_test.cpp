// The session helper's lifecycle, with a stand-in helper that publishes
// its status the way the helper does.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "endpoint/console_session.hpp"
#include "endpoint/fixture.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/session_helper.hpp"

namespace korvanel::endpoint::test {
namespace {

class SessionHelper : public EndpointTest {
 protected:
  // The provider returns an empty optional, so console lookups find nothing unless a test installs
  // its own ScopedConsoleSession.
  SessionHelper() : no_session_([] { return std::optional<ConsoleSession>(); }) {
    process_.executable(kHelperStandin);
  }
  ~SessionHelper() override {
    if (auto status = get_session_helper_status(); status && (*status)["running"] == true) {
      EXPECT_TRUE(stop_session_helper());
    }
  }

  // On a failed read this records a test failure and returns an empty Json, so callers can compare
  // fields without checking first.
  Json status() {
    auto s = get_session_helper_status();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  }

  ScopedConsoleSession no_session_;
};

// The stand-in reached through a path of another installation.
fs::path other_installation(const fs::path& root) {
  const fs::path other = root / "other" / "korvanel";
  fs::create_directories(other.parent_path());
  std::error_code ec;
  fs::create_hard_link(kHelperStandin, other, ec);
  if (ec) fs::copy_file(kHelperStandin, other);
  return other;
}

// With no status file the helper is absent, no endpoint is known, and stop still succeeds,
// reporting pid 0.
TEST_F(SessionHelper, WithoutAStatusFileThereIsNoHelper) {
  EXPECT_EQ(show(get_session_helper_status()), R"(ok {"ok":true,"present":false,"running":false})");
  EXPECT_EQ(session_helper_endpoint().error(), "Session helper endpoint is not available");
  EXPECT_EQ(session_helper_endpoint_if_ready(), std::nullopt);
  EXPECT_EQ(show(stop_session_helper()), R"(ok {"ok":true,"pid":0,"stopped":true})");
}

// Times and prints the launch. The helper must run in a session of its own and publish its status
// file and a loopback endpoint on its port. A second launch answers the same pid. Stop ends the
// process and removes the status file.
TEST_F(SessionHelper, LaunchConvergesOnceAndStopEndsIt) {
  const auto begun = std::chrono::steady_clock::now();
  auto launched = launch_session_helper();
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(launched) << launched.error();
  std::cout << "session helper launch converged in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_EQ((*launched)["running"], true) << *launched;
  const auto pid = (*launched)["pid"].get<pid_t>();
  own(pid, kHelperStandin);
  EXPECT_EQ((*launched)["helperBinary"], kHelperStandin.string());
  EXPECT_EQ((*launched)["statusFile"], (runtime() / "session-helper-status.json").string());
  // Started in a session of its own, not as our child.
  EXPECT_NE(::getsid(pid), ::getsid(0));

  auto endpoint = session_helper_endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->endpoint, "http://127.0.0.1:" + std::to_string((*launched)["port"].get<int>()));
  EXPECT_EQ(session_helper_endpoint_if_ready(), endpoint->endpoint);

  // A second launch answers the running helper instead of starting one.
  auto again = launch_session_helper();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["pid"], pid);

  auto stopped = stop_session_helper();
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["pid"], pid);
  EXPECT_FALSE(process_lives(pid));
  EXPECT_FALSE(fs::exists(runtime() / "session-helper-status.json"));
}

// Four threads launch at once. Every answer must succeed and report a running helper, and the set
// of pids must hold one entry, so only one helper was started.
TEST_F(SessionHelper, ConcurrentLaunchesStartOneHelper) {
  constexpr int kLaunchers = 4;
  std::vector<Result<Json>> answers(kLaunchers, fail("not run"));
  std::vector<std::thread> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&answers, i] { answers[i] = launch_session_helper(); });
  }
  for (auto& t : launchers) t.join();
  std::set<pid_t> pids;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["running"], true);
    pids.insert((*a)["pid"].get<pid_t>());
  }
  for (pid_t pid : pids) own(pid, kHelperStandin);
  EXPECT_EQ(pids.size(), 1u);
}

TEST_F(SessionHelper, TheEndpointNeedsALiveReadyHelperWithAnAddress) {
  const auto self = own_claim(now_ms());
  struct Case {
    std::string name;
    Json file;
    std::string expected;
  };
  const Json base{{"ok", true}, {"pid", self.pid}, {"startedAt", *self.started_at_ms}, {"helperBinary", *self.binary},
                  {"port", 4000}, {"helperEndpoint", "http://127.0.0.1:4000"}, {"ready", true}};
  auto with = [&](const char* key, Json value) {
    Json f = base;
    f[key] = std::move(value);
    return f;
  };
  const std::vector<Case> cases = {
      {"live and ready", base, "http://127.0.0.1:4000"},
      {"empty address", with("helperEndpoint", ""), "Session helper endpoint is not available"},
      {"no address", with("helperEndpoint", nullptr), "Session helper endpoint is not available"},
      // The address is the helper's own loopback port, nothing else.
      {"another host", with("helperEndpoint", "http://localhost:4000"), "Session helper endpoint is not available"},
      {"a path", with("helperEndpoint", "http://127.0.0.1:4000/x"), "Session helper endpoint is not available"},
      {"another port", with("port", 4001), "Session helper endpoint is not available"},
      {"no port", with("port", nullptr), "Session helper endpoint is not available"},
      {"not ready", with("ready", "yes"), "Session helper is not ready"},
      {"dead pid", with("pid", 0), "Session helper is not ready"},
  };
  for (const auto& c : cases) {
    write_json(runtime() / "session-helper-status.json", c.file);
    auto found = session_helper_endpoint();
    // Compares either the endpoint or the error text, so one expected string covers both outcomes.
    EXPECT_EQ(found ? found->endpoint : found.error(), c.expected) << c.name;
  }
}

// As service host with no console session, ensuring fails and writes no status file. As desktop it
// falls back to a local launch and reports the session error as launchError. A second call finds
// the helper already running.
TEST_F(SessionHelper, WithoutAConsoleSessionTheDesktopFallsBackAndTheServiceHostFails) {
  process_.arguments({"korvanel", "--service-host"});
  EXPECT_EQ(show(ensure_supervised_session_helper()), "error No active console session found");
  EXPECT_FALSE(fs::exists(runtime() / "session-helper-status.json"));

  process_.arguments({"korvanel"});
  auto ensured = ensure_supervised_session_helper();
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ((*ensured)["strategy"], "local_fallback");
  EXPECT_EQ((*ensured)["launchError"], "No active console session found");
  EXPECT_EQ((*ensured)["replacedIncompatible"], false);
  EXPECT_EQ((*ensured)["sessionHelper"]["running"], true);
  own((*ensured)["sessionHelper"]["pid"].get<pid_t>(), kHelperStandin);

  auto again = ensure_supervised_session_helper();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["alreadyRunning"], true);
}

// A helper launched through another installation's path counts as incompatible. Ensuring from the
// current executable replaces it, and the foreign process must end.
TEST_F(SessionHelper, SupervisionReplacesAHelperOfAnotherInstallation) {
  const fs::path other = other_installation(data());
  process_.executable(other);
  auto foreign = launch_session_helper();
  ASSERT_TRUE(foreign);
  ASSERT_EQ((*foreign)["running"], true);
  const auto foreign_pid = (*foreign)["pid"].get<pid_t>();
  own(foreign_pid, other);

  process_.executable(kHelperStandin);
  auto ensured = ensure_supervised_session_helper();
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ((*ensured)["replacedIncompatible"], true);
  EXPECT_EQ((*ensured)["sessionHelper"]["helperBinary"], kHelperStandin.string());
  own((*ensured)["sessionHelper"]["pid"].get<pid_t>(), kHelperStandin);
  EXPECT_TRUE(wait_for([&] { return !process_lives(foreign_pid); }));
}

// Without a session the probe reports no_interactive_session and the next step observe. Session 7
// with no user is a greeter: the probe asks for a helper launch, but the service host refuses
// because nobody is signed in.
TEST_F(SessionHelper, TheConsoleProbeFollowsTheSessionAndTheHelper) {
  EXPECT_EQ(json::dump_compact(probe_interactive_session()),
            R"({"interactiveSessionId":null,"interactiveSessionPresent":false,"interactiveUser":null,)"
            R"("nextStep":"observe","sessionHelper":{"ok":true,"present":false,"running":false},)"
            R"("state":"no_interactive_session"})");
  // A greeter: a session nobody has signed in to yet.
  ScopedConsoleSession greeter([] { return std::optional<ConsoleSession>(ConsoleSession{.id = 7}); });
  const Json probe = probe_interactive_session();
  EXPECT_EQ(probe["interactiveSessionId"], 7);
  EXPECT_EQ(probe["interactiveUser"], nullptr);
  EXPECT_EQ(probe["state"], "helper_missing");
  EXPECT_EQ(probe["nextStep"], "launch_session_helper");
  process_.arguments({"korvanel", "--service-host"});
  EXPECT_EQ(show(ensure_supervised_session_helper()), "error No user is signed in to console session 7");
}

TEST_F(SessionHelper, RootStartsTheHelperAsTheConsoleUser) {
  if (::geteuid() != 0) KORVANEL_SKIP_OR_FAIL("starting a process as another account needs root");
  // The account `nobody` must reach the stand-in and the runtime folder.
  fs::permissions(data(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ScopedConsoleSession console([] {
    return std::optional<ConsoleSession>(
        ConsoleSession{.id = 3, .uid = 65534, .user = "nobody", .display = ":99", .xauthority = std::nullopt});
  });
  auto ensured = ensure_supervised_session_helper();
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ((*ensured)["strategy"], "wts_active_session_token");
  const Json launch = (*ensured)["launch"];
  EXPECT_EQ(launch["sessionId"], 3);
  EXPECT_EQ(launch["statusFile"], (runtime() / "session-helper-status.json").string());
  const auto pid = launch["pid"].get<pid_t>();
  own(pid, kHelperStandin);
  // The helper runs as uid 65534, the console user, with that session's DISPLAY and USER in its
  // environment.
  EXPECT_EQ(process_uid(pid), 65534);
  auto environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_TRUE(environ_text);
  // The length 12 keeps the trailing NUL that ends each environ entry, so DISPLAY=:99 cannot match
  // a longer value such as :990.
  EXPECT_NE(environ_text->find(std::string("DISPLAY=:99\0", 12)), std::string::npos);
  EXPECT_NE(environ_text->find(std::string("USER=nobody\0", 12)), std::string::npos);

  // Its file is the console user's: the service host trusts it, the
  // desktop of another account does not.
  process_.arguments({"korvanel", "--service-host"});
  // As service host the status file written by the console user is accepted; wait_for polls until
  // the helper has published it. As desktop the same file reads as absent.
  ASSERT_TRUE(wait_for([&] { return status()["running"] == true; }));
  EXPECT_EQ(status()["pid"], pid);
  process_.arguments({"korvanel"});
  EXPECT_EQ(status()["present"], false);
  process_.arguments({"korvanel", "--service-host"});
  EXPECT_TRUE(stop_session_helper());
  EXPECT_TRUE(wait_for([&] { return !process_lives(pid); }));
}

}  // namespace
}  // namespace korvanel::endpoint::test
