// Which names the remote dispatcher knows, which it refuses, and how it
// compares with the desktop table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "proxy/command_names.hpp"
#include "proxy/proxy_fixture.hpp"

namespace korvanel::proxy::testing {
namespace {

std::set<std::string> desktop_names() {
  std::set<std::string> out;
  for (const auto& entry : commands::desktop_command_table()->entries()) out.insert(std::string(entry.info.name));
  return out;
}

TEST(ProxyTable, KnowsTheRemoteNamesInTableOrder) {
  const auto names = proxy_command_names();
  ASSERT_EQ(names.size(), kRemoteNames.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kRemoteNames[i]) << "row " << i + 1;
}

TEST(ProxyTable, ServesRefusesOrAddsEachDesktopNameAsItsGroupSays) {
  const auto desktop = desktop_names();
  std::size_t from_desktop = 0;
  for (const auto name : kRemoteNames) {
    const bool remote_only = std::find(kRemoteOnly.begin(), kRemoteOnly.end(), name) != kRemoteOnly.end();
    EXPECT_EQ(desktop.contains(std::string(name)), !remote_only) << name;
    from_desktop += !remote_only;
  }
  EXPECT_EQ(from_desktop, 94u);
}

// Called without arguments, every row answers for itself: a value, its
// own missing-argument error, or the honest answer of a subsystem that is
// not built yet. Only the five refused rows say they are not available here.
using ProxyTableCalls = ProxyTest;

TEST_F(ProxyTableCalls, EveryNameAnswersForItselfWithNullArguments) {
  std::size_t refused = 0;
  for (const auto name : kRemoteNames) {
    const auto answer = call(std::string(name), nullptr);
    const bool is_refused = std::find(kRefused.begin(), kRefused.end(), name) != kRefused.end();
    if (is_refused) {
      ++refused;
      EXPECT_EQ(show(answer), "error Not available in remote mode") << name;
      continue;
    }
    if (answer) continue;
    EXPECT_FALSE(answer.error().starts_with("Unknown command")) << name << ": " << answer.error();
    EXPECT_NE(answer.error(), "Not available in remote mode") << name;
    EXPECT_FALSE(answer.error().starts_with("Command ")) << name << " threw: " << answer.error();
  }
  EXPECT_EQ(refused, 5u);
}

TEST_F(ProxyTableCalls, DesktopNamesOutsideTheRemoteSetAreUnknownCommands) {
  const std::set<std::string_view> remote(kRemoteNames.begin(), kRemoteNames.end());
  std::size_t unknown = 0;
  for (const auto& name : desktop_names()) {
    if (remote.contains(name)) continue;
    ++unknown;
    EXPECT_EQ(show(call(name)), "error Unknown command: " + name);
  }
  EXPECT_EQ(unknown, 73u);
}

TEST_F(ProxyTableCalls, NamesMatchExactly) {
  for (const std::string name : {"get_clipboard_text", "Get_config", "get_config ", " get_config", "get_conf", ""}) {
    EXPECT_EQ(show(call(name)), "error Unknown command: " + name) << '"' << name << '"';
  }
}

TEST_F(ProxyTableCalls, RefusedRowsDoNothingEvenWithoutATunnelOrHost) {
  for (const auto name : kRefused) {
    EXPECT_EQ(show(call(std::string(name), {{"port", 3210}})), "error Not available in remote mode") << name;
  }
  EXPECT_EQ(state_->tunnel.get(), nullptr);
  EXPECT_EQ(state_->remote_host.get(), nullptr);
}

// The rows of subsystems this build has not got answer as the desktop does
// for them, after their required arguments.
TEST_F(ProxyTableCalls, UnbuiltSubsystemsAnswerNotAvailableAfterTheirArguments) {
  struct Case {
    const char* name;
    json::Json args;
    std::string want;
  };
  const Case cases[] = {
      {"execute_privileged_endpoint_action_cmd", json::Json::object(), "error Missing arg: actionKey"},
      {"execute_privileged_endpoint_action_cmd", {{"args", {{"actionKey", "endpoint.install_service"}}}},
       "error Missing arg: actionKey"},
      {"get_cloud_devices_ticket", json::Json::object(), "error Missing arg: instanceId"},
      {"get_session_helper_status_cmd", json::Json::object(), "error Not available yet: get_session_helper_status_cmd"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(call(c.name, c.args)), c.want) << c.name << " " << c.args.dump();
}

// The privileged rows answer a refusal of the authorization gates: without
// a step-up token nothing runs.
TEST_F(ProxyTableCalls, PrivilegedRowsAnswerTheirGates) {
  for (const auto& [name, args] : {std::pair<std::string, json::Json>{"execute_privileged_endpoint_action_cmd",
                                                                      {{"actionKey", "endpoint.install_service"}}},
                                   {"install_endpoint_service_cmd", {{"args", {{"serviceName", "X"}}}}},
                                   {"stop_endpoint_service_cmd", json::Json::object()}}) {
    const auto answer = call(name, args);
    ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error();
    EXPECT_EQ((*answer)["result"]["ok"], false) << name;
    const std::string code = (*answer)["result"].value("errorCode", "");
    EXPECT_TRUE(code == "approval_required" || code == "step_up_required" || code == "action_not_supported")
        << name << ": " << code;
  }
}

// The cloud rows answer from this machine's identity: an unlinked one has no
// token to hand out, and signing out keeps the instance id.
TEST_F(ProxyTableCalls, CloudRowsAnswerFromTheLocalIdentity) {
  ASSERT_TRUE(config::update_config([](config::Config& c) {
    c.cloud_enabled = true;
    c.cloud_instance_id = "inst-1";
    c.cloud_user_email = "ada@example.test";
  }));
  EXPECT_EQ(show(call("get_cloud_status")),
            R"(ok {"email":"ada@example.test","enabled":true,"hasToken":false,"instanceId":"inst-1"})");
  EXPECT_EQ(show(call("get_cloud_devices_ticket", {{"instanceId", "inst-1"}})),
            "error Instance private key not found in keyring");
  EXPECT_EQ(show(call("cloud_sign_out")), "ok true");
  EXPECT_EQ(show(call("get_cloud_status")),
            R"(ok {"email":null,"enabled":false,"hasToken":false,"instanceId":"inst-1"})");
}

}  // namespace
}  // namespace korvanel::proxy::testing
