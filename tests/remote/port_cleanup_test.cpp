// Clearing stale listeners on the host's ports: a copy of our own program
// is killed (over IPv4 and IPv6), another program's server is left alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "net/local_listener.hpp"
#include "remote/loopback_client.hpp"
#include "remote/port_cleanup.hpp"
#include "remote/remote_fixture.hpp"

namespace {

constexpr const char* kListenVariable = "KORVANEL_TEST_LISTEN";

// Started as a child with KORVANEL_TEST_LISTEN=<address>:<port>, this test
// program only listens there until it is killed: a stale copy of us.
const bool kListenerMode = [] {
  const char* spec = std::getenv(kListenVariable);
  if (spec == nullptr) return false;
  const std::string text(spec);
  const auto colon = text.rfind(':');
  auto listener = korvanel::net::bind_local_listener(text.substr(0, colon),
                                                     static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  if (!listener) std::_Exit(3);
  for (;;) pause();
}();

pid_t start_child(const std::vector<std::string>& argv, const std::string& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!env.empty()) setenv(kListenVariable, env.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool listening(const std::string& address, std::uint16_t port) {
  // A port that cannot be bound is held by someone.
  return !korvanel::net::bind_local_listener(address, port).has_value();
}

bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(PortCleanupTest, OnlyCopiesOfOurOwnProgramAreKilled) {
  ASSERT_FALSE(kListenerMode);
  const std::uint16_t first = korvanel::testing::free_port_range();
  ASSERT_NE(first, 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto python = korvanel::find_program("python3");
  if (!python) KORVANEL_SKIP_OR_FAIL("python3 is needed for a listener of another program");

  const pid_t own_v4 = start_child({self}, "127.0.0.1:" + std::to_string(first));
  const pid_t own_v6 = start_child({self}, "::1:" + std::to_string(first + 1));
  const std::string other_port = std::to_string(first + 2);
  const pid_t other = start_child(
      {python->string(), "-c",
       "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," + other_port + "))\ns.listen()\ntime.sleep(60)"},
      "");
  ASSERT_TRUE(wait_until([&] {
    return listening("127.0.0.1", first) && listening("::1", first + 1) && listening("127.0.0.1", first + 2);
  }));
  // A listener of this very process is never killed either.
  auto mine = korvanel::net::bind_local_listener("127.0.0.1", static_cast<std::uint16_t>(first + 3));
  ASSERT_TRUE(mine.has_value());

  korvanel::remote::PortCleanupOptions options;
  options.release_pause = std::chrono::milliseconds(0);
  EXPECT_EQ(korvanel::remote::free_remote_ports(first, options), 2u);

  for (const pid_t pid : {own_v4, own_v6}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(kill(other, 0), 0);
  EXPECT_TRUE(listening("127.0.0.1", first + 2));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
