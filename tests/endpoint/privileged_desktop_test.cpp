// A desktop that is not root asks for a privileged action, and the real
// service host, started as systemd starts it, carries it out: the desktop
// is a process of its own that gave up root for good, and the console
// session the broker admits senders by is logind's state in the service
// host's own mount namespace. Needs root to make both; skipped otherwise.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "endpoint/liveness.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/notify_socket.hpp"

namespace korvanel::endpoint::test::desktop_account {
namespace {

const fs::path kAccountStandin = KORVANEL_TEST_ACCOUNT_STANDIN;
constexpr uid_t kNobody = 65534;
// Neither root nor the user at the console.
constexpr uid_t kStranger = 4242;

// Names that appear in and leave a folder, as inotify tells them.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The first name ending in `suffix` deleted within the timeout.
  std::optional<std::string> deleted(std::string_view suffix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      alignas(inotify_event) char buffer[4096];
      const auto n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len ? event->name : "";
        if ((event->mask & IN_DELETE) && name.ends_with(suffix)) return name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

class DesktopAccountTest : public BundleTest {
 protected:
  DesktopAccountTest() {
    // Every account reaches the runtime folder's parent, as /var/lib.
    fs::permissions(data(), fs::perms(0755));
    for (const char* dir : {"", ".config", ".local/share", ".local/state", ".cache", "runtime"}) {
      fs::create_directories(account_home() / dir);
      ::chown((account_home() / dir).c_str(), kNobody, kNobody);
    }
    ::chown((account_home() / ".local").c_str(), kNobody, kNobody);
  }

  ~DesktopAccountTest() override {
    (void)stop_maintenance_host();
    // The host started a session helper as the console user.
    auto helper = json::parse_json(file_text(runtime() / "session-helper-status.json"));
    if (helper && helper->is_object()) stop_claimed_process(claim_from_status(*helper, "helperBinary"));
  }

  fs::path account_home() const { return data() / "account-home"; }
  fs::path queue() const { return runtime() / "privileged-broker-queue"; }
  fs::path receipts() const { return runtime() / "privileged-broker-receipts"; }
  fs::path log_file() const { return home_.home() / ".local/state/korvanel/logs/endpoint-service.log"; }

  // The desktop's environment: its own home, the machine's runtime folder.
  ProcessOptions caller(uid_t uid, const std::string& action_key, std::chrono::milliseconds wait) const {
    ProcessOptions options;
    options.argv = {kAccountStandin.string(), "call", std::to_string(uid), action_key, std::to_string(wait.count())};
    options.env = {{"HOME", account_home().string()},
                   {"XDG_CONFIG_HOME", (account_home() / ".config").string()},
                   {"XDG_DATA_HOME", (account_home() / ".local/share").string()},
                   {"XDG_STATE_HOME", (account_home() / ".local/state").string()},
                   {"XDG_CACHE_HOME", (account_home() / ".cache").string()},
                   {"XDG_RUNTIME_DIR", (account_home() / "runtime").string()},
                   {"ProgramFiles", std::nullopt}};
    options.timeout = wait + std::chrono::seconds(60);
    return options;
  }

  std::optional<Json> read_json(const fs::path& path) const {
    auto parsed = json::parse_json(file_text(path));
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }

  std::size_t count_of(const std::string& verb) const {
    const auto verbs = systemctl_.verbs();
    return static_cast<std::size_t>(std::count(verbs.begin(), verbs.end(), verb));
  }
};

TEST_F(DesktopAccountTest, ARequestOfTheConsoleUsersDesktopRunsOnceInTheServiceHostAndComesBackReceipted) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account and a console session needs root";
  // Root, so the namespace and the account must be possible: CI proves it.
  auto probe = run_process({.argv = {kAccountStandin.string(), "seat", std::to_string(kNobody), "true"}});
  ASSERT_TRUE(probe) << probe.error();
  if (!probe->success()) KORVANEL_SKIP_OR_FAIL("no private mount namespace: " + probe->stderr_text);

  NotifySocket notify(data() / "notify.sock");
  ASSERT_TRUE(notify.bound());
  ProcessOptions host_options;
  host_options.argv = {kAccountStandin.string(), "seat", std::to_string(kNobody), kKorvanel.string(),
                       "--service-host"};
  host_options.env = {{"NOTIFY_SOCKET", notify.path().string()}};
  host_options.stdout_mode = OutputMode::Discard;
  host_options.stderr_mode = OutputMode::Discard;
  auto host = start_process(host_options);
  ASSERT_TRUE(host) << host.error();
  own((*host)->pid(), kKorvanel);
  ASSERT_EQ(notify.next(std::chrono::seconds(60)), "READY=1");
  ASSERT_TRUE(wait_for([&] {
    auto s = read_json(runtime() / "service-host-status.json");
    return s && (*s)["running"] == true;
  }, std::chrono::seconds(60)));
  struct stat runtime_stat {};
  ASSERT_EQ(::stat(runtime().c_str(), &runtime_stat), 0);
  EXPECT_EQ(runtime_stat.st_mode & 07777, 01777u);

  // The install copies the sanitized program twice: a loaded machine needs time.
  auto installed = run_process(caller(kNobody, "endpoint.install_service", std::chrono::seconds(120)));
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(installed->exit_code, 0) << installed->stderr_text;
  auto answer = json::parse_json(installed->stdout_text);
  ASSERT_TRUE(answer && answer->is_object()) << installed->stdout_text;
  EXPECT_EQ((*answer)["executionPath"], "service_host_queue") << installed->stdout_text;
  EXPECT_EQ((*answer)["actionKey"], "endpoint.install_service");
  EXPECT_EQ((*answer)["result"]["ok"], true) << installed->stdout_text;
  EXPECT_EQ((*answer)["result"]["promotion"]["mode"], "executed") << installed->stdout_text;

  // Receipted by the service host itself, as root.
  ASSERT_TRUE((*answer)["receiptFile"].is_string()) << installed->stdout_text;
  const fs::path receipt_file = (*answer)["receiptFile"].get<std::string>();
  EXPECT_EQ(receipt_file.parent_path(), receipts());
  struct stat receipt_stat {};
  ASSERT_EQ(::stat(receipt_file.c_str(), &receipt_stat), 0);
  EXPECT_EQ(receipt_stat.st_uid, 0u);
  auto receipt = read_json(receipt_file);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["pid"], (*host)->pid());
  EXPECT_EQ((*receipt)["runtimeRole"], "service_host");
  EXPECT_EQ((*receipt)["currentProcessElevated"], true);

