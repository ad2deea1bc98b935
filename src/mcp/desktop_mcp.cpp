/*
 * Finds the Node.js helper among candidate paths, runs it as a child process with a timeout, and
 * decodes the JSON it prints. run_desktop_mcp_helper is the one path to the process. list, install
 * and remove pass it their verb and read the answer into DesktopMcpClientStatus records, and the
 * _cmd functions write those back as generic JSON. Each failing stage returns its own error text.
 */
#include "mcp/desktop_mcp.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "os/paths.hpp"

#ifndef KORVANEL_MCP_SOURCE_DIR
#error "KORVANEL_MCP_SOURCE_DIR must name the source tree's mcp-dist folder"
#endif

namespace korvanel::mcp {
namespace {

namespace fs = std::filesystem;

// Where the first ill-formed sequence begins (the size when there is none).
std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // At each position it tries 1 to 4 bytes until a prefix is valid; if none is, or the input
    // runs out first, that position is the answer. Example: for bytes 41 C3, the 41 is valid
    // alone, then C3 has nothing after it to complete it, so 1 is returned.
    std::size_t length = 1;
    while (length <= 4 && pos + length <= bytes.size() && !is_valid_utf8(bytes.substr(pos, length))) ++length;
    if (length > 4 || pos + length > bytes.size()) return pos;
    pos += length;
  }
  return pos;
}

std::string exit_status_text(const ProcessResult& result) {
  // Ended by a signal (ours after the timeout included): there is no code.
  if (result.signal != 0 || result.timed_out) return "unknown";
  return std::to_string(result.exit_code);
}

}  // namespace

std::vector<fs::path> desktop_mcp_script_candidates(const fs::path& executable) {
  std::vector<fs::path> candidates;
  const fs::path folder = executable.parent_path();
  // With an empty executable path or no parent folder, only the build-time source path is offered.
  if (!executable.empty() && !folder.empty()) {
    candidates.push_back(folder / kBundleFolderName / kHelperScriptName);
    candidates.push_back(folder / "resources" / kBundleFolderName / kHelperScriptName);
  }
  candidates.push_back(fs::path(KORVANEL_MCP_SOURCE_DIR) / kHelperScriptName);
  return candidates;
}

DesktopMcpHelperSetup default_desktop_mcp_setup() {
  DesktopMcpHelperSetup setup;
  setup.candidates = desktop_mcp_script_candidates(os::executable_path());
  std::error_code ec;
  setup.config_directory = fs::absolute(config::config_directory(), ec);
  // A folder that cannot be resolved is cleared, so the helper then gets no KORVANEL_CONFIG_DIR at
  // all.
  if (ec) setup.config_directory.clear();
  return setup;
}

std::optional<fs::path> find_desktop_mcp_target(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // An error while checking counts as absent, and the next candidate is tried.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Result<json::Json> run_desktop_mcp_helper(const std::vector<std::string>& args, const DesktopMcpHelperSetup& setup) {
  const auto script = find_desktop_mcp_target(setup.candidates);
  if (!script) return fail("Could not resolve packaged Desktop MCP clients bundle");

  ProcessOptions options;
  // Example: args {"list"} give the command line node <script> list.
  options.argv = {"node", script->string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (!setup.config_directory.empty()) options.env[std::string(kConfigDirVariable)] = setup.config_directory.string();
  options.timeout = setup.timeout;
  auto ran = run_process(options);
  if (!ran) {
    std::string shown = script->string();
    // Only the message's copy uses forward slashes; the path that was run is unchanged.
    std::ranges::replace(shown, '\\', '/');
    return fail(fmt::format("Failed to launch Desktop MCP clients helper {}: {}", shown, ran.error()));
  }

  const std::string& out = ran->stdout_text;
  if (!is_valid_utf8(out)) {
    return fail(fmt::format("Desktop MCP clients helper returned invalid UTF-8: invalid UTF-8 sequence at byte {}",
                            first_invalid_utf8(out)));
  }
  // Stderr that is not UTF-8 is treated as empty, so it never reaches a message.
  const std::string_view err = is_valid_utf8(ran->stderr_text) ? std::string_view(ran->stderr_text) : "";

  if (!ran->success()) {
    // Trimmed stderr becomes the error when it has text; otherwise the message gives the exit
    // code, or unknown after a signal or timeout.
    const std::string_view reason = trim_utf8(err);
    if (!reason.empty()) return fail(std::string(reason));
    return fail(fmt::format("Desktop MCP clients helper failed with status {}", exit_status_text(*ran)));
  }

  const std::string_view trimmed = trim_utf8(out);
  auto parsed = json::parse_json(trimmed);
  if (!parsed) {
    // Both the parser's error and the whole trimmed output are quoted in the message.
    return fail(fmt::format("Desktop MCP clients helper produced invalid JSON: {} ({})", parsed.error(), trimmed));
  }
  return std::move(*parsed);
}

Result<std::vector<DesktopMcpClientStatus>> list_desktop_mcp_targets(const DesktopMcpHelperSetup& setup) {
  auto value = run_desktop_mcp_helper({"list"}, setup);
  if (!value) return fail(value.error());
  // The list answer is decoded as a vector of the same status records.
  auto targets = json::read_value<std::vector<DesktopMcpClientStatus>>(*value, "");
  if (!targets) return fail(fmt::format("Invalid Desktop MCP targets payload: {}", targets.error()));
  return targets;
}

namespace {

// "install" or "remove": the action is also the payload's name in the error.
Result<DesktopMcpClientStatus> change_target(std::string_view action, std::string_view provider,
                                             const DesktopMcpHelperSetup& setup) {
  // The verb comes before the provider; the answer must be a single record whose fields are all
  // declared required.
  auto value = run_desktop_mcp_helper({std::string(action), std::string(provider)}, setup);
  if (!value) return fail(value.error());
  auto status = json::read_record<DesktopMcpClientStatus>(*value);
  if (!status) return fail(fmt::format("Invalid Desktop MCP {} payload: {}", action, status.error()));
  return status;
}

}  // namespace

Result<DesktopMcpClientStatus> install_desktop_mcp_target(std::string_view provider,
                                                          const DesktopMcpHelperSetup& setup) {
  return change_target("install", provider, setup);
}

Result<DesktopMcpClientStatus> remove_desktop_mcp_target(std::string_view provider,
                                                         const DesktopMcpHelperSetup& setup) {
  return change_target("remove", provider, setup);
}

Result<json::Json> get_desktop_mcp_targets_cmd(const DesktopMcpHelperSetup& setup) {
  auto targets = list_desktop_mcp_targets(setup);
  if (!targets) return fail(targets.error());
  return json::to_generic(json::write_value(*targets));
}

Result<json::Json> install_desktop_mcp_target_cmd(std::string_view provider, const DesktopMcpHelperSetup& setup) {
  auto status = install_desktop_mcp_target(provider, setup);
  if (!status) return fail(status.error());
  return json::to_generic(json::write_record(*status));
}

Result<json::Json> remove_desktop_mcp_target_cmd(std::string_view provider, const DesktopMcpHelperSetup& setup) {
  auto status = remove_desktop_mcp_target(provider, setup);
  if (!status) return fail(status.error());
  return json::to_generic(json::write_record(*status));
}

}  // namespace korvanel::mcp
