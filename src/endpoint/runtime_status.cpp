/*
 * Builds the endpoint runtime status by reading each source once: the inventory's runtime object,
 * the published status of the service host, session helper and maintenance host, the systemd unit
 * query, the staged bundle and the promotion status file. A reader that fails or answers a
 * non-object is replaced by a fixed fallback object, so every fact field gets filled.
 * observe_with_unit gathers these reads into RuntimeFacts, and assess_endpoint_runtime turns them
 * into the status JSON. get_endpoint_runtime_status makes the unit query once and hands the same
 * result to both the inventory and the facts.
 */
#include "endpoint/runtime_status.hpp"

#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "endpoint/bundle.hpp"
#include "endpoint/install_health.hpp"
#include "endpoint/inventory.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_control.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/session_helper.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallDir = "/opt/korvanel";

// Any error while checking counts as absent, so an unreadable parent directory gives false instead
// of an exception.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// True only for a JSON object holding key with boolean true; a missing key, a string such as
// "true", or a non-object all give false.
bool is_true(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The member is returned as found, whatever its type, including null; fallback is used only when
// object is not an object or lacks the key.
json::Json member_or(const json::Json& object, std::string_view key, json::Json fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// A read that failed, or that succeeded with a non-object such as an array, yields fallback;
// otherwise the read object is moved out.
json::Json read_or(Result<json::Json> read, json::Json fallback) {
  return read && read->is_object() ? std::move(*read) : std::move(fallback);
}

// Every path this file puts into JSON goes through here, so all of them get the same utf8_lossy
// conversion.
std::string text(const fs::path& path) { return utf8_lossy(path.string()); }

}  // namespace

fs::path endpoint_install_dir() {
  const char* program_files = std::getenv("ProgramFiles");
  // ProgramFiles is used only when it is set, non-empty and valid UTF-8; an empty or malformed
  // value falls back to kInstallDir.
  if (program_files && *program_files && is_valid_utf8(program_files)) return fs::path(program_files) / "korvanel";
  return kInstallDir;
}

json::Json staging_bundle_status() {
  // Returned when any bundle path cannot be resolved; it carries no path fields because none are
  // known.
  const json::Json not_resolved{{"ok", false},
                                {"ready", false},
                                {"manifestPresent", false},
                                {"serviceHostPresent", false},
                                {"sessionHelperPresent", false}};
  const auto root = endpoint_agent_bundle_dir();
  const auto manifest = bundle_manifest_path();
  const auto agent = bundle_service_host_path();
  const auto helper = bundle_session_helper_path();
  const auto maintenance = bundle_maintenance_host_path();
  const auto mcp = bundle_mcp_dist_path();
  if (!root || !manifest || !agent || !helper || !maintenance || !mcp) return not_resolved;

  // Whatever staging says (an account that may not stage, say), what is
  // there is reported below.
  if (!path_exists(*manifest) || !path_exists(*agent)) (void)stage_endpoint_agent_bundle();

  // These stay null when the manifest is missing, unreadable, not an object or lacks the member; a
  // present member is copied whatever its type.
  json::Json version = nullptr;
  json::Json prepared_at = nullptr;
  // Checked after the staging attempt, so a manifest that staging has just written counts as
  // present.
  const bool manifest_present = path_exists(*manifest);
  if (manifest_present) {
    if (auto content = read_file(*manifest)) {
      if (auto parsed = json::parse_json(*content); parsed && parsed->is_object()) {
        version = member_or(*parsed, "version", nullptr);
        prepared_at = member_or(*parsed, "preparedAt", nullptr);
      }
    }
  }
  const bool agent_present = path_exists(*agent);
  // ok only means every path resolved; ready follows the service host binary alone, so a bundle
  // with that binary but no manifest or helper still reads ready.
  return json::Json{
      {"ok", true},
      {"bundleRoot", text(*root)},
      {"manifestPath", text(*manifest)},
      {"manifestPresent", manifest_present},
      {"serviceHostBinary", text(*agent)},
      {"serviceHostPresent", agent_present},
      {"sessionHelperBinary", text(*helper)},
      {"sessionHelperPresent", path_exists(*helper)},
      {"maintenanceHostBinary", text(*maintenance)},
      {"maintenanceHostPresent", path_exists(*maintenance)},
      {"mcpDist", text(*mcp)},
      {"mcpDistPresent", path_exists(*mcp)},
      {"ready", agent_present},
      {"version", version},
      {"preparedAt", prepared_at},
  };
}

json::Json read_promotion_status() {
  // Covers an unresolved path, an exists() error, a failed read and content that is not a JSON
  // object; a file that is simply absent answers ok with present false instead.
  const json::Json unreadable{{"ok", false}, {"present", false}};
  const auto path = promotion_status_path();
  if (!path) return unreadable;
  std::error_code ec;
  const bool present = fs::exists(*path, ec);
  if (ec) return unreadable;
  if (!present) return json::Json{{"ok", true}, {"present", false}, {"statusFile", text(*path)}};
  auto content = read_file(*path);
  if (!content) return unreadable;
  auto parsed = json::parse_json(*content);
  if (!parsed || !parsed->is_object()) return unreadable;
  (*parsed)["present"] = true;
  (*parsed)["statusFile"] = text(*path);
  // The file's own members are kept, and present and statusFile overwrite any members of those
  // names it had.
  return std::move(*parsed);
}

// The facts with the endpoint unit's query already made.
RuntimeFacts observe_with_unit(const json::Json& runtime, const Result<json::Json>& unit_query);

// Makes the unit query for the default service name itself; get_endpoint_runtime_status calls
// observe_with_unit directly to reuse a query it already made.
RuntimeFacts observe_endpoint_runtime(const json::Json& runtime) {
  return observe_with_unit(runtime, query_endpoint_service(std::string(kDefaultServiceName)));
}

RuntimeFacts observe_with_unit(const json::Json& runtime, const Result<json::Json>& unit_query) {
  RuntimeFacts f;
  // Missing execution or launch members become empty objects, so the fact readers are always
  // handed an object.
  const json::Json execution = member_or(runtime, "execution", json::Json::object());
  read_launch_facts(f, member_or(runtime, "launch", json::Json::object()));
  json::Json health = member_or(runtime, "installHealth", nullptr);
  // An installHealth member of the runtime is used only when it is an object; otherwise the
  // profile is computed from the runtime.
  if (!health.is_object()) health = install_health_profile(runtime);
  read_health_facts(f, health, execution);

  f.service_host_runtime = read_or(get_service_host_runtime_status(),
                                   {{"ok", false}, {"present", false}, {"running", false}, {"mode", "service_host"}});
  // With the fallback record both flags are false, because its present and running members are
  // false.
  f.service_host_present = is_true(f.service_host_runtime, "present");
  f.service_host_running = is_true(f.service_host_runtime, "running");
  const json::Json supervision = member_or(f.service_host_runtime, "supervision", json::Json::object());
  f.interactive_session_present = is_true(supervision, "interactiveSessionPresent");

  f.session_helper =
      read_or(get_session_helper_status(), {{"ok", false}, {"present", false}, {"running", false}, {"ready", false}});
  // A running service host reports what it sees in the console session.
  if (const json::Json supervised = member_or(supervision, "sessionHelper", nullptr);
      f.service_host_running && is_true(supervised, "present")) {
    f.session_helper = supervised;
  }
  f.session_helper_running = is_true(f.session_helper, "running");

  // Copied so the runtime status can be attached without changing the caller's query, which
  // get_endpoint_runtime_status also handed to the inventory.
  Result<json::Json> service_status = unit_query;
  if (service_status && service_status->is_object()) (*service_status)["serviceHostRuntime"] = f.service_host_runtime;
  f.session_helper_ready = is_true(f.session_helper, "ready");

  f.service_status = read_or(service_status, {{"ok", false}, {"present", false}});
  f.service_registered = is_true(f.service_status, "present");

  f.maintenance_host = read_or(get_maintenance_host_status(),
                               {{"ok", false}, {"present", false}, {"running", false}, {"ready", false}});
  f.maintenance_host_running = is_true(f.maintenance_host, "running");
  const json::Json ready = member_or(f.maintenance_host, "ready", nullptr);
  // A maintenance host that reports no boolean ready counts as ready exactly when it runs:
  // {running: true} gives true, while {running: true, ready: false} gives false.
  f.maintenance_host_ready = ready.is_boolean() ? ready.get<bool>() : f.maintenance_host_running;

  // Called here, so observing the runtime can stage the bundle as a side effect.
  f.staging_status = staging_bundle_status();
  f.staging_ready = is_true(f.staging_status, "ready");
  f.promotion_status = read_promotion_status();

  const fs::path target = endpoint_install_dir();
  f.target_install_root = text(target);
  f.target_service_host_present = path_exists(target / kServiceHostBinaryName);
  f.target_session_helper_present = path_exists(target / kSessionHelperBinaryName);
  f.target_maintenance_host_present = path_exists(target / kMaintenanceHostBinaryName);
  // Called once every field above is set, so it works from the complete facts.
  derive_registration_facts(f);
  return f;
}

json::Json collect_endpoint_runtime_status(json::Json runtime) {
  // Takes runtime by value and makes its own unit query, unlike get_endpoint_runtime_status, which
  // shares one query with the inventory.
  return assess_endpoint_runtime(observe_endpoint_runtime(runtime));
}

Result<json::Json> get_endpoint_runtime_status() {
  // The inventory's launch service and the service status are one query.
  const auto unit_query = query_endpoint_service(std::string(kDefaultServiceName));
  auto inventory = collect_endpoint_inventory_with(unit_query);
  // Only an inventory failure ends in an error; every later reader has a fallback.
  if (!inventory) return fail(inventory.error());
  json::Json runtime = std::move(inventory->runtime);
  // The runtime object is completed before the facts read it.
  complete_runtime(runtime);
  return assess_endpoint_runtime(observe_with_unit(runtime, unit_query));
}

}  // namespace korvanel::endpoint
