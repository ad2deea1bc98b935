#pragma once
// The program's side of the desktop MCP arrangement. The bundle's mcp-dist/
// folder holds our desktop MCP server and a helper script that registers it
// in the configuration of other MCP clients (agent CLIs, code editors); this
// finds the helper, runs it with Node.js for one action and reads its answer.
//
// Every call blocks until Node.js has ended: the command table should run
// the three commands on the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace korvanel::mcp {

inline constexpr std::string_view kHelperScriptName = "korvanel-desktop-mcp-clients.mjs";
inline constexpr std::string_view kBundleFolderName = "mcp-dist";
// The helper reads and writes a handful of small files; one still running
// after this is stuck, and it must not hold its caller for ever.
inline constexpr std::chrono::milliseconds kHelperTimeout{60'000};
// Tells the helper where the automation bridge writes its status file, so
// the server entry it registers finds this desktop.
inline constexpr std::string_view kConfigDirVariable = "KORVANEL_CONFIG_DIR";

// One MCP client as the helper reports it.
struct DesktopMcpClientStatus {
  static constexpr std::string_view kRecordName = "DesktopMcpClientStatus";

  std::string id;     // the provider name that install and remove take
  std::string label;  // display name
  std::string config_path;
  bool config_exists = false;
  bool entry_present = false;  // our server's entry is in the file
  bool detected = false;       // the client application was found
  bool provider_installed = false;
  std::string command;  // what the entry runs
  std::vector<std::string> args;
  std::string launcher_path;
  std::string recommended_action;  // "ready", "install_mcp" or "install_client"
  std::string notes;

  template <class V>
  void fields(V& v) {
    v.required("id", id);
    v.required("label", label);
    v.required("configPath", config_path);
    v.required("configExists", config_exists);
    v.required("entryPresent", entry_present);
    v.required("detected", detected);
    v.required("providerInstalled", provider_installed);
    v.required("command", command);
    v.required("args", args);
    v.required("launcherPath", launcher_path);
    v.required("recommendedAction", recommended_action);
    v.required("notes", notes);
  }
  bool operator==(const DesktopMcpClientStatus&) const = default;
};

// Where the helper is looked for and what it is told.
struct DesktopMcpHelperSetup {
  std::vector<std::filesystem::path> candidates;  // tried in order
  std::filesystem::path config_directory;         // passed as KORVANEL_CONFIG_DIR
  std::chrono::milliseconds timeout = kHelperTimeout;
};

// The helper's possible places for a program at `executable`, in order:
// mcp-dist/ beside it, resources/mcp-dist/ beside it, then the source
// folder's mcp-dist/ recorded at build time (development runs). The first
// two are left out when the executable's path is unknown (empty).
std::vector<std::filesystem::path> desktop_mcp_script_candidates(const std::filesystem::path& executable);

// The setup of the running program: its own candidates and configuration folder.
DesktopMcpHelperSetup default_desktop_mcp_setup();

// The first candidate that exists.
std::optional<std::filesystem::path> find_desktop_mcp_target(const std::vector<std::filesystem::path>& candidates);

// Runs `node <helper> <args...>` in the program's working folder and
// environment and answers the JSON document it printed, or the error text.
Result<nlohmann::json> run_desktop_mcp_helper(const std::vector<std::string>& args,
                                              const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());

// The command bodies: the helper's "list", "install <provider>" and
// "remove <provider>", decoded.
Result<std::vector<DesktopMcpClientStatus>> list_desktop_mcp_targets(
    const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());
Result<DesktopMcpClientStatus> install_desktop_mcp_target(
    std::string_view provider, const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());
Result<DesktopMcpClientStatus> remove_desktop_mcp_target(
    std::string_view provider, const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());

// The commands get_desktop_mcp_targets_cmd, install_desktop_mcp_target_cmd
// {provider} and remove_desktop_mcp_target_cmd {provider}: the bodies'
// results in their JSON form.
Result<nlohmann::json> get_desktop_mcp_targets_cmd(const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());
Result<nlohmann::json> install_desktop_mcp_target_cmd(
    std::string_view provider, const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());
Result<nlohmann::json> remove_desktop_mcp_target_cmd(
    std::string_view provider, const DesktopMcpHelperSetup& setup = default_desktop_mcp_setup());

}  // namespace korvanel::mcp
