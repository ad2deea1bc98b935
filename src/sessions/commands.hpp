#pragma once
// The session commands of the command table. Their work is blocking file
// I/O; get_sessions_cmd is meant for the blocking pool.
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "sessions/session.hpp"

namespace korvanel::sessions {

// A list of sessions in its answer form.
nlohmann::json sessions_json(const std::vector<Session>& sessions);

// At most 50 sessions of the configured workspace folder. Never fails.
Result<nlohmann::json> get_sessions_cmd();
// At most 20 sessions of one project folder. Never fails.
Result<nlohmann::json> get_sessions_for_project_cmd(std::string_view project_path);
// The Markdown text of a Claude Code session.
Result<nlohmann::json> export_session_cmd(std::string_view session_id);

}  // namespace korvanel::sessions
