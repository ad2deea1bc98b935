/*
 * Builds the three endpoint objects (inventory, posture, runtime) from the system's own reports,
 * the running executable's path and an endpoint unit query. collect_endpoint_inventory_with takes
 * one collection time and stamps it on all three. It fills the inventory from
 * os::collect_system_inventory, then derives the posture from the volumes already placed in that
 * inventory. It builds the runtime from the environment, the service query and the autostart
 * entries that launch this executable. complete_runtime then finishes the runtime, so it has to
 * run after the runtime object exists.
 */
#include "endpoint/inventory.hpp"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "endpoint/install_health.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_control.hpp"
#include "os/autostart_entry.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;

namespace {

// An absent optional becomes JSON null, so every key stays present in the output whether or not
// the system reported it.
template <class T>
json::Json or_null(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// A missing byte count becomes null rather than 0 GB.
json::Json gb_or_null(const std::optional<std::uint64_t>& bytes) {
  return bytes ? json::Json(size_gb(*bytes)) : json::Json(nullptr);
}

// An empty value counts as unset, so DISPLAY="" does not make the session interactive.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Equal strings match at once; otherwise both sides go through weakly_canonical, which resolves
// symlinks in the parts that exist, so a launcher symlink to the executable matches. If either
// resolution reports an error, the programs count as different.
bool same_program(const std::string& program, const std::string& target) {
  if (program == target) return true;
  std::error_code a;
  std::error_code b;
  const auto left = fs::weakly_canonical(program, a);
  const auto right = fs::weakly_canonical(target, b);
  return !a && !b && left == right;
}

// Same keys as a found task, all null, so consumers see one shape.
json::Json no_scheduled_task() {
  return json::Json{{"present", false}, {"taskName", nullptr}, {"taskPath", nullptr}, {"enabled", nullptr},
                    {"state", nullptr},  {"lastRunTime", nullptr}, {"nextRunTime", nullptr}};
}

// Same keys as the present form built by service_for, all null.
json::Json no_service() {
  return json::Json{{"present", false}, {"name", nullptr},      {"displayName", nullptr}, {"state", nullptr},
                    {"startMode", nullptr}, {"startName", nullptr}, {"pathName", nullptr}};
}

// The endpoint unit, when its command line runs `target`.
json::Json service_for(const Result<json::Json>& query, const std::string& target) {
  // A failed query, a non-object answer, or a "present" that is anything but true all yield the
  // absent form.
  if (!query || !query->is_object() || query->value("present", false) != true) return no_service();
  const auto path = query->find("pathName");
  // The unit counts only when pathName contains `target` as a substring, ignoring ASCII case; e.g.
  // "/opt/k/korvanel --service-host" matches target "/opt/k/korvanel".
  if (path == query->end() || !path->is_string() ||
      lower_ascii(path->get<std::string>()).find(lower_ascii(target)) == std::string::npos) {
    return no_service();
  }
  json::Json service{{"present", true}};
  // Only these six keys are copied; any the query lacks become null.
  for (const char* key : {"name", "displayName", "state", "startMode", "startName", "pathName"}) {
    service[key] = query->value(key, json::Json(nullptr));
  }
  return service;
}

}  // namespace

// Milliseconds are printed as three digits and padded with "0000" to seven fractional digits; e.g.
// ms=1500 gives "1970-01-01T00:00:01.5000000Z".
std::string round_trip_utc(std::uint64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  gmtime_r(&secs, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}0000Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
}

// Worked case: 268435456 bytes is 0.25 GiB, times 10 is 2.5, which nearbyint rounds to 2, giving
// 0.2 (not 0.3).
double size_gb(std::uint64_t bytes) {
  // The default rounding mode rounds halves to even.
  return std::nearbyint(static_cast<double>(bytes) / static_cast<double>(1ull << 30) * 10.0) / 10.0;
}

// The volume array is built first so its length can be recorded before it is moved into the
// result. systemDrive is always "/". lastBootAt scales boot seconds to milliseconds for
// round_trip_utc.
json::Json inventory_part(const os::SystemInventory& system, const std::string& collected_at) {
  json::Json volumes = json::Json::array();
  for (const auto& v : system.volumes) {
    volumes.push_back({{"mount", v.mount},
                       {"label", or_null(v.label)},
                       {"fileSystem", v.file_system},
                       {"sizeGb", gb_or_null(v.size_bytes)},
                       {"freeGb", gb_or_null(v.free_bytes)},
                       {"encrypted", v.encrypted}});
  }
  // Read before `volumes` is moved into the object below.
  const std::size_t count = volumes.size();
  return json::Json{
      {"schemaVersion", 1},
      {"collectedAt", collected_at},
      {"host",
       {{"hostname", or_null(system.hostname)},
        {"manufacturer", or_null(system.manufacturer)},
        {"model", or_null(system.model)},
        {"biosSerial", or_null(system.bios_serial)}}},
      {"os",
       {{"name", or_null(system.os.name)},
        {"version", or_null(system.os.version)},
        {"build", or_null(system.kernel_release)},
        {"lastBootAt", system.boot_time_s ? json::Json(round_trip_utc(*system.boot_time_s * 1000))
                                          : json::Json(nullptr)}}},
      {"hardware",
       {{"cpuModel", or_null(system.cpu.model)},
        {"logicalCores", or_null(system.cpu.logical_cores)},
        {"memoryGb", gb_or_null(system.memory_bytes)}}},
      {"storage", {{"systemDrive", "/"}, {"volumeCount", count}, {"volumes", std::move(volumes)}}},
  };
}

// Only volumes whose "encrypted" is a boolean are counted; null or missing ones count nowhere.
// E.g. true, false, null gives known 2, protected 1, unprotected 1. protected_count only grows
// alongside known, so the subtraction cannot wrap.
json::Json posture_part(const json::Json& volumes, const std::string& collected_at) {
  std::uint64_t known = 0;
  std::uint64_t protected_count = 0;
  for (const auto& v : volumes) {
    const auto it = v.find("encrypted");
    if (it == v.end() || !it->is_boolean()) continue;
    ++known;
    if (*it == true) ++protected_count;
  }
  return json::Json{
      {"schemaVersion", 1},
      {"collectedAt", collected_at},
      // No volume encryption report of the system's own: what the volumes
      // say is counted, the system drive's protection is unknown.
      {"bitlocker",
       {{"supported", false},
        {"systemDriveProtected", nullptr},
        {"protectedVolumeCount", protected_count},
        {"knownVolumeCount", known},
        {"unprotectedVolumeCount", known - protected_count}}},
      {"defender",
       {{"installed", nullptr}, {"realTimeProtectionEnabled", nullptr}, {"productNames", json::Json::array()}}},
      {"firewall", {{"domainEnabled", nullptr}, {"privateEnabled", nullptr}, {"publicEnabled", nullptr}}},
  };
}

// Directories are tried in order, and the first .desktop entry whose Exec program is `target`
// decides; later entries are not read. An unopenable directory sets `ec` and iterates nothing.
// Unreadable files, entries without Exec and unparsable commands are skipped.
AutostartMatch match_autostart_entries(const std::vector<fs::path>& dirs, const std::string& target) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".desktop") continue;
      const auto text = read_file(entry.path());
      if (!text) continue;
      const auto exec = os::desktop_entry_exec(*text);
      if (!exec) continue;
      const auto command = os::parse_desktop_exec(*exec);
      if (!command || !same_program(command->front(), target)) continue;
      bool background = false;
      // Any argument after the program whose lowered text contains --background-host marks the
      // entry as background, so "--Background-Host" also counts.
      for (std::size_t i = 1; i < command->size(); ++i) {
        if (lower_ascii((*command)[i]).find(kBackgroundHostArg) != std::string::npos) background = true;
      }
      return {.matched = true, .background = background};
    }
  }
  return {};
}

