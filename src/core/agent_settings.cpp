/*
 * Reads and edits the agent's JSON configuration files, skills folders and memory folders. Readers
 * go through read_json_file_if_exists, which turns any failure into null, so the list functions
 * return what they can and never fail, and gather joins their per-scope lists in a fixed order.
 * Every writer goes through update_json_file: load_for_update refuses content it cannot read back
 * as an object, the caller's change edits the object, and replace_file writes the whole
 * pretty-printed result to write_target.
 */
#include "core/agent_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <initializer_list>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/dir_walk.hpp"
#include "core/file_write.hpp"
#include "base/pattern.hpp"
#include "core/text.hpp"

namespace korvanel::core {
namespace {

constexpr std::string_view kNoWorkspace = "No workspace folder is set";

// A missing file starts empty; anything we could not read back faithfully is
// refused so that the write never replaces the user's content.
Result<json::Json> load_for_update(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as present and read_file then
  // reports it; only a truly absent path or a path through a non-folder starts empty, and other
  // lstat errors fall through to read_file's own error.
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return json::Json::object();
  auto text = read_file(path);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) {
    return fail("Cannot update " + path_text(path) + ": it is not UTF-8 text; the file was left unchanged");
  }
  // Duplicate keys keep the last value, so a write-back holds one copy of each key with the value
  // that came last.
  auto parsed = json::parse_json(*text, json::Duplicates::LastWins);
  if (!parsed) {
    return fail("Cannot update " + path_text(path) + ": it is not valid JSON (" + parsed.error() +
                "); the file was left unchanged");
  }
  if (!parsed->is_object()) {
    return fail("Cannot update " + path_text(path) + ": it does not hold a JSON object; the file was left unchanged");
  }
  return std::move(*parsed);
}

// A global settings file that the user linked in from a dotfiles folder is
// rewritten where it lives, so the link survives. A link in a project folder
// may have come with a cloned repository: it is replaced, never written
// through.
std::filesystem::path write_target(const std::filesystem::path& path, Scope scope) {
  std::error_code ec;
  if (scope != Scope::Global || !std::filesystem::is_symlink(path, ec)) return path;
  // A link whose target cannot be resolved, such as a dangling one, falls back to the link's own
  // path; a failed link check above also makes is_symlink false.
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved;
}

Status update_json_file(const std::filesystem::path& path, Scope scope, bool create_folder,
                        const std::function<Status(json::Json&)>& change) {
  auto value = load_for_update(path);
  if (!value) return fail(value.error());
  // The change runs before any folder is created or anything written, so a refused change leaves
  // the disk untouched.
  if (auto changed = change(*value); !changed) return changed;
  if (create_folder) {
    if (auto made = create_folders(path.parent_path()); !made) return made;
  }
  return replace_file(write_target(path, scope), json::dump_pretty(*value));
}

// The lists of several scopes joined in the order given.
template <class PerScope>
auto gather(std::initializer_list<Scope> scopes, PerScope per_scope) {
  decltype(per_scope(Scope::Global)) out;
  for (const auto scope : scopes) {
    auto part = per_scope(scope);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::string folder_name(const std::filesystem::path& folder) { return utf8_lossy(folder.filename().native()); }

}  // namespace

// Read errors, non-UTF-8 text and parse errors all give null, like a missing file; a parsed value
// may still be a non-object, which the parsers check for themselves.
json::Json read_json_file_if_exists(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return nullptr;
  auto parsed = json::parse_json(*text, json::Duplicates::LastWins);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

std::vector<McpInfo> parse_mcp_servers(const json::Json& value, Scope scope) {
  std::vector<McpInfo> out;
  if (!value.is_object()) return out;
  const auto servers = value.find("mcpServers");
  if (servers == value.end() || !servers->is_object()) return out;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    McpInfo info;
    // Every member of mcpServers yields one entry, even a non-object one, which keeps its name
    // with an empty command and no args.
    info.name = it.key();
    info.scope = std::string(scope_name(scope));
    const auto& entry = it.value();
    if (entry.is_object()) {
      if (auto c = entry.find("command"); c != entry.end() && c->is_string()) info.command = c->get<std::string>();
      if (auto a = entry.find("args"); a != entry.end()) {
        // Args that are not a list of strings are ignored, leaving args empty.
        if (auto args = json::read_value<std::vector<std::string>>(*a, "args")) info.args = std::move(*args);
      }
      // Only a boolean true disables a server; "disabled": "yes" or 1 leaves it enabled.
      if (auto d = entry.find("disabled"); d != entry.end() && d->is_boolean() && d->get<bool>()) info.enabled = false;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<HookInfo> parse_hooks(const json::Json& value) {
  std::vector<HookInfo> out;
  if (!value.is_object()) return out;
  const auto hooks = value.find("hooks");
  if (hooks == value.end() || !hooks->is_object()) return out;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    const auto& v = it.value();
    // A string value is one command; an array gives one entry per string element or object with a
    // string command, so {"PreToolUse": ["a", {"command": "b"}, 3, ""]} gives two entries and the
    // 3 and "" add nothing.
    if (v.is_string()) {
      out.push_back(HookInfo{it.key(), v.get<std::string>()});
    } else if (v.is_array()) {
      for (const auto& element : v) {
        std::string command;
        if (element.is_object()) {
          if (auto c = element.find("command"); c != element.end() && c->is_string()) command = c->get<std::string>();
        } else if (element.is_string()) {
          command = element.get<std::string>();
        }
        if (!command.empty()) out.push_back(HookInfo{it.key(), std::move(command)});
      }
    }
  }
  return out;
}

std::vector<SkillInfo> list_skills(const std::filesystem::path& agent_folder, Scope scope) {
  // The front matter is the text between a leading --- line and the next --- line; (?s) lets the
  // lazy group span several lines.
  static const Pattern front_matter(R"((?s)^---\s*\n(.*?)\n---)");
  // Blanks after the colon stay on the line: an empty `name:` must fall back
  // to the folder name, not take the next line of the front matter.
  static const Pattern name_line(R"((?m)^name:[^\S\n]*(.+)$)");
  static const Pattern description_line(R"((?m)^description:[^\S\n]*(.+)$)");
  std::vector<SkillInfo> out;
  for (const auto& entry : list_dir(agent_folder / "skills")) {
    if (entry.kind != EntryKind::Directory) continue;
    const auto skill_file = entry.path / "SKILL.md";
    // Folders without a SKILL.md are not skills and are skipped.
    if (!path_exists(skill_file)) continue;
    auto text = read_file(skill_file);
    // An unreadable or non-UTF-8 SKILL.md still lists the skill, under its folder name with no
    // description.
    const std::string content = text && is_valid_utf8(*text) ? std::move(*text) : std::string();
    SkillInfo skill;
    skill.name = utf8_lossy(entry.name);
    skill.scope = std::string(scope_name(scope));
    skill.path = path_text(entry.path);
    if (auto fm = front_matter.find(content); fm && fm->groups[0]) {
      const auto block = *fm->groups[0];
      if (auto n = name_line.find(block); n && n->groups[0]) {
        const auto name = trim_utf8(*n->groups[0]);
        if (!name.empty()) skill.name = std::string(name);
      }
      if (auto d = description_line.find(block); d && d->groups[0]) skill.description = std::string(trim_utf8(*d->groups[0]));
    }
    out.push_back(std::move(skill));
  }
  return out;
}

std::vector<McpInfo> list_mcp_servers(const AgentPaths& paths) {
  // A project scope without a workspace adds nothing, so the global list still comes back.
  return gather({Scope::Global, Scope::Project}, [&](Scope scope) {
    const auto file = mcp_file(paths, scope);
    return file ? parse_mcp_servers(read_json_file_if_exists(*file), scope) : std::vector<McpInfo>{};
  });
}

std::vector<HookInfo> list_hooks(const AgentPaths& paths) {
  return gather({Scope::Global, Scope::Project}, [&](Scope scope) {
    const auto file = settings_file(paths, scope);
    return file ? parse_hooks(read_json_file_if_exists(*file)) : std::vector<HookInfo>{};
  });
}

std::vector<SkillInfo> list_all_skills(const AgentPaths& paths) {
  // Skills list the project scope first, the reverse of MCP servers and hooks.
  return gather({Scope::Project, Scope::Global}, [&](Scope scope) {
    const auto dir = agent_dir(paths, scope);
    return dir ? list_skills(*dir, scope) : std::vector<SkillInfo>{};
  });
}

std::vector<MemoryFileInfo> list_memory_files(const std::filesystem::path& home) {
  std::vector<MemoryFileInfo> out;
  for (const auto& project : list_dir(agent_projects_dir(home))) {
    if (project.kind != EntryKind::Directory) continue;
    // Only a real memory folder is listed; a link there is never followed.
    auto memory_reader = DirReader::open_no_follow(project.path / "memory");
    if (!memory_reader) continue;
    while (auto file = memory_reader->next_dir_entry()) {
      if (file->kind != EntryKind::File) continue;
      out.push_back(MemoryFileInfo{utf8_lossy(file->name), path_text(file->path),
                                   file_size_of(file->path).value_or(0) / 1024, folder_name(project.path)});
    }
  }
  return out;
}

json::Json agent_settings_json(const AgentPaths& paths) {
  json::Json out = json::Json::object();
  const auto global = settings_file(paths, Scope::Global);
  const auto project = settings_file(paths, Scope::Project);
  // A scope without a file path, such as a project with no workspace, reports null just like a
  // missing file.
  out["globalSettings"] = global ? read_json_file_if_exists(*global) : json::Json(nullptr);
  out["projectSettings"] = project ? read_json_file_if_exists(*project) : json::Json(nullptr);
  return out;
}

Status save_mcp_server(const AgentPaths& paths, const std::string& name, const std::string& command,
                       const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       Scope scope) {
  const auto file = mcp_file(paths, scope);
  if (!file) return fail(std::string(kNoWorkspace));
  return update_json_file(*file, scope, true, [&](json::Json& root) -> Status {
    // operator[] adds a null mcpServers member when there is none, which the next line turns into
    // an object.
    auto& servers = root["mcpServers"];
    if (servers.is_null()) servers = json::Json::object();
    // An mcpServers of another type, such as an array, is refused rather than overwritten.
    if (!servers.is_object()) {
      return fail("Cannot update " + path_text(*file) +
                  ": its mcpServers member is not a JSON object; the file was left unchanged");
    }
    json::Json entry = json::Json::object();
    entry["command"] = command;
    entry["args"] = args;
    if (!env.empty()) entry["env"] = env;
    // A server of the same name is replaced whole, so members it had beyond command, args and env,
    // such as disabled, are dropped.
    servers[name] = std::move(entry);
    return {};
  });
}

Status delete_mcp_server(const AgentPaths& paths, const std::string& name, Scope scope) {
  const auto file = mcp_file(paths, scope);
  // Deleting never creates anything: a missing file is an error, and update_json_file is told not
  // to create folders.
  if (!file || !path_exists(*file)) return fail("Config file not found");
  return update_json_file(*file, scope, false, [&](json::Json& root) -> Status {
    // An absent name or a missing mcpServers still succeeds and rewrites the file with the same
    // content, re-formatted.
    if (auto servers = root.find("mcpServers"); servers != root.end() && servers->is_object()) servers->erase(name);
    return {};
  });
}

Status write_agent_setting(const AgentPaths& paths, const std::string& key, const json::Json& value, Scope scope) {
  const auto file = settings_file(paths, scope);
  if (!file) return fail(std::string(kNoWorkspace));
  return update_json_file(*file, scope, true, [&](json::Json& root) -> Status {
    root[key] = value;
    return {};
  });
}

}  // namespace korvanel::core
