#pragma once
// Workspaces under the home folder, the projects of the configured workspace
// and its file tree. Read-only walks; nothing is cached between calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::core {

struct DetectedWorkspace {
  static constexpr std::string_view kRecordName = "DetectedWorkspace";
  std::string path;
  std::uint32_t repo_count = 0;
  template <class V>
  void fields(V& v) {
    v.required("path", path);
    v.required("repoCount", repo_count);
  }
  bool operator==(const DetectedWorkspace&) const = default;
};

struct WorkspaceProject {
  static constexpr std::string_view kRecordName = "WorkspaceProject";
  std::string name;
  std::string path;
  std::string workspace;
  std::string project_type;
  bool has_git = false;
  std::uint32_t session_count = 0;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
    v.required("path", path);
    v.required("workspace", workspace);
    v.required("projectType", project_type);
    v.required("hasGit", has_git);
    v.required("sessionCount", session_count);
  }
  bool operator==(const WorkspaceProject&) const = default;
};

struct FileEntry {
  static constexpr std::string_view kRecordName = "FileEntry";
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint32_t depth = 0;
  std::string extension;
  std::uint64_t size_kb = 0;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
    v.required("path", path);
    v.required("isDir", is_dir);
    v.required("depth", depth);
    v.required("extension", extension);
    v.required("sizeKb", size_kb);
  }
  bool operator==(const FileEntry&) const = default;
};

// Bounds of the file tree: the page shows a browsable outline, not a mirror.
inline constexpr std::uint32_t kFileTreeMaxDepth = 4;
inline constexpr std::size_t kFileTreeMaxEntries = 500;

// Dependency, build and tool folders that no walk enters.
bool is_ignored_dir_name(std::string_view name);

// Folders under `home` (Documents, Desktop, software, ...) holding git
// repositories, most repositories first. Empty when `home` is empty.
std::vector<DetectedWorkspace> detect_workspaces(const std::filesystem::path& home);

// Pre-order outline of the workspace: folders of each level before its
// files, depths 0 to 4, at most 500 entries. Empty when the root is no folder.
std::vector<FileEntry> walk_workspace_files(const std::filesystem::path& root);

// Session working folders turned into match keys (backslashes to "/",
// lower-cased) so they compare with project paths.
std::vector<std::string> normalize_project_paths(std::span<const std::string> cwds);

// The projects directly inside the workspace root, with the number of agent
// sessions whose working folder lies under each. `workspace_root` is the
// configured text as stored; `session_cwds` the working folders of the
// agent sessions found under it.
std::vector<WorkspaceProject> list_workspace_projects(const std::string& workspace_root,
                                                      std::span<const std::string> session_cwds);

}  // namespace korvanel::core
