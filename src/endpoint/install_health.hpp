#pragma once
// Whether the running executable sits in a complete bundle: the desktop
// bundle as users install it (korvanel beside its session helper and
// mcp-dist), or the endpoint agent's service binary (`agent` in the install
// folder). Also the role a process plays, named from its command line for
// install health, the inventory and the runtime status.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvanel::endpoint {

inline constexpr std::string_view kBackgroundHostArg = "--background-host";
inline constexpr std::string_view kServiceHostBinaryName = "agent";
inline constexpr std::string_view kDesktopBinaryName = "korvanel";
inline constexpr std::string_view kMcpDistName = "mcp-dist";

// The first of --service-host, --privileged-action-runner, --session-helper,
// --maintenance-host, --background-host found anywhere in `args` (whole,
// ignoring ASCII case) gives service, privileged_runner, session_helper,
// maintenance_host, background_host; else `fallback`, else interactive_app.
std::string runtime_role_from(const std::vector<std::string>& args, const std::optional<std::string>& fallback);
// The same for this process's own arguments.
std::string runtime_role_from_args(const std::optional<std::string>& fallback = std::nullopt);

// The InstallHealth object of the inventory's runtime object (its
// execution.currentExePath when a string, else the running executable).
// Never fails.
json::Json install_health_profile(const json::Json& runtime);

// runtime.installHealth and runtime.execution.mode set as the inventory
// sets them (a runtime that is no object becomes one).
void complete_runtime(json::Json& runtime);

}  // namespace korvanel::endpoint
