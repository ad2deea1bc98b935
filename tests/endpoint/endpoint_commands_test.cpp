// The endpoint host commands through the desktop dispatcher and the remote
// dispatcher, against the fake systemctl and a desktop bundle stand-in.
#include <algorithm>
#include <cstdlib>

#include "commands/recording_reply.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "proxy/dispatch.hpp"

namespace korvanel::endpoint::test {
namespace {

using commands::testing::DispatcherHarness;
using commands::testing::show;

// Combines the bundle fixture with a dispatcher harness, so commands run against the fake
// systemctl and the staged bundle.
class EndpointCommandsTest : public BundleTest {
 protected:
  // Records the failure but returns an empty Json, so the test goes on and later checks report
  // which fields were missing.
  Json call_ok(std::string_view name, Json args = Json::object()) {
    auto answer = harness_.call(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name << ": " << show(answer);
    return answer ? *answer : Json();
  }
  // The remote dispatcher takes its fields at the top level, not under "args", and shares the
  // harness's state and runtime.
  Result<Json> remote(const std::string& name, const Json& args) {
    const app::AppHandle app{harness_.state_ptr(), nullptr, &harness_.runtime(), {}};
    return proxy::dispatch_proxy_command(name, args, app);
  }
  // The harness has its own home; the entries go where it points.
  static fs::path autostart() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart"; }

  DispatcherHarness harness_;
};

TEST_F(EndpointCommandsTest, ServiceRowsForwardTheirRecord) {
  // Desktop rows take their fields under "args". displayName reaches the unit file's Description
  // line.
  const Json installed = call_ok("install_endpoint_service_cmd", {{"args", {{"displayName", "Korvanel Test Host"}}}});
  EXPECT_EQ(installed["present"], true) << installed.dump();
  EXPECT_EQ(installed["displayName"], "Korvanel Test Host");
  EXPECT_NE(file_text(systemctl_.unit_dir() / "KorvanelEndpointHost.service").find("Description=Korvanel Test Host"),
            std::string::npos);

  // "args" may be null, an empty object or left out altogether.
  const Json status = call_ok("get_endpoint_service_status_cmd", {{"args", nullptr}});
  EXPECT_EQ(status["name"], "KorvanelEndpointHost");
  EXPECT_TRUE(status["serviceHostRuntime"].is_object());
  EXPECT_EQ(call_ok("get_service_host_runtime_status_cmd", {{"args", {{"serviceName", "ignored"}}}})["mode"],
            "service_host");

  EXPECT_EQ(call_ok("start_endpoint_service_cmd")["name"], "KorvanelEndpointHost");
  EXPECT_EQ(call_ok("stop_endpoint_service_cmd", {{"args", Json::object()}})["name"], "KorvanelEndpointHost");
  systemctl_.clear_log();
  const Json removed = call_ok("remove_endpoint_service_cmd", {{"args", {{"serviceName", "KorvanelEndpointHost"}}}});
  EXPECT_EQ(removed["removed"], true) << removed.dump();

  // A name systemd would not take is refused by the callee, as it words it.
  auto bad = harness_.call("start_endpoint_service_cmd", {{"args", {{"serviceName", "a b;c"}}}});
  EXPECT_FALSE(bad.has_value());
  // A number where serviceName should be a string is refused, and the message names the field.
  auto wrong_type = harness_.call("get_endpoint_service_status_cmd", {{"args", {{"serviceName", 5}}}});
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_NE(wrong_type.error().find("serviceName"), std::string::npos) << wrong_type.error();
}

// Before any autostart entry exists, the recommendation is to bootstrap interactive autostart.
TEST_F(EndpointCommandsTest, StatusAndAutostartRows) {
  const Json s = call_ok("get_endpoint_runtime_status_cmd");
  EXPECT_EQ(s["endpointAgent"]["installStatus"], "desktop_bundle_only");
  EXPECT_EQ(s["endpointAgent"]["nextStep"], "install_service_host");
  EXPECT_EQ(s["recommendation"]["nextStep"], "bootstrap_interactive_autostart");

  const Json configured =
      call_ok("configure_interactive_autostart_cmd", {{"args", {{"taskName", "Row"}, {"backgroundHost", true}}}});
  EXPECT_EQ(configured["method"], "startup_shortcut");
  EXPECT_EQ(configured["recommendation"]["nextStep"], "startup_shortcut_present");
  EXPECT_EQ(configured["launch"]["targetMode"], "background_host");
  EXPECT_TRUE(fs::exists(autostart() / "Row.desktop"));

  const Json removed = call_ok("remove_interactive_autostart_cmd", {{"args", {{"taskName", "Row"}}}});
  EXPECT_EQ(removed["removed"], true);
  EXPECT_FALSE(fs::exists(autostart() / "Row.desktop"));
  // Removing again, with no arguments, still reports removed true.
  EXPECT_EQ(call_ok("remove_interactive_autostart_cmd")["removed"], true);

  // backgroundHost must be a boolean; the string "yes" is refused.
  auto wrong = harness_.call("configure_interactive_autostart_cmd", {{"args", {{"backgroundHost", "yes"}}}});
  EXPECT_FALSE(wrong.has_value());
}

TEST_F(EndpointCommandsTest, RemoteRowsReadTopLevelFields) {
  auto status = remote("get_endpoint_runtime_status_cmd", Json::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["endpointAgent"]["installStatus"], "desktop_bundle_only");

  auto service = remote("get_endpoint_service_status_cmd", {{"serviceName", "KorvanelEndpointHost"}});
  ASSERT_TRUE(service) << service.error();
  // No unit is installed in this test, so the remote status reports the service and its runtime as
  // absent.
  EXPECT_EQ((*service)["present"], false);
  auto runtime = remote("get_service_host_runtime_status_cmd", Json::object());
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ((*runtime)["present"], false);

  auto configured = remote("configure_interactive_autostart_cmd", {{"taskName", "Remote"}, {"description", "d"}});
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_NE(file_text(autostart() / "Remote.desktop").find("\nComment=d\n"), std::string::npos);
  auto removed = remote("remove_interactive_autostart_cmd", {{"taskName", "Remote"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(autostart() / "Remote.desktop"));

  // Remote service changes pass the privileged actions' authorization: in
  // a root process they would otherwise skip it. Without a step-up token
  // every one of them is refused at a gate.
  for (const char* name : {"install_endpoint_service_cmd", "start_endpoint_service_cmd", "stop_endpoint_service_cmd",
                           "remove_endpoint_service_cmd"}) {
    // A refusal is not a dispatch error: the call succeeds and carries ok false inside its result.
    auto refused = remote(name, Json::object());
    ASSERT_TRUE(refused) << name << ": " << refused.error();
    EXPECT_EQ((*refused)["result"]["ok"], false) << name;
  }
  // None of the mutating verbs reached the fake systemctl, so no refused call got past its gate.
  const auto verbs = systemctl_.verbs();
  for (const char* verb : {"enable", "start", "stop", "disable"}) {
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), verb), 0) << verb;
  }
}

}  // namespace
}  // namespace korvanel::endpoint::test
