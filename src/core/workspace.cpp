/*
 * Finds workspace folders under the home folder, lists the projects directly inside one workspace
 * with their type and matching session counts, and builds a bounded pre-order outline of a
 * workspace's files. The outline comes from walk_folder, which reads a folder completely, releases
 * its reader, sorts the entries, and then recurses into the subfolders before adding the files.
 * The entry cap ends the whole walk, while the depth limit only stops one branch. Project types
 * come from manifest checks in a fixed order, and session counts are found by comparing match keys
 * by prefix.
 */
#include "core/workspace.hpp"

#include <algorithm>
#include <array>

#include "core/dir_walk.hpp"
#include "core/text.hpp"
#include "sessions/session.hpp"

namespace korvanel::core {
namespace {

constexpr std::array<std::string_view, 10> kWorkspaceRoots = {
    "Documents", "Desktop", "software", "projects", "dev", "repos", "code", "source", "github", "work"};

constexpr std::array<std::string_view, 11> kIgnoredDirNames = {
    "node_modules", ".git", "target", "dist", "build", "__pycache__", ".next", ".nuxt", "vendor", ".venv", "venv"};

// Both the file tree and the project list drop dot-folders as well as the listed tool and build
// folders.
bool hidden_or_ignored(const std::string& name) { return name.starts_with('.') || is_ignored_dir_name(name); }

// Answers false once the walk must stop as a whole.
bool walk_folder(std::optional<DirReader> reader, std::uint32_t depth, std::vector<FileEntry>& out) {
  // Going past the depth limit returns true, so sibling folders are still walked; only the entry
  // cap returns false.
  if (depth > kFileTreeMaxDepth || out.size() >= kFileTreeMaxEntries) return true;
  if (!reader) return true;
  std::vector<DirEntry> dirs;
  std::vector<DirEntry> others;
  while (auto entry = reader->next_dir_entry()) {
    if (entry->kind == EntryKind::Directory) {
      // Only folders are filtered here; files are kept whatever their name, dot-files included.
      if (!hidden_or_ignored(entry->name)) dirs.push_back(std::move(*entry));
    } else {
      others.push_back(std::move(*entry));
    }
  }
  // This folder's reader is released before any child reader is opened, so readers are not held
  // across the recursion.
  reader.reset();
  // The order is case-insensitive ASCII, and the stable sort keeps the read order for names that
  // differ only in case.
  const auto by_name = [](const DirEntry& a, const DirEntry& b) { return lower_ascii(a.name) < lower_ascii(b.name); };
  std::stable_sort(dirs.begin(), dirs.end(), by_name);
  std::stable_sort(others.begin(), others.end(), by_name);

  for (const auto& dir : dirs) {
    // False travels up through every parent, and each parent then returns before its own files
    // loop, so nothing more is added anywhere.
    if (out.size() >= kFileTreeMaxEntries) return false;
    out.push_back(FileEntry{utf8_lossy(dir.name), path_text(dir.path), true, depth, "", 0});
    if (!walk_folder(DirReader::open_child(dir), depth + 1, out)) return false;
  }
  for (const auto& file : others) {
    if (out.size() >= kFileTreeMaxEntries) break;
    const auto extension = file_extension(file.name);
    out.push_back(FileEntry{utf8_lossy(file.name), path_text(file.path), false, depth,
                            extension ? utf8_lossy(*extension) : std::string(),
                            file_size_of(file.path).value_or(0) / 1024});
  }
  return true;
}

std::optional<std::string> project_type_of(const std::filesystem::path& folder) {
  // The first manifest found decides, so a folder with both Cargo.toml and package.json is "rust".
  if (path_exists(folder / "Cargo.toml")) return "rust";
  if (path_exists(folder / "package.json")) return "node";
  if (path_exists(folder / "pyproject.toml") || path_exists(folder / "requirements.txt")) return "python";
  if (path_exists(folder / "go.mod")) return "go";
  if (path_exists(folder / "pom.xml") || path_exists(folder / "build.gradle")) return "java";
  // The folder's entries are read only when no manifest matched, looking for an exact,
  // case-sensitive "sln" or "csproj" extension.
  if (auto reader = DirReader::open(folder)) {
    while (auto entry = reader->next_dir_entry()) {
      const auto extension = file_extension(entry->name);
      if (extension && (*extension == "sln" || *extension == "csproj")) return "dotnet";
    }
  }
  // A repository without any known manifest is typed "git"; a folder with no match is left out of
  // the project list.
  if (path_exists(folder / ".git")) return "git";
  return std::nullopt;
}

}  // namespace

bool is_ignored_dir_name(std::string_view name) {
  return std::find(kIgnoredDirNames.begin(), kIgnoredDirNames.end(), name) != kIgnoredDirNames.end();
}

std::vector<DetectedWorkspace> detect_workspaces(const std::filesystem::path& home) {
  std::vector<DetectedWorkspace> out;
  // Without this check, home / "Documents" would resolve against the current directory.
  if (home.empty()) return out;
  for (const auto root_name : kWorkspaceRoots) {
    const auto root = home / root_name;
    if (!is_directory_following_links(root)) continue;
    std::uint32_t count = 0;
    for (const auto& entry : list_dir(root)) {
      // Links are followed here, unlike in the file walk; a child counts when anything named .git
      // exists inside it.
      if (is_directory_following_links(entry.path) && path_exists(entry.path / ".git")) ++count;
    }
    // Roots with no repositories are left out; the stable sort keeps kWorkspaceRoots order among
    // equal counts.
    if (count > 0) out.push_back(DetectedWorkspace{path_text(root), count});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DetectedWorkspace& a, const DetectedWorkspace& b) { return a.repo_count > b.repo_count; });
  return out;
}

