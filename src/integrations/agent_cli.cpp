/*
 * Checks which agent programs can be found on PATH, reads Claude Code's version by running it, and
 * takes only the subscription type from its credentials file. The two command functions wrap these
 * answers as JSON. utility_script_command only prepares process options; wait_for_child_output
 * runs them with both streams captured.
 */
#include "integrations/agent_cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "os/paths.hpp"

namespace korvanel::integrations {
namespace {

// The subscription type and nothing else: the same file holds the
// account's tokens, which must not travel any further than this function.
std::string read_subscription_type(const std::filesystem::path& credentials) {
  auto text = read_file(credentials);
  if (!text) return {};
  // A key repeated in the file takes its last value instead of failing the parse.
  auto parsed = json::parse_json(*text, json::Duplicates::LastWins);
  if (!parsed || !parsed->is_object()) return {};
  const auto oauth = parsed->find("claudeAiOauth");
  // Each missing or mistyped level yields an empty plan rather than an error.
  if (oauth == parsed->end() || !oauth->is_object()) return {};
  const auto type = oauth->find("subscriptionType");
  if (type == oauth->end() || !type->is_string()) return {};
  return type->get<std::string>();
}

bool names_utf8(const char* locale) {
  std::string lower(locale);
  // Lower-cased so "UTF-8", "utf8" and "Utf-8" all match: "en_US.UTF-8" passes, "C" does not.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// The locale the child would use for its character set.
bool child_locale_is_utf8() {
  // The first non-empty variable decides, as in POSIX locale lookup: LC_ALL=C with
  // LANG=en_US.UTF-8 gives false.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return names_utf8(value);
  }
  return false;
}

}  // namespace

bool is_cli_available(std::string_view name) {
  const std::string program(name);
  if (program.empty() || program.find('/') != std::string::npos) return false;
  return find_program(program).has_value();
}

std::vector<std::string> installed_agent_list() {
  std::vector<std::string> installed;
  for (const auto name : kAgentNames) {
    if (is_cli_available(name)) installed.emplace_back(name);
  }
  return installed;
}

Result<nlohmann::json> detect_installed_agents_cmd() {
  nlohmann::json reply = nlohmann::json::object();
  for (const auto name : kAgentNames) reply[std::string(name)] = is_cli_available(name);
  return reply;
}

AgentAccountInfo probe_agent_account() {
  AgentAccountInfo info;
  ProcessOptions version;
  version.argv = {"claude", "--version"};
  version.stderr_mode = OutputMode::Discard;
  version.timeout = kVersionProbeTimeout;
  // Trimming drops surrounding white space such as the final line feed; a run that fails leaves
  // version empty, which makes has_agent false below.
  if (auto run = run_process(version); run && run->success()) info.version = std::string(trim_utf8(utf8_lossy(run->stdout_text)));
  info.has_agent = !info.version.empty();
  info.plan = read_subscription_type(os::home_dir() / ".claude" / ".credentials.json");
  return info;
}

Result<nlohmann::json> get_agent_account_cmd() {
  return json::to_generic(json::write_record(probe_agent_account()));
}

ProcessOptions utility_script_command(std::string_view script) {
  ProcessOptions command;
  command.argv = {"/bin/sh", "-c", std::string(script)};
  // Forced only when the inherited locale is not UTF-8, so a user's own UTF-8 locale is kept.
  if (!child_locale_is_utf8()) command.env["LC_ALL"] = "C.UTF-8";
  return command;
}

Result<ProcessResult> wait_for_child_output(ProcessOptions command) {
  command.stdout_mode = OutputMode::Capture;
  command.stderr_mode = OutputMode::Capture;
  return run_process(command);
}

}  // namespace korvanel::integrations
