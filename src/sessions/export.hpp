#pragma once
// A Claude Code conversation rendered as Markdown for download.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::sessions {

// The session's user texts, assistant texts and tool calls in file order.
// Errors: "No home dir", "Invalid session id: {}" for an id that could name
// another file than a session of the projects folder, "Session file not
// found: {}", or the reason the file could not be opened.
Result<std::string> export_session_markdown(std::string_view session_id);

}  // namespace korvanel::sessions
