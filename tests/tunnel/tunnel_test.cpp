/*
 * Tests the quick-tunnel lifecycle against shell scripts that pose as cloudflared on a private
 * PATH. fake_cloudflared builds a script that answers --version, then appends to a starts file and
 * records its arguments and pid beside itself. Tests use these to count launches, read the command
 * line and confirm the process was killed. QuickTunnelTest gives each test an isolated home, a
 * PATH headed by its fake-bin folder and a fresh app state, and TearDown stops any tunnel.
 * eventually polls a condition every 20 ms up to a limit, then checks once more after the
 * deadline.
 */
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "support/test_env.hpp"
#include "tunnel/download.hpp"

namespace korvanel::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;

// The address the fakes print, and the one the tests expect start_quick_tunnel to return.
constexpr std::string_view kFakeUrl = "https://quiet-river-4k2.trycloudflare.com";

// Answers --version like the real program; otherwise counts its starts and
// records its arguments and pid next to itself, then runs `behaviour`.
std::string fake_cloudflared(const std::filesystem::path& folder, const std::string& behaviour) {
  // $$ is the shell's own pid. Because each behaviour ends in exec or exits, the recorded pid
  // stays the pid of the long-running process that stop_tunnel must kill.
  const std::string dir = folder.string();
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo 'cloudflared version 2025.2.1'; exit 0; fi\n"
         "echo start >> '" + dir + "/starts'\n"
         "echo \"$@\" > '" + dir + "/args'\n"
         "echo $$ > '" + dir + "/pid'\n" +
         behaviour + "\n";
}

// Each stderr line is about 100 bytes, so 16000 lines exceed a megabyte, far beyond what a pipe
// buffers. Every line names the API host, which must never be taken as the tunnel address.
const std::string kNoise =
    "i=0; while [ $i -lt 16000 ]; do "
    "echo \"INF Requesting new quick Tunnel on trycloudflare.com... retry $i https://api.trycloudflare.com/tunnel\" >&2; "
    "i=$((i+1)); done";

using korvanel::testing::read_text;

// Counts launches in the starts file; a file that does not exist yet gives 0 because the stream
// fails at once.
std::size_t count_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Signal 0 only probes; ESRCH means no such process. An unreaped zombie still answers the probe,
// so this also requires that the process was waited for.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The table pins the matching rules. A match needs https, a non-empty label and the exact
// trycloudflare.com suffix followed by a boundary. Only the exact api label is skipped, so
// "apiary" matches and a later address on the same line wins over the API host. A trailing period
// is dropped, and bytes that are not valid text do not stop the search.
TEST(FindQuickTunnelUrl, MatchesOnlyTunnelHostNames) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> url;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z INF |  https://quiet-river-4k2.trycloudflare.com                |",
       "https://quiet-river-4k2.trycloudflare.com"},
      {"ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": EOF", std::nullopt},
      {"https://api.trycloudflare.com/tunnel then https://a-b.trycloudflare.com/", "https://a-b.trycloudflare.com"},
      {"https://apiary.trycloudflare.com", "https://apiary.trycloudflare.com"},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://abcxtrycloudflarexcom", std::nullopt},
      {"https://abc.trycloudflare.com.evil.example", std::nullopt},
      {"https://abc.trycloudflare.community", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"Visit it at https://end-of-sentence.trycloudflare.com.", "https://end-of-sentence.trycloudflare.com"},
      {"bytes \xff\xfe https://x9.trycloudflare.com", "https://x9.trycloudflare.com"},
  };
  for (const auto& c : cases) {
    const auto found = find_quick_tunnel_url(c.line);
    if (c.url) {
      ASSERT_TRUE(found.has_value()) << c.line;
      EXPECT_EQ(*found, *c.url) << c.line;
    } else {
      EXPECT_FALSE(found.has_value()) << c.line << " matched " << found.value_or("");
    }
  }
}

class QuickTunnelTest : public ::testing::Test {
 protected:
  // fake-bin comes first so the fake shadows any real program, while /usr/bin and /bin keep sh,
  // sleep and echo resolvable.
  void SetUp() override {
    bin_ = home_.root().path() / "fake-bin";
    std::filesystem::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    state_ = app::new_app_state();
  }
  // Stops any tunnel a test left running, so no fake process outlives its test.
  void TearDown() override { stop_tunnel(*state_); }

