// Service control through the fake systemctl: the install sequence and the
// unit it writes, refusals for rights and for missing units, names and
// texts that must not reach a unit file, and the structured actions.
#include <algorithm>

#include "endpoint/bundle_fixture.hpp"
#include "endpoint/service_control.hpp"
#include "os/service_manager.hpp"

namespace korvanel::endpoint::test {
namespace {

// Unit name checked in the systemctl calls and the unit folder. Results name the service without
// the .service suffix.
constexpr const char* kUnit = "KorvanelEndpointHost.service";

// Presence test only: it ignores the order and count of verbs.
bool has_verb(const std::vector<std::string>& verbs, const std::string& verb) {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

class ServiceControlTest : public BundleTest {
 protected:
  // Where the fake systemctl keeps the unit file this suite writes.
  fs::path unit_file() const { return systemctl_.unit_dir() / kUnit; }
};

// On a fresh fixture, install first asks only for LoadState, then reloads, enables and queries the
// full property set. There is no start call, because start_after_install is absent.
TEST_F(ServiceControlTest, InstallOfAnAbsentUnitPromotesWritesEnablesAndQueries) {
  auto result = install_endpoint_service({});
  ASSERT_TRUE(result) << result.error();

  const std::vector<std::vector<std::string>> expected = {
      {"show", "--property=LoadState", "--", kUnit},
      {"daemon-reload", "--no-ask-password"},
      {"enable", "--no-ask-password", "--", kUnit},
      {"show", "--property=LoadState,ActiveState,UnitFileState,MainPID,ExecStart,Description,User", "--", kUnit},
  };
  EXPECT_EQ(systemctl_.calls(), expected);

  // Expected ExecStart value and binPath: the install path in double quotes, so a path with spaces
  // stays one word, followed by the role option.
  const std::string bin = "\"" + install_binary().string() + "\" --service-host";
  EXPECT_EQ(file_text(unit_file()),
            "[Unit]\n"
            "Description=Korvanel Endpoint Host\n"
            "X-KorvanelDescription=Provides the unattended Korvanel endpoint runtime and supervises interactive "
            "session helpers and maintenance hosts.\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=" + bin + "\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // The result repeats the unit's names and exec line. Promotion mode is executed here, unlike
  // preflight in the denied case below.
  const Json& r = *result;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["present"], true);
  EXPECT_EQ(r["name"], "KorvanelEndpointHost");
  EXPECT_EQ(r["displayName"], "Korvanel Endpoint Host");
  EXPECT_EQ(r["startMode"], "Auto");
  EXPECT_EQ(r["state"], "Stopped");
  EXPECT_EQ(r["serviceHost"], true);
  EXPECT_EQ(r["serviceHostArg"], "--service-host");
  EXPECT_EQ(r["binPath"], bin);
  EXPECT_EQ(r["promotion"]["mode"], "executed");
  // The promoted files are whole copies of the desktop bundle.
  EXPECT_EQ(file_text(install_binary()), "desktop executable v1");
  EXPECT_EQ(file_text(install_binary().parent_path() / "korvanel-session-helper"), "session helper v1");
  EXPECT_EQ(file_text(install_binary().parent_path() / "mcp-dist" / "lib" / "server.js"), "export {}");
}

// An absent or false start flag never starts the unit. With true, start is issued only when show
// reports ActiveState other than active. For example, case {true, true, false} reports active and
// expects no start verb.
TEST_F(ServiceControlTest, TheStartFlagStartsOnlyAUnitThatIsNotActive) {
  struct Case {
    std::optional<bool> start;
    bool active;
    bool expect_start_call;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {false, false, false},
      {true, false, true},
      {true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << (c.start ? (*c.start ? "true" : "false") : "absent")
                                      << " active " << c.active);
    // Gives the fake a show answer for this unit, so install sees it as loaded and enabled, active
    // or inactive as the case requires.
    systemctl_.canned_show(kUnit, std::string("LoadState=loaded\nActiveState=") +
                                      (c.active ? "active" : "inactive") + "\nUnitFileState=enabled\nMainPID=0\n");
    // Clears the log per case, so has_verb sees only this install's calls.
    systemctl_.clear_log();
    EndpointServiceInputs inputs;
    inputs.start_after_install = c.start;
    auto result = install_endpoint_service(inputs);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(has_verb(systemctl_.verbs(), "start"), c.expect_start_call);
    EXPECT_EQ((*result)["present"], true);
  }
}

// A denied enable still returns a value, not an error: ok false, errorCode requires_elevation, and
// a pointer to the privileged broker. The message joins the action name with systemctl's own text.
// context carries the binPath and a preflight promotion whose first promoted entry is the service
// host binary.
TEST_F(ServiceControlTest, ADeniedInstallAnswersTheElevationResultWithItsContext) {
  systemctl_.fail_verb("enable", "Failed to enable unit: Access denied");
  auto result = install_endpoint_service({});
  ASSERT_TRUE(result) << result.error();
  const Json& r = *result;
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errorCode"], "requires_elevation");
  EXPECT_EQ(r["requiresElevation"], true);
  EXPECT_EQ(r["action"], "install");
  EXPECT_EQ(r["actionDefinition"]["actionId"], "install");
  EXPECT_EQ(r["recommendedPath"], "privileged_service_broker");
  EXPECT_EQ(r["message"],
            "Endpoint service action 'install' requires elevation on the endpoint host. Failed to enable unit: "
            "Access denied");
  EXPECT_TRUE(r["brokerStatus"].is_object());
  EXPECT_EQ(r["context"]["binPath"], "\"" + install_binary().string() + "\" --service-host");
  EXPECT_EQ(r["context"]["promotion"]["mode"], "preflight");
  EXPECT_EQ(r["context"]["promotion"]["promoted"][0]["kind"], "serviceHostBinary");
}

// Start and stop of an absent unit fail with the not-installed message. Remove of an absent unit
// succeeds with removed false. Only refusal text turns a failure into the elevation result, which
// here has no context; any other failure returns systemctl's message as the error.
TEST_F(ServiceControlTest, MissingUnitsAreNotInstalledAndOnlyDenialAsksForRights) {
  const auto start = start_endpoint_service(std::nullopt);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "Service 'KorvanelEndpointHost' is not installed");
  const auto stop = stop_endpoint_service(std::nullopt);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "Service 'KorvanelEndpointHost' is not installed");