std::vector<FileEntry> walk_workspace_files(const std::filesystem::path& root) {
  std::vector<FileEntry> out;
  if (!is_directory_following_links(root)) return out;
  walk_folder(DirReader::open(root), 0, out);
  return out;
}

std::vector<std::string> normalize_project_paths(std::span<const std::string> cwds) {
  std::vector<std::string> keys;
  keys.reserve(cwds.size());
  // The C++ literal "\\\\" is two backslashes, so doubled backslashes such as escaped Windows
  // paths collapse to one before the key is made.
  for (const auto& cwd : cwds) keys.push_back(sessions::session_match_key(replace_all(cwd, "\\\\", "\\")));
  return keys;
}

std::vector<WorkspaceProject> list_workspace_projects(const std::string& workspace_root,
                                                      std::span<const std::string> session_cwds) {
  std::vector<WorkspaceProject> out;
  const std::filesystem::path root(workspace_root);
  if (!is_directory_following_links(root)) return out;
  const auto keys = normalize_project_paths(session_cwds);
  for (const auto& entry : list_dir(root)) {
    if (entry.kind != EntryKind::Directory || hidden_or_ignored(entry.name)) continue;
    auto type = project_type_of(entry.path);
    if (!type) continue;
    WorkspaceProject project;
    project.name = utf8_lossy(entry.name);
    project.path = path_text(entry.path);
    project.workspace = workspace_root;
    project.project_type = std::move(*type);
    project.has_git = path_exists(entry.path / ".git");
    const auto prefix = sessions::session_match_key(project.path);
    // A session counts when its key starts with the project's key, so sessions in subfolders count
    // as well.
    project.session_count = static_cast<std::uint32_t>(
        std::count_if(keys.begin(), keys.end(), [&](const std::string& key) { return key.starts_with(prefix); }));
    out.push_back(std::move(project));
  }
  std::stable_sort(out.begin(), out.end(), [](const WorkspaceProject& a, const WorkspaceProject& b) {
    // Sorted by lower_utf8 name, so case does not affect the order.
    return lower_utf8(a.name) < lower_utf8(b.name);
  });
  return out;
}

}  // namespace korvanel::core