  // Once: one registration, one copy in place, no request left.
  EXPECT_EQ(count_of("enable"), 1u);
  EXPECT_TRUE(fs::exists(install_binary()));
  EXPECT_TRUE(fs::is_empty(queue()));
  EXPECT_TRUE(wait_for([&] {
    return file_text(log_file()).find("service-host processed 1 privileged broker request(s)\r\n") != std::string::npos;
  }, std::chrono::seconds(30))) << file_text(log_file());

  // The install's progress through the queue is on record. (The desktop's
  // own last phase may be missing: it cannot replace a status file root
  // wrote in the sticky runtime folder.)
  auto promotion = read_json(runtime() / "endpoint-agent-promotion-status.json");
  ASSERT_TRUE(promotion);
  const std::string phase = (*promotion)["phase"].get<std::string>();
  EXPECT_TRUE(phase == "service_host_processed_request" || phase == "service_host_response") << phase;
  EXPECT_EQ((*promotion)["state"], "executed");
  EXPECT_EQ((*promotion)["executionPath"], "service_host_queue");
  EXPECT_EQ(fs::path((*promotion)["requestPath"].get<std::string>()).parent_path(), queue());

  // An account that is not at the console is not heard: its request is
  // claimed and deleted, never run and never answered.
  systemctl_.clear_log();
  const auto receipts_before = std::distance(fs::directory_iterator(receipts()), fs::directory_iterator());
  FolderWatch watch(queue());
  ProcessOptions stranger_options = caller(kStranger, "endpoint.stop_service", std::chrono::seconds(120));
  stranger_options.stdout_mode = OutputMode::Discard;
  stranger_options.stderr_mode = OutputMode::Discard;
  auto stranger = start_process(stranger_options);
  ASSERT_TRUE(stranger) << stranger.error();
  const auto claimed = watch.deleted(".processing", std::chrono::seconds(60));
  ASSERT_TRUE(claimed) << "the broker never took the stranger's request";
  EXPECT_TRUE((*stranger)->running()) << "the request was withdrawn, not deleted by the broker";
  (*stranger)->kill();
  (*stranger)->wait();
  const std::string id = fs::path(*claimed).stem().string();
  EXPECT_FALSE(fs::exists(receipts() / (id + "-response.json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(receipts()), fs::directory_iterator()), receipts_before);
  EXPECT_EQ(count_of("stop"), 0u);

  ASSERT_EQ(::kill((*host)->pid(), SIGTERM), 0);
  EXPECT_EQ(notify.next(std::chrono::seconds(60)), "STOPPING=1");
  EXPECT_EQ((*host)->wait().exit_code, 0);
}

}  // namespace
}  // namespace korvanel::endpoint::test::desktop_account
