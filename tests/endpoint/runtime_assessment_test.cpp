// The assessment driven by facts alone: every install status, health
// status, decision, recommendation and action row, and the registration
// facts derived from the service and the service host.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "endpoint/runtime_assessment.hpp"

namespace korvanel::endpoint {
namespace {

using json::Json;

constexpr const char* kTarget = "/opt/korvanel/agent";

// Baseline facts for a healthy desktop bundle that runs interactively from its own folder, with a
// desktop session present. No service, service host, session helper or staging is set, so those
// keep their defaults. Every DecisionRows case starts from this.
RuntimeFacts fresh_desktop() {
  RuntimeFacts f;
  f.health_status = "healthy";
  f.install_health = {{"status", "healthy"}};
  // currentExePath is reported as executablePath. When there is no staging status, it is also the
  // install plan's sourceExecutable. The maintenance host source is built beside it in the same
  // folder, as korvanel-maintenance-host.
  f.execution = {{"currentExePath", "/home/u/korvanel/korvanel"}, {"mode", "interactive_app"}};
  f.desktop_bundle_root = "/home/u/korvanel";
  f.target_install_root = "/opt/korvanel";
  // Without a session, a running host whose helper is not ready is blocked by
  // interactive_session_required instead, as the DecisionRows cases show.
  f.interactive_session_present = true;
  return f;
}

// A service registered with the target binary and its host running.
RuntimeFacts running_service(bool helper_ready) {
  RuntimeFacts f = fresh_desktop();
  f.service_registered = true;
  f.service_status = {{"present", true}, {"pathName", "\"/opt/korvanel/agent\" --service-host"}};
  // The chained assignment sets running to the same value as present, so the host counts as both
  // installed and running.
  f.service_host_present = f.service_host_running = true;
  f.service_host_runtime = {{"running", true}, {"executablePath", kTarget}};
  // One flag drives both running and ready. True gives canonical_agent_ready, and false gives
  // service_host_running.
  f.session_helper_running = f.session_helper_ready = helper_ready;
  f.target_service_host_present = f.target_session_helper_present = true;
  f.staging_ready = true;
  // Call this after service_status and service_host_runtime are final. It derives
  // observed_registration, registration_matches_target and runtime_matches_target from them. Every
  // test that edits those inputs later calls it again.
  derive_registration_facts(f);
  return f;
}

// Turns a JSON array of strings into a vector, so that EXPECT_EQ compares against
// std::vector<std::string> literals and prints each element on a mismatch.
std::vector<std::string> texts(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

TEST(RuntimeAssessment, FreshDesktopInstallAsksForTheServiceHost) {
  const Json s = assess_endpoint_runtime(fresh_desktop());
  const Json& a = s["endpointAgent"];
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["schemaVersion"], 1);
  EXPECT_EQ(s["executablePath"], "/home/u/korvanel/korvanel");
  EXPECT_EQ(s["executionMode"], "interactive_app");
  // With only the bundle present, the install status is desktop_bundle_only. Health reads
  // not_installed even though the bundle itself is healthy.
  EXPECT_EQ(a["installStatus"], "desktop_bundle_only");
  EXPECT_EQ(a["health"]["status"], "not_installed");
  EXPECT_EQ(a["nextStep"], "install_service_host");
  // The same blocker appears three times: in blockedBy, in actionBlockers keyed by the install
  // action, and in installPlan.blockedBy.
  EXPECT_EQ(a["blockedBy"], Json::array({"privileged_execution_required"}));
  EXPECT_EQ(texts(a["notes"]), std::vector<std::string>{"This runtime is still only the Desktop bundle. Install the "
                                                        "service host to move toward the canonical endpoint agent."});
  EXPECT_EQ(a["recommendedAction"], "install");
  // Order matters in this comparison: repair is listed before install.
  EXPECT_EQ(a["supportedActions"], Json::array({"repair", "install"}));
  EXPECT_EQ(a["actionBlockers"], (Json{{"install", {"privileged_execution_required"}}}));
  // The top-level recommendation concerns launch bootstrap and is separate from the endpoint
  // agent's nextStep. With no launch facts read, it asks for interactive autostart.
  EXPECT_EQ(s["recommendation"]["nextStep"], "bootstrap_interactive_autostart");
  EXPECT_EQ(texts(s["recommendation"]["notes"]),
            std::vector<std::string>{"No unattended launch bootstrap is configured yet."});
  // The missing keys follow the order of the required list. maintenanceHostBinary never appears,
  // because it is never missing.
  EXPECT_EQ(texts(a["health"]["missingRequired"]),
            (std::vector<std::string>{"stagingBundle", "serviceHostBinary", "sessionHelperBinary",
                                      "serviceRegistration"}));
  EXPECT_EQ(a["installPlan"]["blockedBy"], Json::array({"privileged_execution_required"}));
  EXPECT_EQ(a["installPlan"]["sourceExecutable"], "/home/u/korvanel/korvanel");
  EXPECT_EQ(a["installPlan"]["sourceMaintenanceHost"], "/home/u/korvanel/korvanel-maintenance-host");
  EXPECT_EQ(a["artifacts"]["targetServiceHostBinary"], kTarget);
  // This is null because no staging status was supplied.
  EXPECT_EQ(a["artifacts"]["stagedServiceHostBinary"], nullptr);
  EXPECT_EQ(s["launch"]["managedMode"], "interactive_only");
  // This is null because registry_run_current_user is still false. The launch rows below show when
  // a name is filled in.
  EXPECT_EQ(s["launch"]["registryRunValueName"], nullptr);
}

TEST(RuntimeAssessment, ListsEveryRequirementInOrderWithoutALoader) {
  RuntimeFacts f = running_service(true);
  // The staging bundleRoot becomes required[0].path. Its serviceHostBinary replaces the bundle
  // executable as the install plan's sourceExecutable.
  f.staging_status = {{"bundleRoot", "/var/lib/korvanel/runtime/endpoint-agent-bundle"},
                      {"serviceHostBinary", "/var/lib/korvanel/runtime/endpoint-agent-bundle/agent"}};
  const Json s = assess_endpoint_runtime(f);
  const Json& required = s["endpointAgent"]["health"]["required"];
  std::vector<std::string> keys;
  // All nine requirement keys are expected, in a fixed order.
  for (const auto& r : required) keys.push_back(r["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"stagingBundle", "serviceHostBinary", "sessionHelperBinary",
                                            "maintenanceHostBinary", "serviceRegistration", "serviceTarget",
                                            "serviceHostRuntime", "serviceHostTarget", "sessionHelperReady"}));
  EXPECT_EQ(required[0]["path"], "/var/lib/korvanel/runtime/endpoint-agent-bundle");
  // The serviceTarget row. path is the expected registration: the quoted target binary followed by
  // --service-host. observedPath is what the service reported. They are equal here, so present is
  // true.
  EXPECT_EQ(required[5], (Json{{"key", "serviceTarget"},
                               {"path", "\"/opt/korvanel/agent\" --service-host"},
                               {"observedPath", "\"/opt/korvanel/agent\" --service-host"},
                               {"present", true}}));
  // The serviceRegistration row carries no path field at all.
  EXPECT_FALSE(required[4].contains("path"));
  // The maintenance host binary is required but never missing.
  EXPECT_EQ(s["endpointAgent"]["health"]["missingRequired"], Json::array());
  EXPECT_EQ(s["endpointAgent"]["installPlan"]["sourceExecutable"],
            "/var/lib/korvanel/runtime/endpoint-agent-bundle/agent");
  // All seven steps are still listed even though nothing is missing. The plan does not shrink to
  // the remaining gaps.
  EXPECT_EQ(texts(s["endpointAgent"]["installPlan"]["steps"]),
            (std::vector<std::string>{"prepare_staging_bundle", "copy_service_host_binary",
                                      "copy_session_helper_binary", "copy_maintenance_host_binary", "sync_mcp_dist",
                                      "register_service", "start_service"}));
  // Checks the whole serialized status as text: the loader's name must not appear anywhere in it.
  EXPECT_FALSE(s.dump().find("WebView2") != std::string::npos);
}

TEST(RuntimeAssessment, DecisionRows) {
  // One decision row. set reshapes the facts. recommended_action is a Json value so that a row can
  // expect null.
  struct Case {
    std::string name;
    std::function<void(RuntimeFacts&)> set;
    std::string install_status;
    std::string health;
    std::string next_step;
    std::vector<std::string> blocked_by;
    std::vector<std::string> supported;
    Json recommended_action;
    std::vector<std::string> missing;
  };
  // Rows that assign running_service(...) replace the fresh facts entirely. The "helper only" row
  // edits them in place.
  const std::vector<Case> cases = {
      {"canonical ready",
       [](RuntimeFacts& f) { f = running_service(true); },
       "canonical_agent_ready", "ready", "observe", {}, {"repair", "stop", "remove"}, "observe", {}},
      {"registered with another path",
       [](RuntimeFacts& f) {
         f = running_service(true);
         // Only the registered path changes. The host's executablePath still equals the target.
         f.service_status["pathName"] = "\"/usr/local/bin/korvanel\" --service-host";
         // A registration mismatch only adds serviceTarget to the missing list. The install status
         // stays canonical_agent_ready.
         derive_registration_facts(f);
       },
       "canonical_agent_ready", "partial", "observe", {}, {"repair", "stop", "remove"}, "observe", {"serviceTarget"}},
      {"running without an interactive session",
       [](RuntimeFacts& f) {
         // The helper is not ready and there is no session. Expected: nextStep
         // launch_session_helper, recommendedAction null, and blocker interactive_session_required
         // instead of a privilege blocker.
         f = running_service(false);
         f.interactive_session_present = false;
       },
       "service_host_running", "partial", "launch_session_helper", {"interactive_session_required"},
       {"repair", "stop", "remove"}, nullptr, {"sessionHelperReady"}},
      {"installed, stopped",
       [](RuntimeFacts& f) {
         f = running_service(false);
         f.service_host_running = false;
         // The runtime JSON is changed as well, so the re-derived facts agree that the host has
         // stopped. Start then replaces stop in the supported actions and becomes the
         // recommendation.
         f.service_host_runtime["running"] = false;
         derive_registration_facts(f);
       },
       "service_host_installed", "partial", "start_service_host", {"privileged_execution_required"},
       {"repair", "start", "remove"}, "start", {"serviceHostRuntime"}},
      {"helper only",
       [](RuntimeFacts& f) { f.session_helper_running = true; },
       "interactive_agent_partial", "partial", "install_service_host", {"privileged_execution_required"},
       {"repair", "install"}, "install", {"stagingBundle", "serviceHostBinary", "sessionHelperBinary",
                                          "serviceRegistration"}},
      {"degraded bundle, service host running",
       [](RuntimeFacts& f) {
         f = running_service(true);
         // Degraded bundle health overrides health, nextStep and the actions: only repair remains.
         // installStatus still reads canonical_agent_ready.
         f.health_status = "degraded";
       },
       "canonical_agent_ready", "blocked_by_desktop_bundle", "repair_desktop_bundle", {}, {"repair"}, "repair", {}},
  };
  for (const auto& c : cases) {
    RuntimeFacts f = fresh_desktop();
    // Each case starts from fresh_desktop before set runs, so no facts leak from one row into the
    // next.
    c.set(f);
    const Json s = assess_endpoint_runtime(f);
    const Json& a = s["endpointAgent"];
    // Placed before the expectations so that any failure is reported with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a["installStatus"], c.install_status);
    EXPECT_EQ(a["health"]["status"], c.health);
    EXPECT_EQ(a["nextStep"], c.next_step);
    EXPECT_EQ(texts(a["blockedBy"]), c.blocked_by);
    EXPECT_EQ(texts(a["supportedActions"]), c.supported);
    EXPECT_EQ(a["recommendedAction"], c.recommended_action);
    EXPECT_EQ(texts(a["health"]["missingRequired"]), c.missing);
  }
}

TEST(RuntimeAssessment, DegradedBundleBlocksEveryActionButRepair) {
  RuntimeFacts f = running_service(true);
  f.health_status = "degraded";
  // Running host without a ready helper: the install status stays.
  f.session_helper_ready = false;
  const Json s = assess_endpoint_runtime(f);
  const Json& a = s["endpointAgent"];
  EXPECT_EQ(a["installStatus"], "service_host_running");
  EXPECT_EQ(a["health"]["status"], "blocked_by_desktop_bundle");
  EXPECT_EQ(a["nextStep"], "repair_desktop_bundle");
  // Unlike the fresh desktop, no per-action blockers remain. The block moves to
  // installPlan.blockedBy as desktop_bundle_repair_required.
  EXPECT_EQ(a["actionBlockers"], Json::object());
  EXPECT_EQ(a["installPlan"]["blockedBy"], Json::array({"desktop_bundle_repair_required"}));
  EXPECT_EQ(texts(a["notes"]), std::vector<std::string>{"Desktop bundle health is degraded. Repair it before "
                                                        "promoting this runtime toward the canonical endpoint agent "
                                                        "path."});
  // The launch recommendation also switches, to repair_install, and gets its own degraded note.
  EXPECT_EQ(s["recommendation"]["nextStep"], "repair_install");
  EXPECT_EQ(texts(s["recommendation"]["notes"]),
            std::vector<std::string>{"Desktop bundle health is degraded. Trigger an install repair before relying "
                                     "on unattended lifecycle."});
}

TEST(RuntimeAssessment, RunningHostNotesNameTheExpectedTargets) {
  RuntimeFacts f = running_service(false);
  f.service_status["pathName"] = "\"/srv/other/agent\" --service-host";
  f.service_host_runtime["executablePath"] = "/srv/other/agent";
  f.interactive_session_present = false;
  // Both registration and runtime now point at another binary, and there is no session. The
  // expected notes come in a fixed order: registration, runtime, then session.
  derive_registration_facts(f);
  const Json a = assess_endpoint_runtime(f)["endpointAgent"];
  EXPECT_EQ(texts(a["notes"]),
            (std::vector<std::string>{
                "Service registration does not point at the canonical endpoint-agent binary. Expected "
                "\"/opt/korvanel/agent\" --service-host.",
                "The running service host process is not using the canonical endpoint-agent binary at "
                "/opt/korvanel/agent.",
                "Service host is running, but there is no interactive desktop session available for the session "
                "helper."}));
  // missingRequired follows the same order as the notes.
  EXPECT_EQ(texts(a["health"]["missingRequired"]),
            (std::vector<std::string>{"serviceTarget", "serviceHostTarget", "sessionHelperReady"}));

  f.interactive_session_present = true;
  f.service_status["pathName"] = "\"/OPT/KORVANEL/AGENT\" --service-host";  // other capitalisation still matches
  // With session, case-folded registration and target runtime all in place, only the helper-ready
  // note remains and blockedBy is empty.
  f.service_host_runtime["executablePath"] = kTarget;
  derive_registration_facts(f);
  const Json b = assess_endpoint_runtime(f)["endpointAgent"];
  EXPECT_EQ(b["blockedBy"], Json::array());
  EXPECT_EQ(texts(b["notes"]), std::vector<std::string>{"Service host is running. The remaining gap is bringing the "
                                                        "interactive session helper to ready state."});

  RuntimeFacts stopped = running_service(false);
  stopped.service_host_running = false;
  stopped.service_status["pathName"] = "\"/srv/other/agent\" --service-host";
  derive_registration_facts(stopped);
  // When the host has stopped, the registration note uses the "Service exists" wording and is the
  // only note. The running-host notes are not emitted.
  EXPECT_EQ(texts(assess_endpoint_runtime(stopped)["endpointAgent"]["notes"]),
            std::vector<std::string>{"Service exists but does not point at the canonical endpoint-agent binary. "
                                     "Expected \"/opt/korvanel/agent\" --service-host."});
}

TEST(RuntimeAssessment, RegistrationIsRebuiltFromTheRunningHostWhenTheServiceHasNoPath) {
  RuntimeFacts f = running_service(true);
  // The service reports no pathName. The registration is then rebuilt from the host's quoted
  // executablePath followed by its serviceArg, giving the string checked below.
  f.service_status = {{"present", true}};
  f.service_host_runtime = {{"running", true}, {"executablePath", kTarget}, {"serviceArg", "--service-host"}};
  derive_registration_facts(f);
  EXPECT_EQ(f.observed_registration, "\"/opt/korvanel/agent\" --service-host");
  EXPECT_TRUE(f.registration_matches_target);

  f.service_host_runtime.erase("serviceArg");
  f.service_host_running = false;
  // With serviceArg removed and the host stopped, nothing is rebuilt, so the registration no
  // longer matches. The runtime still matches, because executablePath equals the target.
  derive_registration_facts(f);
  EXPECT_FALSE(f.observed_registration.has_value());
  EXPECT_FALSE(f.registration_matches_target);
  EXPECT_TRUE(f.runtime_matches_target);
}

TEST(RuntimeAssessment, LaunchRowsAndTheRecommendation) {
  struct Case {
    // Launch JSON handed to read_launch_facts. The remaining fields are the expected managedMode,
    // the recommendation step and its single note.
    Json launch;
    std::string managed;
    std::string recommendation;
    std::string note;
  };
  // The second row shows that a machine-wide Run value sets the managed mode without changing the
  // recommendation. The sixth shows that a present scheduled task wins over a current-user Run
  // value. The last shows that an upper-case mode and a non-boolean "yes" are not accepted, so the
  // mode falls back to interactive_only.
  const std::vector<Case> cases = {
      {{{"configuredMode", "registry_run"}, {"targetMode", "background_host"}, {"registryRunCurrentUser", true}},
       "registry_run_bootstrap", "registry_run_present",
       "Background host bootstrap is configured through the current-user Run key."},
      {{{"configuredMode", "registry_run"}, {"registryRunLocalMachine", true}},
       "registry_run_bootstrap", "bootstrap_interactive_autostart", "No unattended launch bootstrap is configured yet."},
      {{{"configuredMode", "startup_shortcut"}, {"targetMode", "interactive_app"}, {"startupShortcutCurrentUser", true}},
       "startup_shortcut_bootstrap", "startup_shortcut_present",
       "Interactive autostart bootstrap is configured through the desktop autostart folder."},
      {{{"configuredMode", "startup_shortcut"}, {"targetMode", "background_host"}, {"startupShortcutCurrentUser", true}},
       "startup_shortcut_bootstrap", "startup_shortcut_present",
       "Background host bootstrap is configured through the desktop autostart folder."},
      // Machine-wide entries do not change the recommendation.
      {{{"configuredMode", "startup_shortcut"}, {"startupShortcutAllUsers", true}},
       "startup_shortcut_bootstrap", "bootstrap_interactive_autostart", "No unattended launch bootstrap is configured yet."},
      {{{"configuredMode", "scheduled_task"}, {"scheduledTask", {{"present", true}}}, {"registryRunCurrentUser", true}},
       "scheduled_task_bootstrap", "scheduled_task_present",
       "Interactive autostart bootstrap is configured through Task Scheduler."},
      {{{"configuredMode", "service"}, {"targetMode", "service"}, {"service", {{"present", true}}}},
       "service", "service_present", "A Windows service appears to exist for this executable."},
      {{{"configuredMode", "SERVICE"}, {"startupShortcutCurrentUser", "yes"}},
       "interactive_only", "bootstrap_interactive_autostart", "No unattended launch bootstrap is configured yet."},
  };
  for (const auto& c : cases) {
    RuntimeFacts f = fresh_desktop();
    // This fills the launch fields of the facts from the JSON. Keys it does not recognise leave
    // the defaults.
    read_launch_facts(f, c.launch);
    const Json s = assess_endpoint_runtime(f);
    SCOPED_TRACE(c.launch.dump());
    EXPECT_EQ(s["launch"]["managedMode"], c.managed);
    EXPECT_EQ(s["recommendation"]["nextStep"], c.recommendation);
    EXPECT_EQ(s["recommendation"]["notes"], Json::array({c.note}));
    // A value name is reported only when the current-user Run flag was read as true. The value
    // itself is null in every row.
    EXPECT_EQ(s["launch"]["registryRunValueName"],
              f.registry_run_current_user ? Json("Korvanel Interactive Autostart") : Json(nullptr));
    EXPECT_EQ(s["launch"]["registryRunValue"], nullptr);
  }
}

TEST(RuntimeAssessment, HealthFactsFallBack) {
  RuntimeFacts f;
  // A non-string installDir is ignored and a missing status becomes "unknown". The bundle root
  // falls back to the parent of currentExePath: /x/y/korvanel gives /x/y.
  read_health_facts(f, Json{{"installDir", 3}}, Json{{"currentExePath", "/x/y/korvanel"}});
  EXPECT_EQ(f.health_status, "unknown");
  EXPECT_EQ(f.desktop_bundle_root, "/x/y");
  // With no installDir and a null execution, the root falls back to "." and execution is
  // normalised to an empty object.
  read_health_facts(f, Json::object(), Json(nullptr));
  EXPECT_EQ(f.desktop_bundle_root, ".");
  EXPECT_EQ(f.execution, Json::object());
  // A string installDir takes precedence over any executable path.
  read_health_facts(f, Json{{"status", "broken"}, {"installDir", "/b"}}, Json::object());
  EXPECT_EQ(f.health_status, "broken");
  EXPECT_EQ(f.desktop_bundle_root, "/b");
}

}  // namespace
}  // namespace korvanel::endpoint
