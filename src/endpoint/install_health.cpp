#include "endpoint/install_health.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "endpoint/runtime.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> string_at(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json::Json unknown_health() {
  return json::Json{
      {"status", "unknown"},
      {"profile", "desktop_bundle"},
      {"installKind", "desktop_workspace_bundle"},
      {"runtimeRole", std::string(kRoleDesktopConsole)},
      {"canonicalForEndpoint", false},
      {"plannedSuccessor", "endpoint_agent"},
      {"reason", "current_executable_unresolved"},
      {"installDir", nullptr},
      {"required", json::Json::array()},
      {"recommended", json::Json::array()},
      {"missingRequired", json::Json::array()},
      {"missingRecommended", json::Json::array()},
  };
}

struct Entries {
  json::Json list = json::Json::array();
  json::Json missing = json::Json::array();

  void add(std::string_view key, const fs::path& path) {
    std::error_code ec;
    const bool present = fs::exists(path, ec) && !ec;
    list.push_back({{"key", key}, {"path", utf8_lossy(path.string())}, {"present", present}});
    if (!present) missing.push_back(key);
  }
};

}  // namespace

std::string runtime_role_from(const std::vector<std::string>& args, const std::optional<std::string>& fallback) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRoles = {{
      {kServiceHostArg, "service"},
      {kPrivilegedRunnerArg, "privileged_runner"},
      {kSessionHelperArg, "session_helper"},
      {kMaintenanceHostArg, "maintenance_host"},
      {kBackgroundHostArg, "background_host"},
  }};
  for (const auto& [option, role] : kRoles) {
    if (has_arg_ignoring_case(args, option)) return std::string(role);
  }
  return fallback.value_or("interactive_app");
}

std::string runtime_role_from_args(const std::optional<std::string>& fallback) {
  return runtime_role_from(process_arguments(), fallback);
}

json::Json install_health_profile(const json::Json& runtime) {
  const json::Json execution = runtime.is_object() ? runtime.value("execution", json::Json()) : json::Json();
  fs::path exe;
  if (auto reported = string_at(execution, "currentExePath")) {
    exe = *reported;
  } else if (auto own = current_exe_path()) {
    exe = *own;
  } else {
    return unknown_health();
  }
  const fs::path dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  const bool agent = lower_ascii(utf8_lossy(exe.filename().string())) == kServiceHostBinaryName;

  Entries required;
  Entries recommended;
  required.add("currentExecutable", exe);
  if (!agent) required.add("mainExecutable", dir / kDesktopBinaryName);
  required.add("sessionHelper", dir / kSessionHelperBinaryName);
  recommended.add("mcpDist", dir / kMcpDistName);

  const char* status = !required.missing.empty() ? "broken" : !recommended.missing.empty() ? "degraded" : "healthy";
  return json::Json{
      {"status", status},
      {"profile", agent ? "endpoint_agent" : "desktop_bundle"},
      {"installKind", agent ? "endpoint_agent_runtime" : "desktop_workspace_bundle"},
      {"runtimeRole", agent ? runtime_role_from_args(string_at(execution, "mode")) : std::string(kRoleDesktopConsole)},
      {"canonicalForEndpoint", agent},
      {"plannedSuccessor", agent ? json::Json(nullptr) : json::Json("endpoint_agent")},
      {"installDir", utf8_lossy(dir.string())},
      {"required", std::move(required.list)},
      {"recommended", std::move(recommended.list)},
      {"missingRequired", std::move(required.missing)},
      {"missingRecommended", std::move(recommended.missing)},
  };
}

void complete_runtime(json::Json& runtime) {
  if (!runtime.is_object()) runtime = json::Json::object();
  runtime["installHealth"] = install_health_profile(runtime);
  json::Json& execution = runtime["execution"];
  if (!execution.is_object()) execution = json::Json::object();
  execution["mode"] = runtime_role_from_args(string_at(execution, "mode"));
}

}  // namespace korvanel::endpoint