  systemctl_.clear_log();
  auto removed = remove_endpoint_service(std::nullopt);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (Json{{"name", "KorvanelEndpointHost"}, {"ok", true}, {"present", false}, {"removed", false}}));
  // Only the LoadState query runs; nothing is stopped, disabled or reloaded for an absent unit.
  EXPECT_EQ(systemctl_.verbs(), std::vector<std::string>{"show"});

  // A refusal for rights, in polkit's words, is the elevation result.
  systemctl_.fail_verb("start", "Failed to start KorvanelEndpointHost.service: Interactive authentication required.");
  auto denied = start_endpoint_service(std::nullopt);
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ((*denied)["errorCode"], "requires_elevation");
  EXPECT_EQ((*denied)["action"], "start");
  EXPECT_FALSE(denied->contains("context"));

  // Anything else is the failure's own text.
  systemctl_.fail_verb("stop", "Failed to connect to bus: No such file or directory");
  const auto broken = stop_endpoint_service(std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Failed to connect to bus: No such file or directory");
}

// After an install, remove runs show, stop, disable and daemon-reload in that order and deletes
// the unit file. A later query then gives the three-key absent answer.
TEST_F(ServiceControlTest, RemoveStopsDisablesDeletesAndReloads) {
  ASSERT_TRUE(install_endpoint_service({}));
  systemctl_.clear_log();
  auto removed = remove_endpoint_service(std::nullopt);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["removed"], true);
  EXPECT_EQ(systemctl_.verbs(), (std::vector<std::string>{"show", "stop", "disable", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit_file()));
  // Gone for the manager too.
  auto query = query_endpoint_service(std::nullopt);
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(*query, (Json{{"ok", true}, {"present", false}, {"name", "KorvanelEndpointHost"}}));
}

// Each name is empty or holds a character outside the unit-name set. All five operations must
// refuse before any systemctl call, unit file or binary copy, with an error mentioning the service
// name.
TEST_F(ServiceControlTest, NamesOutsideUnitNameCharactersNeverReachTheManager) {
  for (const std::string name : {"a'b", "a$b", "a%b", "a b", "a\nb", "a/b", "a`b", ""}) {
    SCOPED_TRACE(name);
    systemctl_.clear_log();
    EndpointServiceInputs inputs;
    inputs.service_name = name;
    const Result<Json> results[] = {install_endpoint_service(inputs), start_endpoint_service(name),
                                    stop_endpoint_service(name), remove_endpoint_service(name),
                                    query_endpoint_service(name)};
    for (const auto& r : results) {
      // The streamed message is built only when r unexpectedly holds a value, so *r is read only
      // when one exists.
      ASSERT_FALSE(r) << json::dump_compact(*r);
      EXPECT_NE(r.error().find("The service name"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(systemctl_.calls().empty());
    EXPECT_TRUE(fs::is_empty(systemctl_.unit_dir()));
    EXPECT_FALSE(fs::exists(install_binary()));
  }
}

// Descriptions with a newline, a tab or a trailing backslash are refused, not escaped, and no
// binary is copied for them. Executable paths with a quote or backslash, or relative paths, are
// refused too. Neither kind reaches systemctl.
TEST_F(ServiceControlTest, TextsAreRefusedOrEscapedSoTheUnitReadsBackAsGiven) {
  for (const std::string text : {"two\nlines", "tab\there", "ends with \\"}) {
    SCOPED_TRACE(text);
    EndpointServiceInputs inputs;
    inputs.description = text;
    const auto r = install_endpoint_service(inputs);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("The service description"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(install_binary()));
  }

  // systemd takes no quote or backslash in an executable's path, nor a
  // relative one.
  for (const std::string path : {"/opt/it's/agent", "/opt/\"q\"/agent", "/opt/b\\s/agent", "relative/agent"}) {
    SCOPED_TRACE(path);
    EndpointServiceInputs inputs;
    inputs.executable_path = path;
    const auto r = install_endpoint_service(inputs);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("The service binary path"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(systemctl_.calls().empty());

  // The accepted case: % in Description is written as %%, the specifier escape, while $ stays as
  // is. Quotes and backslashes in X-KorvanelDescription are written unchanged.
  EndpointServiceInputs inputs;
  inputs.display_name = "100% $HOME";
  inputs.description = "it's \"quoted\" and \\ back";
  inputs.executable_path = (data() / "odd dir $x %n" / "agent").string();
  auto result = install_endpoint_service(inputs);
  ASSERT_TRUE(result) << result.error();
  const std::string text = file_text(unit_file());
  EXPECT_NE(text.find("\nDescription=100%% $HOME\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-KorvanelDescription=it's \"quoted\" and \\ back\n"), std::string::npos) << text;
  // Specifiers are escaped in the path; variables are not expanded there.
  const std::string exec = "\nExecStart=\"" + data().string() + "/odd dir $x %%n/agent\" --service-host\n";
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  EXPECT_EQ(os::exec_start_line("/a", {"x y", "$HOME", "50%", "\"q\"\\"}),
            "\"/a\" \"x y\" \"$$HOME\" \"50%%\" \"\\\"q\\\"\\\\\"");
  // The binary is copied to the path exactly as given.
  EXPECT_EQ(file_text(*inputs.executable_path), "desktop executable v1");
}

// install_service starts the unit only when start is true. repair_install starts it unless start
// is false, so repair with no flag yields the install verbs plus start and show. Stop and start
// run their verb and then show. Remove matches remove_endpoint_service.
TEST_F(ServiceControlTest, BrokerActionsChooseTheirOperation) {
  struct Case {
    std::string key;
    std::optional<bool> start;
    std::vector<std::string> verbs;
  };
  const std::vector<std::string> install_verbs = {"show", "daemon-reload", "enable", "show"};
  const std::vector<std::string> install_and_start = {"show", "daemon-reload", "enable", "show", "start", "show"};
  const Case cases[] = {
      {"endpoint.install_service", std::nullopt, install_verbs},
      {"endpoint.install_service", true, install_and_start},
      {"endpoint.repair_install", std::nullopt, install_and_start},
      {"endpoint.repair_install", false, install_verbs},
      {"endpoint.stop_service", std::nullopt, {"stop", "show"}},
      {"endpoint.start_service", std::nullopt, {"start", "show"}},
      {"endpoint.remove_service", std::nullopt, {"show", "stop", "disable", "daemon-reload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // forget_units clears the fake's units so each case begins with none. The stop, start and
    // remove cases therefore install first.
    systemctl_.forget_units();
    // Stop, start and remove act on an installed unit.
    if (c.key == "endpoint.stop_service" || c.key == "endpoint.start_service" || c.key == "endpoint.remove_service") {
      ASSERT_TRUE(install_endpoint_service({}));
    }
    systemctl_.clear_log();
    EndpointServiceInputs inputs;
    inputs.start_after_install = c.start;
    auto result = execute_broker_service_action(c.key, inputs);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(systemctl_.verbs(), c.verbs);
  }

  // An unknown key fails before any systemctl call. The receipts folder must be absent or empty,
  // so the refusal leaves no broker receipt.
  systemctl_.clear_log();
  const auto unknown = execute_broker_service_action("endpoint.install", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unsupported privileged service action for broker execution: endpoint.install");
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_FALSE(fs::exists(runtime() / "privileged-broker-receipts") &&
               !fs::is_empty(runtime() / "privileged-broker-receipts"));
}

// Property mapping: ActiveState activating becomes Start Pending, UnitFileState masked becomes
// Disabled, User becomes startName and MainPID becomes processId. The argv[] part of ExecStart
// becomes pathName, and an empty Description gives a null displayName. serviceHost is true
// although the option is written --Service-Host.
TEST_F(ServiceControlTest, TheQueryMapsTheManagersProperties) {
  systemctl_.canned_show(kUnit,
                         "LoadState=loaded\nActiveState=activating\nUnitFileState=masked\nMainPID=4242\n"
                         "Description=\nUser=svc\n"
                         "ExecStart={ path=/opt/k/agent ; argv[]=/opt/k/agent --Service-Host ; ignore_errors=no ; "
                         "start_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n");
  auto q = query_endpoint_service(std::nullopt);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(*q, (Json{{"ok", true},
                      {"present", true},
                      {"name", "KorvanelEndpointHost"},
                      {"displayName", nullptr},
                      {"state", "Start Pending"},
                      {"status", "OK"},
                      {"startMode", "Disabled"},
                      {"startName", "svc"},
                      {"processId", 4242},
                      {"pathName", "/opt/k/agent --Service-Host"},
                      {"serviceHost", true}}));

  struct Case {
    const char* active;
    const char* file_state;
    const char* state;
    const char* mode;
  };
  // Further mappings: active, deactivating and failed become Running, Stop Pending and Stopped;
  // enabled becomes Auto, while disabled and static become Manual. MainPID 0 and no ExecStart give
  // null processId and pathName and a false serviceHost.
  for (const auto& c : {Case{"active", "enabled", "Running", "Auto"}, Case{"deactivating", "disabled", "Stop Pending", "Manual"},
                        Case{"failed", "static", "Stopped", "Manual"}}) {
    SCOPED_TRACE(c.active);
    systemctl_.canned_show(kUnit, std::string("LoadState=loaded\nActiveState=") + c.active +
                                      "\nUnitFileState=" + c.file_state + "\nMainPID=0\n");
    auto r = query_endpoint_service(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["state"], c.state);
    EXPECT_EQ((*r)["startMode"], c.mode);
    EXPECT_EQ((*r)["processId"], nullptr);
    EXPECT_EQ((*r)["pathName"], nullptr);
    EXPECT_EQ((*r)["serviceHost"], false);
  }

  // The combined status reports serviceHostRuntime as not present in this fixture.
  auto status = get_endpoint_service_status(std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["serviceHostRuntime"]["present"], false);
}

// When systemctl cannot be launched, its launch error is the failure, with the same text for query
// and start.
TEST_F(EndpointTest, WithoutSystemctlItsLaunchErrorIsTheFailure) {
  NoSystemctl none(data());
  const auto q = query_endpoint_service(std::nullopt);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().find("systemctl"), std::string::npos) << q.error();
  const auto start = start_endpoint_service(std::nullopt);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), q.error());
}

// Matching ignores letter case and covers several phrasings: an all-capital Spanish phrase,
// systemd's and polkit's refusals, a file permission error and a service-controller text.
// Not-found units, bus failures and empty text are not refusals.
TEST(AccessDenied, RecognisesRefusalsInAnyLetterCase) {
  for (const char* text : {"ACCESO DENEGADO", "Failed to start x.service: Access denied",
                           "Interactive authentication required.", "Failed to write /etc/x: Permission denied",
                           "[SC] OpenService FAILED 5: Access is denied."}) {
    EXPECT_TRUE(is_access_denied_error(text)) << text;
  }
  for (const char* text : {"Unit x.service not found.", "Failed to connect to bus: No such file or directory", ""}) {
    EXPECT_FALSE(is_access_denied_error(text)) << text;
  }
}

}  // namespace
}  // namespace korvanel::endpoint::test
