/*
 * Drives the endpoint service as a systemd unit through systemctl and unit property queries,
 * answering JSON for query, start, stop, remove and install. Each failed step goes through judged:
 * a text matching a known access-denied phrase becomes the elevation-required result, and anything
 * else stays an error; unit_step also tells apart systemctl's report that the unit does not exist.
 * Install validates the unit text, promotes the runtime, writes the unit, reloads, enables and
 * optionally starts it, stopping at the first failure, then answers a fresh query.
 * execute_broker_service_action maps structured action keys onto these operations.
 */
#include "endpoint/service_control.hpp"

#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/bundle.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_host_status.hpp"
#include "os/service_manager.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

// Texts of refusals for lack of rights: the service manager's, polkit's
// and the file system's, and those of systems in other languages.
constexpr std::array<std::string_view, 9> kAccessDeniedTexts = {
    "error 5",
    "access is denied",
    "acceso denegado",
    "io error in winapi call",
    "a required privilege is not held by the client",
    "privilegio",
    "access denied",
    "interactive authentication required",
    "permission denied",
};

// Never wait for a password prompt: a refusal must come back as one.
constexpr const char* kNoAskPassword = "--no-ask-password";


// Only an absent name means the default; an empty string that was given is kept as it is.
std::string name_or_default(const std::optional<std::string>& name) {
  return name ? *name : std::string(kDefaultServiceName);
}

// ok is true here because a unit that is not there is an answer, not an error.
json::Json absent_query(std::string_view name) { return json::Json{{"ok", true}, {"present", false}, {"name", name}}; }

// Lets a unit with no Description report a null displayName rather than an empty string.
json::Json empty_as_null(const std::string& text) { return text.empty() ? json::Json(nullptr) : json::Json(text); }

// Maps systemd's ActiveState to service-style words; failed, inactive, an empty value or any
// unknown word all read Stopped.
std::string service_state(const std::string& active) {
  if (active == "active" || active == "reloading" || active == "refreshing") return "Running";
  if (active == "activating") return "Start Pending";
  if (active == "deactivating") return "Stop Pending";
  return "Stopped";
}

// Maps UnitFileState: enabled forms give Auto and masked forms give Disabled, while static,
// disabled, indirect, empty and any other value give Manual.
std::string start_mode(const std::string& unit_file_state) {
  if (unit_file_state == "enabled" || unit_file_state == "enabled-runtime") return "Auto";
  if (unit_file_state == "masked" || unit_file_state == "masked-runtime") return "Disabled";
  return "Manual";
}

// A missing property reads as an empty string, which then falls into the default branches of the
// mappers above.
std::string property(const std::map<std::string, std::string>& props, const std::string& key) {
  const auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

// How one refused step ends: missing rights answer the elevation result;
// anything else is the failure's own text.
Result<json::Json> judged(std::string_view verb, std::string_view name, const std::string& failure,
                          const std::optional<json::Json>& extra) {
  // Matching ignores case, so 'Interactive authentication required.' becomes the elevation result,
  // while 'Unit not found' stays a plain failure.
  if (is_access_denied_error(failure)) return elevation_required_result(verb, name, failure, extra);
  return fail(failure);
}

// A step run through systemctl: nothing on success, else its failure text.
std::optional<std::string> systemctl_step(const std::vector<std::string>& args, std::string fallback) {
  // A systemctl that could not be run returns its launch error as the failure text; otherwise
  // failure_detail decides whether the finished run failed.
  auto run = os::run_systemctl(args);
  if (!run) return run.error();
  return os::failure_detail(*run, fallback);
}

// The same for a step on a unit, telling apart systemctl's word that the
// unit is not there (a launch error such as "Program not found" is no such
// word).
struct UnitStepFailure {
  std::string text;
  bool unit_missing = false;
};

std::optional<UnitStepFailure> unit_step(const std::vector<std::string>& args, std::string fallback) {
  auto run = os::run_systemctl(args);
  // A launch failure is never counted as a missing unit; only the text of a finished run is
  // checked with is_unit_missing_text.
  if (!run) return UnitStepFailure{run.error(), false};
  auto detail = os::failure_detail(*run, fallback);
  if (!detail) return std::nullopt;
  const bool missing = os::is_unit_missing_text(*detail);
  return UnitStepFailure{std::move(*detail), missing};
}

enum class Presence { Present, Absent };

Result<Presence> unit_presence(std::string_view name) {
  auto props = os::show_service(name, {"LoadState"});
  if (!props) return fail(props.error());
  // Only LoadState not-found counts as absent; every other state counts as present, and a failed
  // query stays an error for the caller to judge.
  return property(*props, "LoadState") == "not-found" ? Presence::Absent : Presence::Present;
}

// Start or stop: systemctl's refusal for a unit that is not loaded is told
// as such, a refusal for rights gives the elevation result.
Result<json::Json> control(std::string_view verb, const std::optional<std::string>& requested) {
  const std::string name = name_or_default(requested);
  // The name is checked before it reaches a systemctl command line or a unit name.
  if (auto checked = os::check_service_name(name); !checked) return fail(checked.error());
  // The stop does not wait for the service to end, and the start not for
  // it to report ready: the query tells the state at that moment.
  if (auto failure = unit_step({std::string(verb), "--no-block", kNoAskPassword, "--", os::service_unit_name(name)},
                               fmt::format("Failed to {} service '{}'", verb, name))) {
    // A missing unit is reported as not installed, never taken for missing rights.
    if (failure->unit_missing) return fail(fmt::format("Service '{}' is not installed", name));
    return judged(verb, name, failure->text, std::nullopt);
  }
  // The answer shows the unit right after the request, which can still be a pending state such as
  // Start Pending.
  return query_endpoint_service(name);
}

}  // namespace