  void install_fake(const std::string& behaviour) { testing::write_script(bin_, "cloudflared", fake_cloudflared(bin_, behaviour)); }
  // The pid file is overwritten on each launch, so this returns the pid of the most recent start.
  pid_t fake_pid() const { return static_cast<pid_t>(std::stol(read_text(bin_ / "pid"))); }

  IsolatedHome home_;
  ScopedEnv env_;
  std::filesystem::path bin_;
  std::shared_ptr<app::AppState> state_;
};

// Waits 0.2 s before printing, so the reader must actually wait for output. It then execs sleep so
// the process stays alive under the recorded pid.
const std::string kPrintsAddress =
    "sleep 0.2; echo \"INF |  " + std::string(kFakeUrl) + "  |\" >&2; exec sleep 600";

// A second start must return the same address without launching again. The status is checked both
// as a generic dump and by the record's own first key, which is running.
TEST_F(QuickTunnelTest, StartFindsTheAddressReusesItAndStopKillsTheProcess) {
  install_fake(kPrintsAddress);
  auto url = start_quick_tunnel(*state_, 43210, 5s);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(*url, kFakeUrl);
  EXPECT_EQ(read_text(bin_ / "args"), "tunnel --url http://127.0.0.1:43210\n");
  const pid_t pid = fake_pid();

  auto again = start_quick_tunnel(*state_, 43210, 5s);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, kFakeUrl);
  EXPECT_EQ(count_lines(bin_ / "starts"), 1u) << "a second start must not launch another process";

  const auto status = get_tunnel_status(*state_);
  EXPECT_EQ(json::to_generic(json::write_record(status)).dump(),
            R"({"hasCloudflared":true,"running":true,"url":")" + std::string(kFakeUrl) + "\"}");
  EXPECT_EQ(json::write_record(status).begin().key(), "running");

  // Stopping must kill and reap the process and clear the state; a second stop with nothing
  // running is not an error.
  stop_tunnel(*state_);
  EXPECT_TRUE(process_gone(pid)) << "stop_tunnel must kill and reap cloudflared";
  EXPECT_EQ(state_->tunnel.get(), nullptr);
  EXPECT_FALSE(get_tunnel_status(*state_).running);
  stop_tunnel(*state_);  // nothing to stop is not an error
}

// The longer 10 s limit allows for the megabyte of output the reader must consume before the
// address.
TEST_F(QuickTunnelTest, ReaderKeepsDrainingAMegabyteOfOtherLines) {
  // Noise before the address, then more noise after it: a reader that stopped
  // draining would leave the script blocked on a full pipe, never writing
  // its marker.
  install_fake(kNoise + "; echo \"INF |  " + std::string(kFakeUrl) + "  |\" >&2; " + kNoise + "; touch '" +
               bin_.string() + "/drained'; exec sleep 600");
  auto url = start_quick_tunnel(*state_, 43211, 10s);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(*url, kFakeUrl);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin_ / "drained"); }, 10s));
  EXPECT_TRUE(get_tunnel_status(*state_).running);
}

// Silent output and API-only lines end at the 400 ms wait. The process that exits at once must end
// well under its 20 s wait, because end of stream stops the search. Every case must leave the
// process gone and the state empty.
TEST_F(QuickTunnelTest, NoAddressTimesOutAndEndsTheProcess) {
  struct Case {
    const char* name;
    std::string behaviour;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"stays silent", "exec sleep 600", 400ms, 3s},
      {"only the API host", "echo 'ERR Post \"https://api.trycloudflare.com/tunnel\": 500' >&2; exec sleep 600", 400ms,
       3s},
      // The reader sees the end of the stream at once: no need to sit out the wait.
      {"exits at once", "exit 1", 20s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the fake per case means fake_pid below reads the pid of this case's launch.
    install_fake(c.behaviour);
    const auto started = std::chrono::steady_clock::now();
    auto url = start_quick_tunnel(*state_, 43212, c.wait);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), kTunnelTimeout);
    EXPECT_LT(took, c.at_most);
    EXPECT_TRUE(process_gone(fake_pid()));
    EXPECT_EQ(state_->tunnel.get(), nullptr);
  }
}

