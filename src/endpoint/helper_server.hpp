#pragma once
// The `--session-helper` role: the copy of the program that runs in the
// user's desktop session and serves its screen capture, UI automation,
// input and previews to the program's other processes over HTTP on
// 127.0.0.1, at a port the system picks.
//
// Start-up: bind, write a fresh token (0600, beside the status file), write
// the status file with the port (from then on callers see the helper
// running), rewrite it every 2 s on a thread of its own, start the preview
// refresher, then serve on one thread: requests are handled one after the
// other, and every operation runs on that thread. Nothing removes the files
// when the helper ends; the next start replaces the token.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "endpoint/helper_routes.hpp"

namespace korvanel::endpoint {

inline constexpr int kHelperStatusLoopMs = 2000;
// A connection that sends nothing for this long is let go.
inline constexpr int kHelperIdleTimeoutSeconds = 30;

// False at once when no argument is `--session-helper`; otherwise runs the
// helper until its server stops (true) or answers why it could not run.
// `--status-file <path>` moves the status file (and the token beside it).
Result<bool> run_session_helper(const std::vector<std::string>& args);

struct HelperLaunch {
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;
  std::optional<std::string> helper_binary;
  std::filesystem::path status_path;
};

// The server sequence on a single-threaded runtime of its own; comes back
// only when serving failed (or could not start), with the reason.
Status serve_session_helper_http(const HelperLaunch& launch);

}  // namespace korvanel::endpoint
