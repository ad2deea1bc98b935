#include "core/git.hpp"

#include "base/process.hpp"
#include "core/text.hpp"

namespace korvanel::core {
namespace {

std::optional<ProcessResult> run_git(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.cwd = std::move(cwd);
  options.stderr_mode = OutputMode::Discard;
  options.timeout = kGitTimeout;
  // A repository on a network share or with a credential helper must never
  // stop to ask anything.
  options.env["GIT_TERMINAL_PROMPT"] = "0";
  auto result = run_process(options);
  if (!result || !result->success()) return std::nullopt;
  return std::move(*result);
}

}  // namespace

std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_git(std::move(argv), folder);
  if (!result || !is_valid_utf8(result->stdout_text)) return std::nullopt;
  return std::move(result->stdout_text);
}

std::string current_workspace_branch(const std::string& workspace_root) {
  // `git -C ""` would answer for whatever folder the program runs in.
  if (workspace_root.empty()) return "";
  auto result = run_git({"git", "-C", workspace_root, "rev-parse", "--abbrev-ref", "HEAD"}, std::nullopt);
  if (!result) return "";
  return std::string(trim_utf8(utf8_lossy(result->stdout_text)));
}

}  // namespace korvanel::core