// The fake exits 0.3 s after printing. Status must then report not running with no address, and
// clear the stored tunnel.
TEST_F(QuickTunnelTest, ATunnelThatExitedIsNotReportedRunning) {
  install_fake("echo \"INF |  " + std::string(kFakeUrl) + "  |\" >&2; sleep 0.3; exit 0");
  auto url = start_quick_tunnel(*state_, 43213, 5s);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_TRUE(eventually([&] { return !get_tunnel_status(*state_).running; }));
  const auto status = get_tunnel_status(*state_);
  EXPECT_FALSE(status.url.has_value());
  EXPECT_EQ(state_->tunnel.get(), nullptr);

  // A start afterwards launches a new process instead of answering the dead address.
  install_fake(kPrintsAddress);
  // The dead tunnel is not reused: the starts file reaches 2 lines.
  auto fresh = start_quick_tunnel(*state_, 43213, 5s);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(count_lines(bin_ / "starts"), 2u);
}

// Three starts race on one state; all must get the same address, and the starts file must show a
// single launch.
TEST_F(QuickTunnelTest, ConcurrentStartsLaunchOneTunnel) {
  install_fake(kPrintsAddress);
  std::vector<std::future<Result<std::string>>> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return start_quick_tunnel(*state_, 43214, 5s); }));
  }
  for (auto& s : starts) {
    auto url = s.get();
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, kFakeUrl);
  }
  EXPECT_EQ(count_lines(bin_ / "starts"), 1u) << "no second, untracked tunnel may be started";
}

// With no fake installed, lookup fails and status reports hasCloudflared false. Handing
// quick_tunnel_launcher a plain text file yields the system's exec error inside the message.
TEST_F(QuickTunnelTest, MissingOrBrokenProgram) {
  auto missing = start_quick_tunnel(*state_, 43215, 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kCloudflaredNotFound);
  EXPECT_EQ(json::to_generic(json::write_record(get_tunnel_status(*state_))).dump(),
            R"({"hasCloudflared":false,"running":false,"url":null})");

  const auto not_executable = bin_ / "not-a-program";
  std::ofstream(not_executable) << "plain text";
  auto broken = quick_tunnel_launcher(not_executable.string(), 43215, *state_, 1s);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Failed to start cloudflared: Permission denied");
}

// The downloaded copy lives under the isolated home and is found by its full path when PATH has
// none. A working copy on PATH wins and is returned by bare name. A PATH copy that fails
// --version, here with exit 3, sends lookup back to the downloaded copy.
TEST_F(QuickTunnelTest, ProgramOnPathIsPreferredToTheDownloadedCopy) {
  const auto folder = cloudflared_install_dir();
  ASSERT_TRUE(folder.string().starts_with(home_.root().path().string()));
  testing::write_script(folder, "cloudflared", fake_cloudflared(folder, kPrintsAddress));
  EXPECT_EQ(locate_cloudflared(), cloudflared_file_name(folder).string());

  install_fake(kPrintsAddress);
  EXPECT_EQ(locate_cloudflared(), "cloudflared");

  // A program on PATH that does not answer --version does not count.
  testing::write_script(bin_, "cloudflared", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(locate_cloudflared(), cloudflared_file_name(folder).string());
}

// A lookup with no port is refused with kHostNotRunning before any launch. A port of 43216 appears
// in the arguments. Once a tunnel runs, its address is returned even when the lookup would now
// fail.
TEST_F(QuickTunnelTest, StartTunnelNeedsTheRemoteHost) {
  install_fake(kPrintsAddress);
  auto start = [&](const HostPortLookup& lookup) { return start_tunnel(*state_, lookup, 5s); };
  auto no_host = start([](app::AppState&) { return std::optional<std::uint16_t>(); });
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error(), kHostNotRunning);
  EXPECT_FALSE(std::filesystem::exists(bin_ / "starts"));

  auto url = start([](app::AppState&) { return std::optional<std::uint16_t>(43216); });
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(*url, kFakeUrl);
  EXPECT_EQ(read_text(bin_ / "args"), "tunnel --url http://127.0.0.1:43216\n");

  // A running tunnel is answered without asking for the host again.
  auto again = start([](app::AppState&) { return std::optional<std::uint16_t>(); });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, kFakeUrl);
  stop_tunnel(*state_);
}

}  // namespace
}  // namespace korvanel::tunnel
