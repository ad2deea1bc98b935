/*
 * Finds a Claude Code session log by id under the home folder's .claude/projects and renders it as
 * Markdown. export_session_markdown checks the id, looks for "<id>.jsonl" in each project folder,
 * and then reads the file line by line. Each line is parsed as JSON, and append_entry adds a
 * heading and text for the entries it recognizes. Lines that are not JSON objects, and entries of
 * other types, add nothing.
 */
#include "sessions/export.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "os/paths.hpp"
#include "sessions/reading.hpp"

namespace korvanel::sessions {
namespace {

namespace fs = std::filesystem;

// The id becomes part of a file name: it must stay one plain name inside a
// project folder, never a path to somewhere else.
bool safe_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The three-character view includes the NUL, which find_first_of would otherwise never see,
  // since a plain string literal stops at it.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> find_session_file(const fs::path& projects, std::string_view id) {
  std::optional<fs::path> found;
  const std::string file_name = std::string(id) + ".jsonl";
  // Only real folders are searched, so a file in projects itself is never matched.
  for (const auto& entry : detail::list_folder(projects)) {
    if (!detail::is_real_folder(entry.path())) continue;
    const fs::path candidate = entry.path() / file_name;
    // When several projects hold the id, the last one listed wins.
    if (detail::regular_file_facts(candidate)) found = candidate;
  }
  return found;
}

// The value at "/message/content", when there is one.
const json::Json* message_content(const json::Json& entry) {
  const auto message = entry.find("message");
  if (message == entry.end() || !message->is_object()) return nullptr;
  const auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

void append_entry(std::string& out, const json::Json& entry) {
  const auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return;
  const auto* content = message_content(entry);
  if (!content) return;
  // A user entry counts only when its content is a plain string. An assistant entry counts only
  // when its content is an array, where text parts become "## Assistant" sections and tool_use
  // parts become "### Tool:" headings.
  if (*type == "user" && content->is_string()) {
    out += fmt::format("## User\n\n{}\n\n", content->get_ref<const std::string&>());
  } else if (*type == "assistant" && content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const auto kind = part.find("type");
      if (kind == part.end()) continue;
      if (*kind == "text") {
        const auto text = part.find("text");
        if (text != part.end() && text->is_string()) {
          out += fmt::format("## Assistant\n\n{}\n\n", text->get_ref<const std::string&>());
        }
      } else if (*kind == "tool_use") {
        const auto name = part.find("name");
        const bool named = name != part.end() && name->is_string();
        // A tool_use part without a string name is still listed, as "tool".
        out += fmt::format("### Tool: {}\n\n", named ? name->get_ref<const std::string&>() : std::string("tool"));
      }
    }
  }
}

}  // namespace

Result<std::string> export_session_markdown(std::string_view session_id) {
  const fs::path home = os::home_dir();
  if (home.empty()) return fail("No home dir");
  if (!safe_session_id(session_id)) return fail(fmt::format("Invalid session id: {}", session_id));
  const auto file = find_session_file(home / ".claude" / "projects", session_id);
  if (!file) return fail(fmt::format("Session file not found: {}", session_id));

  std::string out = "# Session Export\n\n";
  std::string error;
  const bool opened = detail::for_each_line(*file, 0, [&](std::string_view line) {
    // With LastWins, a key repeated within one line keeps its last value; a line that fails to
    // parse is skipped without ending the export.
    auto entry = json::parse_json(line, json::Duplicates::LastWins);
    if (entry && entry->is_object()) append_entry(out, *entry);
  }, &error);
  // False means the file could not be opened; error then holds the reason.
  if (!opened) return fail(error);
  return out;
}

}  // namespace korvanel::sessions
