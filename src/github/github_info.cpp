/*
 * Runs gh in a folder with fixed arguments and keeps its standard output only when the run ended
 * in time, exited with 0 and printed UTF-8. It then parses that output as a JSON list of records.
 * collect_github_info makes three such runs one after the other, each with its own timeout, so the
 * worst case waits three timeouts.
 */
#include "github/github_info.hpp"

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace korvanel::github {

std::optional<std::string> run_gh_json(const std::filesystem::path& folder, const GhArguments& arguments,
                                       std::chrono::milliseconds timeout) {
  // An empty folder would otherwise run gh wherever this program was started,
  // which may well be some other repository.
  if (folder.empty()) return std::nullopt;
  ProcessOptions options;
  // One slot for "gh" plus the six arguments: seven entries and no reallocation.
  options.argv.reserve(arguments.size() + 1);
  options.argv.emplace_back("gh");
  for (const auto argument : arguments) options.argv.emplace_back(argument);
  options.cwd = folder;
  options.stderr_mode = OutputMode::Discard;
  options.timeout = timeout;
  auto ran = run_process(options);
  if (!ran || ran->timed_out || ran->exit_code != 0) return std::nullopt;
  if (!is_valid_utf8(ran->stdout_text)) return std::nullopt;
  return std::move(ran->stdout_text);
}

namespace {

template <class T>
std::vector<T> read_list(const std::optional<std::string>& text) {
  // No output, output that is not JSON, and JSON that does not read as a list of T all give the
  // same empty list, so callers cannot tell them apart.
  if (!text) return {};
  auto parsed = json::parse_json(*text);
  if (!parsed) return {};
  auto list = json::read_value<std::vector<T>>(*parsed, "");
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

GitHubInfo collect_github_info(const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  GitHubInfo info;
  info.prs = read_list<GitHubPr>(run_gh_json(folder, kPrListArguments, timeout));
  info.issues = read_list<GitHubIssue>(run_gh_json(folder, kIssueListArguments, timeout));
  info.ci_runs = read_list<GitHubCiRun>(run_gh_json(folder, kRunListArguments, timeout));
  return info;
}

GitHubInfo get_github_info_cmd(const std::string& workspace) {
  // Uses the default kGhTimeout for each of the three runs.
  return collect_github_info(std::filesystem::path(workspace));
}

}  // namespace korvanel::github
