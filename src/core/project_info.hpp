#pragma once
// What one project is made of: git branch, recent commits and contributors,
// languages, TODO and FIXME lines, and how many dependencies its manifests list.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::core {

struct LanguageStat {
  static constexpr std::string_view kRecordName = "LanguageStat";
  std::string name;
  std::uint32_t file_count = 0;
  template <class V>
  void fields(V& v) {
    v.required("name", name);
    v.required("fileCount", file_count);
  }
  bool operator==(const LanguageStat&) const = default;
};

struct TodoEntry {
  static constexpr std::string_view kRecordName = "TodoEntry";
  std::string file;
  std::uint32_t line = 0;
  std::string text;
  template <class V>
  void fields(V& v) {
    v.required("file", file);
    v.required("line", line);
    v.required("text", text);
  }
  bool operator==(const TodoEntry&) const = default;
};

struct DependencyFile {
  static constexpr std::string_view kRecordName = "DependencyFile";
  std::string filename;
  std::uint32_t dep_count = 0;
  template <class V>
  void fields(V& v) {
    v.required("filename", filename);
    v.required("depCount", dep_count);
  }
  bool operator==(const DependencyFile&) const = default;
};

struct ProjectInfo {
  static constexpr std::string_view kRecordName = "ProjectInfo";
  std::string branch;
  std::vector<std::string> recent_commits;
  std::uint32_t contributors_count = 0;
  std::vector<LanguageStat> languages;
  std::vector<TodoEntry> todos;
  std::vector<DependencyFile> dependency_files;
  std::uint32_t total_files = 0;
  template <class V>
  void fields(V& v) {
    v.required("branch", branch);
    v.required("recentCommits", recent_commits);
    v.required("contributorsCount", contributors_count);
    v.required("languages", languages);
    v.required("todos", todos);
    v.required("dependencyFiles", dependency_files);
    v.required("totalFiles", total_files);
  }
};

// The TODO list is a sample for the overview, not an index.
inline constexpr std::size_t kMaxTodos = 20;
inline constexpr std::uint64_t kMaxTodoFileBytes = 512'000;
inline constexpr std::size_t kMaxTodoTextChars = 200;
// A workspace of "/" or a home folder must not keep the walk going for
// minutes: past this many directory entries the language walk stops.
inline constexpr std::size_t kMaxScanEntries = 100'000;

// The sub-folder in which desktop-shell projects keep their native side with
// a Cargo.toml of its own.
inline constexpr std::string_view kDesktopShellFolder = "src-desktop";

struct ScanLimits {
  std::size_t max_entries = kMaxScanEntries;
};

// Language name for a lower-cased extension without the dot.
std::optional<std::string_view> language_for_extension(std::string_view extension);

struct LanguageScan {
  std::map<std::string, std::uint32_t> extension_counts;  // lower-cased extension → files
  std::vector<TodoEntry> todos;
  std::uint32_t file_count = 0;
};

// Walks `folder` depth first outside ignored folders, never through links,
// counting files and languages and sampling TODO/FIXME lines. TODO file
// names are given relative to `project_root`.
void scan_languages_and_todos(const std::filesystem::path& folder, const std::string& project_root,
                              LanguageScan& scan, const ScanLimits& limits = {});

// Dependency counts of the manifests; 0 when the file cannot be read.
std::uint32_t count_cargo_dependencies(const std::filesystem::path& file);
std::uint32_t count_package_json_dependencies(const std::filesystem::path& file);
std::uint32_t count_requirements(const std::filesystem::path& file);
std::uint32_t count_go_mod_requirements(const std::filesystem::path& file);

// Error "Workspace not found: {}" when nothing exists at `folder`.
// Blocking (git runs and a file walk): callers run it on the blocking pool.
Result<ProjectInfo> collect_project_info(const std::string& folder, const ScanLimits& limits = {});

}  // namespace korvanel::core
