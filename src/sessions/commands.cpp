/*
 * Turns session listings and exports into command-table answers. Listings pass through
 * json::write_value and then to_generic. The export answer is the Markdown string itself, and its
 * error text is passed on unchanged.
 */
#include "sessions/commands.hpp"

#include "base/json.hpp"
#include "config/config.hpp"
#include "sessions/export.hpp"
#include "sessions/scanners.hpp"

namespace korvanel::sessions {

nlohmann::json sessions_json(const std::vector<Session>& sessions) {
  return json::to_generic(json::write_value(sessions));
}

Result<nlohmann::json> get_sessions_cmd() {
  // The configuration is read at every call: it has no copy in memory.
  return sessions_json(list_recent_sessions(config::load_config().workspace_root));
}

Result<nlohmann::json> get_sessions_for_project_cmd(std::string_view project_path) {
  return sessions_json(sessions_for_project(project_path));
}

Result<nlohmann::json> export_session_cmd(std::string_view session_id) {
  auto markdown = export_session_markdown(session_id);
  if (!markdown) return fail(markdown.error());
  return nlohmann::json(std::move(*markdown));
}

}  // namespace korvanel::sessions
