/*
 * Turns a RuntimeFacts record into one JSON status document saying how far this machine has come
 * from a desktop bundle toward a running endpoint agent, what blocks the next step and which
 * actions an operator may take. The facts are filled in order: read_launch_facts and
 * read_health_facts copy fields out of the launch and health objects, and
 * derive_registration_facts compares the observed service registration and running executable with
 * the target binary once the service status, service host runtime and target root are in place.
 * assess_endpoint_runtime only reads the facts. Inside it, install_status ranks the facts into one
 * status word, decide maps that word and the bundle health to a next step with blockers and notes,
 * and recommendation separately picks the first configured launch bootstrap.
 */
#include "endpoint/runtime_assessment.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "endpoint/install_health.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_control.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;

namespace {

// The blocker token for every action that needs root. It is shared by decide, the actionBlockers
// map and the plan's blockedBy, so all three report the same word.
constexpr std::string_view kPrivilegeRequired = "privileged_execution_required";

// True only for a member that exists and is a JSON boolean true; a string "true", the number 1, a
// missing key or a non-object all give false.
bool is_true(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Only string members count; a number or null gives nullopt, so the callers' value_or defaults
// apply to them as well.
std::optional<std::string> text_at(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A present member is returned as it is, even if it is not an object; only a missing key or
// non-object input gives an empty object. The later is_true and text_at calls on the result check
// is_object themselves.
json::Json object_at(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return json::Json::object();
  const auto it = object.find(key);
  return it == object.end() ? json::Json::object() : *it;
}

// A missing member and an explicit null both come back as JSON null; any other value is copied
// through unchanged.
json::Json member_or_null(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json::Json(nullptr) : *it;
}

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// Joins with fs::path, so the platform separator is used: root "/opt/a" and name "b" give
// "/opt/a/b". With an empty root the result is just the name.
std::string join(const std::string& root, std::string_view name) { return utf8_lossy((fs::path(root) / name).string()); }

// Substring test on ASCII-lowercased copies, so the quoted registration "\"/opt/a/b\"
// --service-host" still matches the target "/opt/a/b". A missing haystack is false.
bool contains_ignoring_case(const std::optional<std::string>& haystack, const std::string& needle) {
  return haystack && lower_ascii(*haystack).find(lower_ascii(needle)) != std::string::npos;
}

// Only these two words block. "unknown", the default when the health object has no status, lets
// assessment go on.
bool health_blocks(const RuntimeFacts& f) { return f.health_status == "broken" || f.health_status == "degraded"; }

// The checks run strongest first, so a running service host with a helper that is running but not
// ready gives "service_host_running". A registered or present but stopped host gives
// "service_host_installed". A running helper without any service host gives
// "interactive_agent_partial".
std::string install_status(const RuntimeFacts& f) {
  if (f.session_helper_ready && f.service_host_running) return "canonical_agent_ready";
  if (f.service_host_running) return "service_host_running";
  if (f.service_registered || f.service_host_present) return "service_host_installed";
  if (f.session_helper_running) return "interactive_agent_partial";
  return "desktop_bundle_only";
}

// The next step with its blockers and notes; the caller moves the two arrays into the
// endpointAgent object.
struct Decision {
  std::string next_step;
  json::Json blocked_by = json::Json::array();
  json::Json notes = json::Json::array();
};

// Bundle health comes before status, so a broken or degraded bundle always yields
// repair_desktop_bundle with no blockers, whatever the service state.
Decision decide(const RuntimeFacts& f, const std::string& status) {
  Decision d;
  if (health_blocks(f)) {
    d.next_step = "repair_desktop_bundle";
    d.notes.push_back(fmt::format(
        "Desktop bundle health is {}. Repair it before promoting this runtime toward the canonical endpoint agent path.",
        f.health_status));
  } else if (status == "canonical_agent_ready") {
    d.next_step = "observe";
    d.notes.push_back("Canonical endpoint runtime is ready.");
  } else if (status == "service_host_running") {
    d.next_step = "launch_session_helper";
    // The only blocker that is not privilege: a helper needs a desktop session to start in.
    if (!f.interactive_session_present) d.blocked_by.push_back("interactive_session_required");
    // A target mismatch adds a note only; next_step stays launch_session_helper.
    if (!f.registration_matches_target) {
      d.notes.push_back(fmt::format(
          "Service registration does not point at the canonical endpoint-agent binary. Expected {}.",
          expected_service_registration(f)));
    }
    if (!f.runtime_matches_target) {
      d.notes.push_back(fmt::format("The running service host process is not using the canonical endpoint-agent binary at {}.",
                                    target_service_host_binary(f)));
    }
    d.notes.push_back(f.interactive_session_present
                          ? "Service host is running. The remaining gap is bringing the interactive session helper to "
                            "ready state."
                          : "Service host is running, but there is no interactive desktop session available for the "
                            "session helper.");
  } else if (status == "service_host_installed") {
    d.next_step = "start_service_host";
    // Starting an installed host needs root, so the blocker is added whether or not its
    // registration matches the target.
    d.blocked_by.push_back(kPrivilegeRequired);
    d.notes.push_back(f.registration_matches_target
                          ? std::string("Service host appears installed but is not running.")
                          : fmt::format("Service exists but does not point at the canonical endpoint-agent binary. "
                                        "Expected {}.",
                                        expected_service_registration(f)));
  } else {
    // This branch covers both "interactive_agent_partial" and "desktop_bundle_only"; only the note
    // tells them apart.
    d.next_step = "install_service_host";
    d.blocked_by.push_back(kPrivilegeRequired);
    d.notes.push_back(status == "interactive_agent_partial"
                          ? "Interactive helper activity exists, but the canonical service host is not installed yet."
                          : "This runtime is still only the Desktop bundle. Install the service host to move toward "
                            "the canonical endpoint agent.");
  }
  return d;
}

// launch_session_helper has no mapping here, so recommendedAction is null in that case.
json::Json recommended_action(const std::string& next_step) {
  if (next_step == "repair_desktop_bundle") return "repair";
  if (next_step == "install_service_host") return "install";
  if (next_step == "start_service_host") return "start";
  if (next_step == "observe") return "observe";
  return nullptr;
}

// Independent of install status. The first mechanism found wins, in the order service, scheduled
// task, current-user Run key, autostart entry. The local-machine Run key and the all-users
// shortcut are never looked at. background_host only changes the wording of the note.
json::Json recommendation(const RuntimeFacts& f) {
  const bool background = f.target_mode == "background_host";
  std::string step;
  std::string note;
  if (health_blocks(f)) {
    step = "repair_install";
    note = fmt::format("Desktop bundle health is {}. Trigger an install repair before relying on unattended lifecycle.",
                       f.health_status);
  } else if (f.launch_service_present) {
    step = "service_present";
    note = "A Windows service appears to exist for this executable.";
  } else if (f.scheduled_task_present) {
    step = "scheduled_task_present";
    note = background ? "Background host bootstrap is configured through Task Scheduler."
                      : "Interactive autostart bootstrap is configured through Task Scheduler.";
  } else if (f.registry_run_current_user) {
    step = "registry_run_present";
    note = background ? "Background host bootstrap is configured through the current-user Run key."
                      : "Interactive autostart bootstrap is configured through the current-user Run key.";
  } else if (f.startup_shortcut_current_user) {
    // The logon autostart of this platform is the desktop autostart entry.
    step = "startup_shortcut_present";
    note = background ? "Background host bootstrap is configured through the desktop autostart folder."
                      : "Interactive autostart bootstrap is configured through the desktop autostart folder.";
  } else {
    step = "bootstrap_interactive_autostart";
    note = "No unattended launch bootstrap is configured yet.";
  }
  return json::Json{{"nextStep", step}, {"notes", json::Json::array({note})}};
}

// Comparing an empty optional with a string is false, so an absent or unrecognised configured mode
// gives "interactive_only".
std::string managed_mode(const std::optional<std::string>& configured) {
  if (configured == "service") return "service";
  if (configured == "scheduled_task") return "scheduled_task_bootstrap";
  if (configured == "registry_run") return "registry_run_bootstrap";
  if (configured == "startup_shortcut") return "startup_shortcut_bootstrap";
  return "interactive_only";
}

}  // namespace

// For a root "/opt/a" this is "/opt/a/" followed by kServiceHostBinaryName. An empty
// target_install_root gives the bare binary name.
std::string target_service_host_binary(const RuntimeFacts& facts) {
  return join(facts.target_install_root, kServiceHostBinaryName);
}

// The target binary passed through service_bin_path; the matching in derive_registration_facts
// compares against the target path itself, not this string.
std::string expected_service_registration(const RuntimeFacts& facts) {
  return service_bin_path(fs::path(target_service_host_binary(facts)));
}

// A non-object launch is replaced by an empty object first, so every flag falls back to false and
// target_mode to "interactive_app". The two present flags are read from the copied service and
// scheduledTask sub-objects.
void read_launch_facts(RuntimeFacts& f, const json::Json& launch) {
  f.launch = launch.is_object() ? launch : json::Json::object();
  f.configured_mode = text_at(f.launch, "configuredMode");
  f.launch_service = object_at(f.launch, "service");
  f.scheduled_task = object_at(f.launch, "scheduledTask");
  f.unattended_configured = is_true(f.launch, "unattendedConfigured");
  f.registry_run_current_user = is_true(f.launch, "registryRunCurrentUser");
  f.registry_run_local_machine = is_true(f.launch, "registryRunLocalMachine");
  f.startup_shortcut_current_user = is_true(f.launch, "startupShortcutCurrentUser");
  f.startup_shortcut_all_users = is_true(f.launch, "startupShortcutAllUsers");
  f.target_mode = text_at(f.launch, "targetMode").value_or("interactive_app");
  f.launch_service_present = is_true(f.launch_service, "present");
  f.scheduled_task_present = is_true(f.scheduled_task, "present");
}

// install_health is stored exactly as given, while a non-object execution is replaced by an empty
// object. The bundle root is installDir if present, else the folder of currentExePath, else ".":
// "/home/u/app/desk" gives "/home/u/app" and a bare "desk" has an empty parent, so it gives ".".
void read_health_facts(RuntimeFacts& f, const json::Json& install_health, const json::Json& execution) {
  f.install_health = install_health;
  f.health_status = text_at(install_health, "status").value_or("unknown");
  f.execution = execution.is_object() ? execution : json::Json::object();
  if (auto dir = text_at(install_health, "installDir")) {
    f.desktop_bundle_root = *dir;
  } else if (auto exe = text_at(f.execution, "currentExePath")) {
    const fs::path parent = fs::path(*exe).parent_path();
    f.desktop_bundle_root = parent.empty() ? std::string(".") : utf8_lossy(parent.string());
  } else {
    f.desktop_bundle_root = ".";
  }
}

// Reads service_status, service_host_runtime, service_registered, service_host_running and
// target_install_root, so all of these must be set before the call; otherwise both matches stay
// false.
void derive_registration_facts(RuntimeFacts& f) {
  f.observed_registration = text_at(f.service_status, "pathName");
  const auto runtime_exe = text_at(f.service_host_runtime, "executablePath");
  // With no pathName, a command line is built only when the service is registered and running and
  // its executable is known, for example "\"/opt/a/svc\" --service-host", using serviceArg when
  // the runtime reports one.
  if (!f.observed_registration && f.service_registered && f.service_host_running && runtime_exe) {
    f.observed_registration = fmt::format("\"{}\" {}", *runtime_exe,
                                          text_at(f.service_host_runtime, "serviceArg").value_or(std::string(kServiceHostArg)));
  }
  const std::string target = target_service_host_binary(f);
  f.registration_matches_target = contains_ignoring_case(f.observed_registration, target);
  f.runtime_matches_target = contains_ignoring_case(runtime_exe, target);
}

json::Json assess_endpoint_runtime(const RuntimeFacts& f) {
  const std::string root = f.desktop_bundle_root;
  const std::string target_root = f.target_install_root;
  const std::string target_agent = target_service_host_binary(f);
  const std::string target_helper = join(target_root, kSessionHelperBinaryName);
  const std::string target_maintenance = join(target_root, kMaintenanceHostBinaryName);
  const std::string target_mcp = join(target_root, kMcpDistName);
  const std::string expected = expected_service_registration(f);
  const json::Json& staging = f.staging_status;
  // Picks the staged path when the staging status names it as a string, else a path under the
  // desktop bundle root.
  const auto staged_or = [&](std::string_view key, std::string fallback) {
    return text_at(staging, key).value_or(std::move(fallback));
  };
  // Null when the runtime object has no string executablePath, both in artifacts and in the
  // serviceHostTarget row.
  const json::Json runtime_exe = text_or_null(text_at(f.service_host_runtime, "executablePath"));

  // "ready" needs both target matches as well as the canonical status. A running host with a ready
  // helper but a registration pointing elsewhere is still "partial".
  const std::string status = install_status(f);
  std::string health_state;
  if (health_blocks(f)) {
    health_state = "blocked_by_desktop_bundle";
  } else if (f.registration_matches_target && f.runtime_matches_target && status == "canonical_agent_ready") {
    health_state = "ready";
  } else if (status == "desktop_bundle_only") {
    health_state = "not_installed";
  } else {
    health_state = "partial";
  }

  // Every row is always listed; each present flag mirrors a fact, and the path members are null
  // where staging lacks them.
  json::Json required = json::Json::array({
      {{"key", "stagingBundle"}, {"path", member_or_null(staging, "bundleRoot")}, {"present", f.staging_ready}},
      {{"key", "serviceHostBinary"}, {"path", target_agent}, {"present", f.target_service_host_present}},
      {{"key", "sessionHelperBinary"}, {"path", target_helper}, {"present", f.target_session_helper_present}},
      {{"key", "maintenanceHostBinary"}, {"path", target_maintenance}, {"present", f.target_maintenance_host_present}},
      {{"key", "serviceRegistration"}, {"present", f.service_registered || f.service_host_present}},
      {{"key", "serviceTarget"},
       {"path", expected},
       {"observedPath", text_or_null(f.observed_registration)},
       {"present", f.registration_matches_target}},
      {{"key", "serviceHostRuntime"}, {"present", f.service_host_running}},
      {{"key", "serviceHostTarget"},
       {"path", target_agent},
       {"observedPath", runtime_exe},
       {"present", f.runtime_matches_target}},
      {{"key", "sessionHelperReady"}, {"present", f.session_helper_ready}},
  });
  // Rows go into missingRequired only under the conditions below: serviceTarget and
  // serviceHostRuntime only once the service is registered, serviceHostTarget and
  // sessionHelperReady only once the host is running.
  json::Json missing = json::Json::array();
  const auto miss = [&](bool condition, std::string_view key) {
    if (condition) missing.push_back(key);
  };
  miss(!f.staging_ready, "stagingBundle");
  miss(!f.target_service_host_present, "serviceHostBinary");
  miss(!f.target_session_helper_present, "sessionHelperBinary");
  // Registration counts as present through either the registered flag or the presence flag, the
  // same rule the serviceRegistration row uses.
  miss(!f.service_registered && !f.service_host_present, "serviceRegistration");
  miss(f.service_registered && !f.registration_matches_target, "serviceTarget");
  miss(f.service_registered && !f.service_host_running, "serviceHostRuntime");
  miss(f.service_host_running && !f.runtime_matches_target, "serviceHostTarget");
  miss(f.service_host_running && !f.session_helper_ready, "sessionHelperReady");

  // "repair" is always offered. The other verbs appear only while health does not block: a
  // registered service offers stop when running, or start when not, plus remove; an unregistered
  // one offers install. Each of these verbs has the privilege token as its blocker.
  json::Json supported = json::Json::array({"repair"});
  json::Json blockers = json::Json::object();
  if (!health_blocks(f)) {
    const json::Json privileged = json::Json::array({kPrivilegeRequired});
    if (f.service_registered) {
      const char* verb = f.service_host_running ? "stop" : "start";
      supported.push_back(verb);
      supported.push_back("remove");
      blockers[verb] = privileged;
      blockers["remove"] = privileged;
    } else {
      supported.push_back("install");
      blockers["install"] = privileged;
    }
  }

  Decision decision = decide(f, status);
  // Where the endpoint agent goes: the same members in the artifacts and the plan.
  const json::Json targets{
      {"targetInstallRoot", target_root},
      {"targetServiceHostBinary", target_agent},
      {"targetSessionHelperBinary", target_helper},
      {"targetMaintenanceHostBinary", target_maintenance},
      {"targetMcpDist", target_mcp},
      {"serviceName", kDefaultServiceName},
  };
  json::Json artifacts{
      {"desktopBundleRoot", root},
      {"desktopBundleExecutable", join(root, kDesktopBinaryName)},
      {"desktopBundleSessionHelper", join(root, kSessionHelperBinaryName)},
      {"desktopBundleMaintenanceHost", join(root, kMaintenanceHostBinaryName)},
      {"stagingRoot", member_or_null(staging, "bundleRoot")},
      {"stagingManifest", member_or_null(staging, "manifestPath")},
      {"stagedServiceHostBinary", member_or_null(staging, "serviceHostBinary")},
      {"stagedSessionHelperBinary", member_or_null(staging, "sessionHelperBinary")},
      {"stagedMaintenanceHostBinary", member_or_null(staging, "maintenanceHostBinary")},
      {"stagedMcpDist", member_or_null(staging, "mcpDist")},
      {"serviceRegistrationPath", text_or_null(f.observed_registration)},
      {"serviceRegistrationMatchesTarget", f.registration_matches_target},
      {"serviceHostRuntimeExecutable", runtime_exe},
      {"serviceHostRuntimeMatchesTarget", f.runtime_matches_target},
  };
  // sourceReady and stagingReady both mirror staging_ready. blockedBy holds exactly one token, the
  // repair token when health blocks and the privilege token otherwise.
  json::Json plan{
      {"strategy", "promote_desktop_bundle_to_endpoint_agent"},
      {"requiresPrivilege", true},
      {"sourceReady", f.staging_ready},
      {"stagingReady", f.staging_ready},
      {"stagingStatus", staging},
      {"startAfterInstallDefault", true},
      {"sourceExecutable", staged_or("serviceHostBinary", join(root, kDesktopBinaryName))},
      {"sourceSessionHelper", staged_or("sessionHelperBinary", join(root, kSessionHelperBinaryName))},
      {"sourceMaintenanceHost", staged_or("maintenanceHostBinary", join(root, kMaintenanceHostBinaryName))},
      {"sourceMcpDist", staged_or("mcpDist", join(root, kMcpDistName))},
      {"serviceDisplayName", kDefaultServiceDisplayName},
      {"serviceDescription", kDefaultServiceDescription},
      {"lastPromotionStatus", f.promotion_status},
      {"blockedBy", json::Json::array({health_blocks(f) ? "desktop_bundle_repair_required" : kPrivilegeRequired})},
      {"steps", json::Json::array({"prepare_staging_bundle", "copy_service_host_binary", "copy_session_helper_binary",
                                   "copy_maintenance_host_binary", "sync_mcp_dist", "register_service",
                                   "start_service"})},
  };
  // update copies the targets members into both objects, replacing any key of the same name, so
  // artifacts and the plan always carry identical target paths.
  artifacts.update(targets);
  plan.update(targets);
  // canonicalRuntime mirrors service_host_running and interactiveRuntime mirrors
  // session_helper_ready; desktopBundleInterim is always true.
  json::Json agent{
      {"targetKind", "endpoint_agent"},
      {"installStatus", status},
      {"artifacts", std::move(artifacts)},
      {"promotionStatus", f.promotion_status},
      {"installPlan", std::move(plan)},
      {"health", {{"status", health_state}, {"required", std::move(required)}, {"missingRequired", std::move(missing)}}},
      {"canonicalRuntime", f.service_host_running},
      {"interactiveRuntime", f.session_helper_ready},
      {"serviceHostPresent", f.service_host_present},
      {"serviceHostRunning", f.service_host_running},
      {"maintenanceHostRunning", f.maintenance_host_running},
      {"maintenanceHostReady", f.maintenance_host_ready},
      {"sessionHelperRunning", f.session_helper_running},
      {"sessionHelperReady", f.session_helper_ready},
      {"desktopBundleInterim", true},
      {"nextStep", decision.next_step},
      {"blockedBy", std::move(decision.blocked_by)},
      {"notes", std::move(decision.notes)},
      {"recommendedAction", recommended_action(decision.next_step)},
      {"supportedActions", std::move(supported)},
      {"actionBlockers", std::move(blockers)},
  };
  // registryRunValueName is a fixed name only when the current-user Run key flag is set;
  // registryRunValue is always null.
  json::Json launch{
      {"managedMode", managed_mode(f.configured_mode)},
      {"targetMode", f.target_mode},
      {"unattendedConfigured", f.unattended_configured},
      {"registryRunCurrentUser", f.registry_run_current_user},
      {"registryRunLocalMachine", f.registry_run_local_machine},
      {"startupShortcutCurrentUser", f.startup_shortcut_current_user},
      {"startupShortcutAllUsers", f.startup_shortcut_all_users},
      {"registryRunValueName", f.registry_run_current_user ? json::Json("Korvanel Interactive Autostart") : json::Json(nullptr)},
      {"registryRunValue", nullptr},
      {"scheduledTask", f.scheduled_task},
      {"service", f.launch_service},
      {"serviceHostRuntime", f.service_host_runtime},
      {"maintenanceHost", f.maintenance_host},
      {"sessionHelper", f.session_helper},
  };
  // ok is always true here. executablePath and executionMode are null when the execution object
  // lacks them.
  return json::Json{
      {"ok", true},
      {"schemaVersion", 1},
      {"executablePath", member_or_null(f.execution, "currentExePath")},
      {"executionMode", member_or_null(f.execution, "mode")},
      {"installHealth", f.install_health},
      {"launch", std::move(launch)},
      {"endpointAgent", std::move(agent)},
      {"recommendation", recommendation(f)},
  };
}

}  // namespace korvanel::endpoint