// A present service wins over autostart entries. targetMode becomes background_host only when a
// matched entry carries the background flag; e.g. a user entry matched without it gives
// startup_shortcut and interactive_app. The Run-value flags are always false.
json::Json launch_part(const json::Json& service, const AutostartMatch& user, const AutostartMatch& all_users) {
  std::string configured = "interactive_only";
  std::string target_mode = "interactive_app";
  if (service.value("present", false) == true) {
    configured = target_mode = "service";
  } else if (user.matched || all_users.matched) {
    configured = "startup_shortcut";
    if ((user.matched && user.background) || (all_users.matched && all_users.background)) {
      target_mode = "background_host";
    }
  }
  return json::Json{
      {"configuredMode", configured},
      {"targetMode", target_mode},
      {"unattendedConfigured", configured != "interactive_only"},
      {"startupShortcutCurrentUser", user.matched},
      {"startupShortcutAllUsers", all_users.matched},
      {"registryRunCurrentUser", false},
      {"registryRunLocalMachine", false},
      {"scheduledTask", no_scheduled_task()},
      {"service", service},
  };
}

// The unit is queried with no explicit name (std::nullopt) before delegating.
Result<EndpointInventory> collect_endpoint_inventory() {
  return collect_endpoint_inventory_with(query_endpoint_service(std::nullopt));
}

Result<EndpointInventory> collect_endpoint_inventory_with(const Result<json::Json>& unit_query) {
  auto exe = current_exe_string();
  // The only failure path: every later step yields a value.
  if (!exe) return fail(exe.error());
  // One timestamp shared by all three objects.
  const std::string collected_at = round_trip_utc(now_ms());

  EndpointInventory result;
  result.inventory = inventory_part(os::collect_system_inventory(), collected_at);
  // Posture reads the volumes back from the inventory just built, so both agree.
  result.posture = posture_part(result.inventory["storage"]["volumes"], collected_at);

  // Interactive means a DISPLAY or WAYLAND_DISPLAY is set and non-empty.
  const bool interactive = env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
  result.runtime = json::Json{
      {"schemaVersion", 1},
      {"collectedAt", collected_at},
      {"execution",
       {{"currentExePath", *exe},
        {"userInteractive", interactive},
        {"elevated", is_process_elevated()},
        {"mode", interactive ? "interactive_app" : "background_process"}}},
      {"launch", launch_part(service_for(unit_query, *exe), match_autostart_entries({os::user_autostart_dir()}, *exe),
                             match_autostart_entries(os::system_autostart_dirs(), *exe))},
  };
  // Needs the finished execution object: it adds installHealth and may overwrite the execution
  // mode chosen above.
  complete_runtime(result.runtime);
  return result;
}

}  // namespace korvanel::endpoint
