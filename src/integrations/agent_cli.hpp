#pragma once
// The agent command-line programs the workbench runs but does not ship:
// whether each can be started here, the installed Claude Code version and
// the account's subscription type, and the process helpers other rooms use
// for short utility scripts.
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/process.hpp"
#include "base/result.hpp"

namespace korvanel::integrations {

// Always in this order.
inline constexpr std::array<std::string_view, 3> kAgentNames = {"claude", "codex", "gemini"};

// How long `claude --version` may take before it counts as not installed.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{15'000};

struct AgentAccountInfo {
  static constexpr std::string_view kRecordName = "AgentAccountInfo";

  bool has_agent = false;  // true when `version` is not empty
  std::string version;     // trimmed output of `claude --version`, or empty
  std::string plan;        // the Claude account's subscription type, or empty
  std::string email;       // never known here: always empty

  template <class V>
  void fields(V& v) {
    v.required("hasAgent", has_agent);
    v.required("version", version);
    v.required("plan", plan);
    v.required("email", email);
  }
};

// True when `name` is an executable program on PATH. A name holding "/" is
// a path, not a program name, and is never looked up.
bool is_cli_available(std::string_view name);

// The agent names for which is_cli_available holds, in the order above.
std::vector<std::string> installed_agent_list();

// {"claude": bool, "codex": bool, "gemini": bool}. Never fails.
Result<nlohmann::json> detect_installed_agents_cmd();

// Runs `claude --version` and reads the subscription type from the Claude
// credentials file. Blocks while the program runs: call it off the UI thread.
// Nothing but the subscription type is read out of the credentials file.
AgentAccountInfo probe_agent_account();

// probe_agent_account as its JSON answer (for the blocking pool).
Result<nlohmann::json> get_agent_account_cmd();

// A one-line utility script for the POSIX shell, with UTF-8 output; not
// started, so the caller can add a folder, environment or timeout.
ProcessOptions utility_script_command(std::string_view script);

// Runs a child to its end while reading its standard output and error to
// their end, and reaps it. Fails only when it cannot be started.
Result<ProcessResult> wait_for_child_output(ProcessOptions command);

}  // namespace korvanel::integrations
