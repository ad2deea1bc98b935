#pragma once
// The few git facts the workspace views show, read by running the `git`
// program (never through a shell).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::core {

// git may wait on a lock or a slow disk; the views must not hang on it.
inline constexpr std::chrono::milliseconds kGitTimeout{15'000};

// Standard output of `git <args>` run in `folder`, when git started, exited
// with code 0 in time and wrote valid UTF-8; none otherwise.
std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The current branch of the workspace (`git -C <root> rev-parse --abbrev-ref
// HEAD`), trimmed, ill-formed UTF-8 replaced; "" when git fails or the root
// is empty. Blocking: callers run it on the blocking pool.
std::string current_workspace_branch(const std::string& workspace_root);

}  // namespace korvanel::core
