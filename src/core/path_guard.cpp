#include "core/path_guard.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "config/config.hpp"
#include "config/workflows.hpp"
#include "core/dir_walk.hpp"
#include "core/file_write.hpp"
#include "core/text.hpp"
#include "os/paths.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;

// Names the automation bridge and the relay give their files beside the
// configuration.
constexpr std::string_view kAutomationStatusPrefix = "automation-bridge-";
constexpr std::string_view kRelayLogName = "relay.log";

std::optional<fs::path> absolute_normal(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

// The canonical form of the longest existing leading part, with the parts
// that do not exist yet appended as they are. The input is lexically normal,
// so what is appended holds no "..", and a link met anywhere in the existing
// part is resolved before the roots are compared.
//
// Whether a leading part exists only changes once along the path (every
// folder above an existing one exists), so the longest one is found by
// halving: a handful of lookups, never one per component, which would make
// a path of many components cost the square of its length.
fs::path resolve_existing(const fs::path& normal) {
  std::vector<fs::path> parts(normal.begin(), normal.end());
  const auto prefix = [&](std::size_t count) {
    fs::path out;
    for (std::size_t i = 0; i < count; ++i) out /= parts[i];
    return out;
  };
  std::error_code ec;
  auto whole = fs::canonical(normal, ec);
  if (!ec) return whole;
  // Invariant: the first `low` parts exist (the root always does), the
  // first `high` do not.
  std::size_t low = normal.has_root_path() ? 1 : 0;
  std::size_t high = parts.size();
  fs::path real = low ? fs::path(parts[0]) : fs::path();
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    auto resolved = fs::canonical(prefix(middle), ec);
    if (ec) {
      high = middle;
    } else {
      low = middle;
      real = std::move(resolved);
    }
  }
  if (low == 0) return normal;
  for (std::size_t i = low; i < parts.size(); ++i) real /= parts[i];
  return real;
}

fs::path canonical_or_normal(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (!ec) return real;
  return absolute_normal(path).value_or(path);
}

// Component by component, so "/work/app2" is not inside "/work/app".
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

bool climbs(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// The program's own files live in the configuration folder (the
// configuration, the workflows, the automation status files with the
// bridge token, the relay log, and the temporary and set-aside copies of
// each) and in the credential store. None of them is the file editor's,
// whatever the workspace root: they hold the remote password's hash and
// the bridge token, and the configuration decides who may log in.
bool is_program_file_name(std::string name) {
  if (name.starts_with('.')) name.erase(0, 1);  // a write's temporary file
  for (const std::string_view prefix : {config::kConfigFileName, config::kWorkflowsFileName,
                                        kAutomationStatusPrefix, kRelayLogName}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool is_program_file(const fs::path& target) {
  const auto folder = target.parent_path();
  const auto data_home = os::xdg_data_home();
  std::vector<fs::path> program_folders = {config::config_directory_of(config::resolve_config_path())};
  if (!data_home.empty()) {
    if (starts_with_components(target, canonical_or_normal(data_home / "korvanel" / "credentials"))) return true;
    // Where the automation status file goes when the configuration path has
    // no folder.
    program_folders.push_back(data_home / "Korvanel");
  }
  if (!is_program_file_name(target.filename().string())) return false;
  return std::any_of(program_folders.begin(), program_folders.end(),
                     [&](const fs::path& program_folder) { return canonical_or_normal(program_folder) == folder; });
}

bool inside_roots(const fs::path& target, const AgentPaths& paths) {
  if (!paths.workspace_root.empty() && starts_with_components(target, canonical_or_normal(paths.workspace_root))) {
    return true;
  }
  return starts_with_components(target, canonical_or_normal(global_agent_dir(paths.home)));
}

bool is_skill_folder(const fs::path& normal, const AgentPaths& paths) {
  struct stat st {};
  if (::lstat(normal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!path_exists(normal / "SKILL.md")) return false;
  std::error_code ec;
  const auto parent = fs::canonical(normal.parent_path(), ec);
  if (ec) return false;
  for (const auto scope : {Scope::Global, Scope::Project}) {
    const auto dir = agent_dir(paths, scope);
    if (!dir) continue;
    std::error_code skills_ec;
    const auto skills = fs::canonical(*dir / "skills", skills_ec);
    if (!skills_ec && skills == parent) return true;
  }
  return false;
}

}  // namespace

std::string access_denied_message(std::string_view path) {
  return "Access denied: path outside workspace or agent config: " + std::string(path);
}

std::optional<fs::path> resolve_allowed_path(std::string_view path, const AgentPaths& paths) {
  // No call of the system takes a longer path; refusing it before any work
  // also bounds what one request can cost.
  if (path.size() >= PATH_MAX) return std::nullopt;
  const auto normal = absolute_normal(fs::path(std::string(path)));
  if (!normal || normal->native().size() >= PATH_MAX || climbs(*normal)) return std::nullopt;
  auto target = resolve_existing(*normal);
  if (climbs(target) || !inside_roots(target, paths) || is_program_file(target)) return std::nullopt;
  return target;
}

bool is_path_allowed(std::string_view path, const AgentPaths& paths) {
  return resolve_allowed_path(path, paths).has_value();
}

Result<std::string> read_agent_file(const std::string& path, const AgentPaths& paths) {
  const auto target = resolve_allowed_path(path, paths);
  if (!target) return fail(access_denied_message(path));
  auto text = read_whole_file(*target);
  if (!text) return fail("Failed to read " + path + ": " + text.error());
  if (!is_valid_utf8(*text)) return fail("Failed to read " + path + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

Status write_agent_file(const std::string& path, std::string_view content, const AgentPaths& paths) {
  const auto target = resolve_allowed_path(path, paths);
  if (!target) return fail(access_denied_message(path));
  // The write goes to the resolved path that was checked, never back through
  // the text as given, and replaces the file by rename, so a link planted
  // where the file will be is replaced rather than followed out of the roots.
  const auto parent = target->parent_path();
  if (!is_directory_following_links(parent)) {
    if (auto made = create_folders(parent); !made) return fail("Failed to create directory: " + made.error());
  }
  if (auto written = replace_file(*target, content); !written) {
    return fail("Failed to write " + path + ": " + written.error());
  }
  return {};
}

Status delete_skill(const std::string& path, const AgentPaths& paths) {
  const auto target = resolve_allowed_path(path, paths);
  if (!target) return fail(access_denied_message(path));
  const auto normal = *absolute_normal(fs::path(path));
  if (!path_exists(normal)) return fail("Skill directory not found: " + path);
  // Only a skill folder may go: the guard alone would let the whole
  // workspace or agent folder be deleted.
  if (!is_skill_folder(normal, paths)) return fail("Not a skill folder: " + path);
  std::error_code ec;
  const auto real = fs::canonical(normal.parent_path(), ec) / normal.filename();
  if (ec) return fail("Failed to delete skill: " + ec.message());
  fs::remove_all(real, ec);
  if (ec) return fail("Failed to delete skill: " + ec.message());
  return {};
}

}  // namespace korvanel::core
