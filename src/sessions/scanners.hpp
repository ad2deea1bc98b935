#pragma once
// Discovery of the three agent CLIs' conversation files under the user's
// home folder. Files are read afresh at every call and never changed; only
// the head and the tail of a file are read, so long sessions cost no more
// than short ones.
#include <filesystem>
#include <string_view>
#include <vector>

#include "sessions/session.hpp"

namespace korvanel::sessions {

// Size floors below which a file holds no conversation worth listing.
inline constexpr std::uint64_t kClaudeMinBytes = 2'048;
inline constexpr std::uint64_t kCodexMinBytes = 512;
inline constexpr std::uint64_t kGeminiMinBytes = 256;
// The preview is looked for in this many final bytes of a file.
inline constexpr std::uint64_t kPreviewTailBytes = 8'192;
// Lines read from the head of a file for its fields.
inline constexpr std::size_t kClaudeHeadLines = 20;
inline constexpr std::size_t kCodexHeadLines = 30;
// Characters of the first user text kept as a Gemini CLI session's name.
inline constexpr std::size_t kGeminiNameChars = 80;

// Each agent's sessions that belong to `path`, newest first; with `limited`
// cut to that agent's limit. Folders that are missing or unreadable give
// nothing; unreadable or malformed files and lines are skipped.
std::vector<Session> scan_claude_sessions(std::string_view path, bool limited);
std::vector<Session> scan_codex_sessions(std::string_view path, bool limited);
std::vector<Session> scan_gemini_sessions(std::string_view path, bool limited);

// The three limited scans joined (Claude Code, Codex, Gemini CLI), newest first.
std::vector<Session> collect_agent_sessions(std::string_view path);
// The first 20 of collect_agent_sessions.
std::vector<Session> sessions_for_project(std::string_view path);
// The first 50 sessions of the workspace folder.
std::vector<Session> list_recent_sessions(std::string_view workspace_root);

// Appends every "*.jsonl" file under `folder`, depth first in listing order.
// Links to folders are not followed, so a link loop cannot recurse forever.
void find_codex_rollout_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

}  // namespace korvanel::sessions
