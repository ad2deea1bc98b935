// The remote host's desktop commands through the real table: the password,
// start, status and stop, the quick tunnel pointed at the running host and
// taken down with it, and kicking a browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_state.hpp"
#include "commands/recording_reply.hpp"
#include "remote/clients.hpp"

namespace korvanel::commands {
namespace {

using testing::DispatcherHarness;
using testing::show;

// The fake tunnel program prints this address in its log line to stderr, and start_tunnel must
// pick it out of that line and return it.
constexpr std::string_view kFakeTunnelUrl = "https://calm-lake-77.trycloudflare.com";

class RemoteCommandsTest : public ::testing::Test {
 protected:
  // SetUp puts a shell script under the tunnel program's name first on PATH. It answers the
  // --version probe, writes its arguments to a file named args beside itself, prints the address
  // to stderr, then sleeps so the tunnel stays up until it is stopped.
  void SetUp() override {
    const auto bin = harness_.config_folder() / "fake-bin";
    std::filesystem::create_directories(bin);
    korvanel::testing::write_script(bin, "cloudflared",
                                    "#!/bin/sh\n"
                                    "if [ \"$1\" = --version ]; then echo 'cloudflared version 2025.2.1'; exit 0; fi\n"
                                    "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                    "echo \"INF |  " + std::string(kFakeTunnelUrl) + "  |\" >&2\n"
                                    "exec sleep 600\n");
    // PATH holds only the fake folder and the system bin folders, so the script is the only tunnel
    // program that can be found.
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    // Stopping the host also stops the tunnel, so no sleeping script outlives the test. Stopping
    // when nothing runs still succeeds.
    auto stopped = harness_.call("stop_remote_host");
    EXPECT_TRUE(stopped.has_value()) << show(stopped);
  }

  json::Json call_ok(std::string_view name, json::Json args = json::Json::object()) {
    auto answer = harness_.call(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name << ": " << show(answer);
    return answer ? *answer : json::Json();
  }

  DispatcherHarness harness_;
  korvanel::testing::ScopedEnv env_;
};

TEST_F(RemoteCommandsTest, PasswordRulesAndAuthInfo) {
  // An empty password is refused, while a single space is accepted.
  EXPECT_EQ(show(harness_.call("set_remote_password", {{"password", ""}})), "error Password cannot be empty");
  EXPECT_EQ(call_ok("get_remote_auth_info")["hasPassword"], false);
  // A blank of spaces is a password like any other.
  EXPECT_EQ(call_ok("set_remote_password", {{"password", " "}}), true);
  EXPECT_EQ(call_ok("get_remote_auth_info")["hasPassword"], true);
  EXPECT_EQ(call_ok("clear_remote_password"), true);
  EXPECT_EQ(call_ok("get_remote_auth_info")["hasPassword"], false);
}

TEST_F(RemoteCommandsTest, HostStartsReportsAndStopsWithItsTunnel) {
  // Without a host the tunnel has nothing to point at.
  const auto early = harness_.call("start_tunnel");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "Start Remote Access first");

  // The host cannot start until a password has been set.
  EXPECT_FALSE(harness_.call("start_remote_host").has_value()) << "no password set yet";
  call_ok("set_remote_password", {{"password", "hunter22"}});
  const auto started = call_ok("start_remote_host");
  ASSERT_EQ(started["running"], true) << started.dump();
  // The port the host reports is used below to check where the tunnel points.
  const auto port = started["port"].get<int>();
  EXPECT_EQ(call_ok("get_remote_host_status"), started);

  EXPECT_EQ(call_ok("start_tunnel"), kFakeTunnelUrl);
  const auto tunnel = call_ok("get_tunnel_status");
  EXPECT_EQ(tunnel["running"], true);
  std::ifstream recorded(harness_.config_folder() / "fake-bin" / "args");
  std::string args;
  std::getline(recorded, args);
  // The script recorded its arguments, which must name the host's loopback port.
  EXPECT_EQ(args, "tunnel --url http://127.0.0.1:" + std::to_string(port)) << "the tunnel points at the host";

  const auto stopped = call_ok("stop_remote_host");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(call_ok("get_tunnel_status")["running"], false) << "the tunnel must stop with the host";
  // Stopping again is not an error.
  EXPECT_EQ(call_ok("stop_remote_host")["running"], false);
}

TEST_F(RemoteCommandsTest, KickFiresOnceAndLeavesTheEntryToTheConnection) {
  EXPECT_EQ(show(harness_.call("kick_client", {{"clientId", "nobody"}})), "error Client not found");
  int fired = 0;
  auto client = std::make_shared<remote::ConnectedRemoteClient>();
  client->device_name = "Phone";
  // kick only counts how often it is called.
  client->kick = [&fired] { ++fired; };
  harness_.state().remote_clients.with([&](auto& clients) { clients["c1"] = client; });
  EXPECT_EQ(call_ok("kick_client", {{"clientId", "c1"}}), true);
  // Kicking leaves the entry in remote_clients, so the second kick still finds the client, yet
  // kick must not fire again.
  EXPECT_EQ(call_ok("kick_client", {{"clientId", "c1"}}), true) << "the connection is still closing";
  EXPECT_EQ(fired, 1);
  // Once the entry is erased, the client is unknown and kick_client fails.
  harness_.state().remote_clients.with([](auto& clients) { clients.erase("c1"); });
  EXPECT_EQ(show(harness_.call("kick_client", {{"clientId", "c1"}})), "error Client not found");
}

}  // namespace
}  // namespace korvanel::commands