std::string service_bin_path(const fs::path& binary) {
  return os::exec_start_line(binary, {std::string(kServiceHostArg)});
}

bool is_access_denied_error(std::string_view text) {
  // The text is lowercased as ASCII and searched by substring, so an entry matches anywhere inside
  // a longer message.
  const std::string lower = lower_ascii(text);
  for (const auto needle : kAccessDeniedTexts) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

json::Json elevation_required_result(std::string_view verb, std::string_view name, std::string_view failure,
                                     const std::optional<json::Json>& extra) {
  json::Json result{
      {"ok", false},
      {"errorCode", "requires_elevation"},
      {"requiresElevation", true},
      {"action", verb},
      {"trustClass", "privileged"},
      {"actionDefinition", endpoint_action_definition(verb)},
      {"name", name},
      {"message", fmt::format("Endpoint service action '{}' requires elevation on the endpoint host. {}", verb,
                              utf8_lossy(failure))},
      {"recommendedPath", "privileged_service_broker"},
      {"brokerStatus", get_privileged_execution_status()},
  };
  // Only an object extra is merged; any other value is ignored.
  if (extra && extra->is_object()) {
    for (auto it = extra->begin(); it != extra->end(); ++it) result[it.key()] = it.value();
  }
  return result;
}

Result<json::Json> query_endpoint_service(const std::optional<std::string>& requested) {
  const std::string name = name_or_default(requested);
  auto props = os::show_service(
      name, {"LoadState", "ActiveState", "UnitFileState", "MainPID", "ExecStart", "Description", "User"});
  if (!props) return fail(props.error());
  // A not-found unit returns the short absent answer without reading any other property.
  if (property(*props, "LoadState") == "not-found") return absent_query(name);

  const std::string active = property(*props, "ActiveState");
  const std::string user = property(*props, "User");
  std::uint64_t pid = 0;
  const std::string pid_text = property(*props, "MainPID");
  // A MainPID that is empty or not a number leaves pid at 0, and 0 (no main process) is reported
  // as a null processId.
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // When ExecStart yields no command line, pathName is null and serviceHost is false.
  const auto path_name = os::exec_command_line(property(*props, "ExecStart"));
  // status is Error only for ActiveState failed; serviceHost is true when the lowercased command
  // line contains kServiceHostArg without its first two characters, e.g. service-host for
  // --service-host.
  return json::Json{
      {"ok", true},
      {"present", true},
      {"name", name},
      {"displayName", empty_as_null(property(*props, "Description"))},
      {"state", service_state(active)},
      {"status", active == "failed" ? "Error" : "OK"},
      {"startMode", start_mode(property(*props, "UnitFileState"))},
      // A system unit without User= runs as root.
      {"startName", user.empty() ? std::string("root") : user},
      {"processId", pid == 0 ? json::Json(nullptr) : json::Json(pid)},
      {"pathName", path_name ? json::Json(*path_name) : json::Json(nullptr)},
      {"serviceHost",
       path_name && lower_ascii(*path_name).find(kServiceHostArg.substr(2)) != std::string::npos},
  };
}

Result<json::Json> get_endpoint_service_status(const std::optional<std::string>& name) {
  auto query = query_endpoint_service(name);
  if (!query) return query;
  auto runtime = get_service_host_runtime_status();
  // A failed service host status read fails the whole answer, unlike the fallback record runtime
  // status uses.
  if (!runtime) return fail(runtime.error());
  (*query)["serviceHostRuntime"] = std::move(*runtime);
  return query;
}

Result<json::Json> start_endpoint_service(const std::optional<std::string>& name) { return control("start", name); }

Result<json::Json> stop_endpoint_service(const std::optional<std::string>& name) { return control("stop", name); }

Result<json::Json> remove_endpoint_service(const std::optional<std::string>& requested) {
  const std::string name = name_or_default(requested);
  if (auto checked = os::check_service_name(name); !checked) return fail(checked.error());
  const json::Json not_removed{{"name", name}, {"ok", true}, {"present", false}, {"removed", false}};
  // Presence is checked first, so an absent unit returns not_removed before any systemctl step
  // runs.
  auto presence = unit_presence(name);
  // A failed presence query can itself be a rights refusal, so it is judged too.
  if (!presence) return judged("remove", name, presence.error(), std::nullopt);
  if (*presence == Presence::Absent) return not_removed;

  const std::string unit = os::service_unit_name(name);
  // Its outcome does not matter: a unit that cannot be stopped is still
  // disabled and deleted, and then refused when asked to start.
  [[maybe_unused]] const auto stopped = systemctl_step({"stop", "--no-block", kNoAskPassword, "--", unit}, "");
  if (auto failure = unit_step({"disable", kNoAskPassword, "--", unit}, fmt::format("Failed to disable service '{}'", name))) {
    // A unit that vanished between the presence check and the disable is reported as not removed
    // instead of an error.
    if (failure->unit_missing) return not_removed;
    return judged("remove", name, failure->text, std::nullopt);
  }
  // The unit file is deleted only after disable succeeded.
  if (auto deleted = os::remove_service_unit(name); !deleted) return judged("remove", name, deleted.error(), std::nullopt);
  // The reload makes systemd drop the deleted unit from what it has loaded.
  if (auto failure = systemctl_step({"daemon-reload", kNoAskPassword}, "Failed to reload the service manager")) {
    return judged("remove", name, *failure, std::nullopt);
  }
  return json::Json{{"name", name}, {"ok", true}, {"present", false}, {"removed", true}};
}

Result<json::Json> install_endpoint_service(const EndpointServiceInputs& inputs) {
  const std::string name = name_or_default(inputs.service_name);
  // A blank executable path, such as only spaces, is treated like none and uses the service host
  // install path.
  const fs::path target = inputs.executable_path && !is_blank_utf8(*inputs.executable_path)
                              ? fs::path(*inputs.executable_path)
                              : service_host_install_path();
  const os::ServiceUnit unit{name,
                             inputs.display_name.value_or(std::string(kDefaultServiceDisplayName)),
                             inputs.description.value_or(std::string(kDefaultServiceDescription)),
                             target,
                             {std::string(kServiceHostArg)}};
  // Names and texts that cannot stand in a unit file are refused before
  // anything is copied.
  if (auto text = os::service_unit_text(unit); !text) return fail(text.error());
  const std::string bin_path = service_bin_path(target);

  std::optional<json::Json> extra;
  // extra carries the planned promotion and command line into any elevation result of the steps
  // below; it stays empty when planning yields nothing.
  if (auto plan = plan_runtime_promotion(target)) {
    extra = json::Json{{"context", {{"binPath", bin_path}, {"promotion", std::move(*plan)}}}};
  }
  // Promotion runs before the unit is touched, so a refused promotion leaves the existing unit
  // file as it was.
  auto promotion = promote_endpoint_runtime(target);
  if (!promotion) return judged("install", name, promotion.error(), extra);

  auto presence = unit_presence(name);
  if (!presence) return judged("install", name, presence.error(), extra);

  // The unit is written, reloaded and then enabled, so systemd has loaded the new unit file before
  // it is enabled; each failure ends the install at that step.
  if (auto written = os::write_service_unit(unit); !written) return judged("install", name, written.error(), extra);
  if (auto failure = systemctl_step({"daemon-reload", kNoAskPassword}, "Failed to reload the service manager")) {
    return judged("install", name, *failure, extra);
  }
  const std::string unit_name = os::service_unit_name(name);
  if (auto failure = systemctl_step({"enable", kNoAskPassword, "--", unit_name},
                                    fmt::format("Failed to register service '{}'", name))) {
    return judged("install", name, *failure, extra);
  }

  // An unset start_after_install counts as false.
  if (inputs.start_after_install.value_or(false)) {
    // A unit that already runs is started.
    auto props = os::show_service(name, {"ActiveState"});
    // Failures from here on are judged under the start verb, not install.
    if (!props) return judged("start", name, props.error(), extra);
    if (property(*props, "ActiveState") != "active") {
      if (auto failure = systemctl_step({"start", "--no-block", kNoAskPassword, "--", unit_name},
                                        fmt::format("Failed to start service '{}'", name))) {
        return judged("start", name, *failure, extra);
      }
    }
  }

  auto result = query_endpoint_service(name);
  if (!result) return result;
  (*promotion)["mode"] = "executed";
  (*result)["serviceHostArg"] = kServiceHostArg;
  (*result)["binPath"] = bin_path;
  (*result)["promotion"] = std::move(*promotion);
  return result;
}

Result<json::Json> execute_broker_service_action(std::string_view action_key, const EndpointServiceInputs& inputs) {
  if (action_key == kActionInstallService) return install_endpoint_service(inputs);
  if (action_key == kActionRepairInstall) {
    EndpointServiceInputs repair = inputs;
    // Repair sets start only when the caller left it unset; an explicit false is kept.
    if (!repair.start_after_install) repair.start_after_install = true;
    return install_endpoint_service(repair);
  }
  if (action_key == kActionRemoveService) return remove_endpoint_service(inputs.service_name);
  if (action_key == kActionStartService) return start_endpoint_service(inputs.service_name);
  if (action_key == kActionStopService) return stop_endpoint_service(inputs.service_name);
  return fail(fmt::format("Unsupported privileged service action for broker execution: {}", action_key));
}

}  // namespace korvanel::endpoint
