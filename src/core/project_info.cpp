#include "core/project_info.hpp"

#include <algorithm>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/dir_walk.hpp"
#include "core/git.hpp"
#include "base/pattern.hpp"
#include "core/text.hpp"
#include "core/workspace.hpp"

namespace korvanel::core {
namespace {

// Looked up linearly by exact, already lower-cased extension. Several extensions name the same
// language, so "cc" and "cpp" both add to "C++" once collect_project_info merges them.
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"rs", "Rust"},         {"js", "JavaScript"},        {"jsx", "JavaScript (JSX)"},
    {"ts", "TypeScript"},   {"tsx", "TypeScript (TSX)"}, {"py", "Python"},
    {"go", "Go"},           {"java", "Java"},            {"kt", "Kotlin"},
    {"c", "C"},             {"cpp", "C++"},              {"cc", "C++"},
    {"cxx", "C++"},         {"h", "C/C++ Header"},       {"hpp", "C/C++ Header"},
    {"cs", "C#"},           {"rb", "Ruby"},              {"php", "PHP"},
    {"swift", "Swift"},     {"html", "HTML"},            {"htm", "HTML"},
    {"css", "CSS"},         {"scss", "SCSS/Sass"},       {"sass", "SCSS/Sass"},
    {"json", "JSON"},       {"yaml", "YAML"},            {"yml", "YAML"},
    {"toml", "TOML"},       {"xml", "XML"},              {"sql", "SQL"},
    {"sh", "Shell"},        {"bash", "Shell"},           {"ps1", "PowerShell"},
    {"md", "Markdown"},     {"vue", "Vue"},              {"svelte", "Svelte"},
    {"dart", "Dart"},       {"r", "R"},                  {"lua", "Lua"},
    {"zig", "Zig"},         {"ex", "Elixir"},            {"exs", "Elixir"},
    {"erl", "Erlang"},      {"hs", "Haskell"},           {"ml", "OCaml"},
    {"mli", "OCaml"},       {"scala", "Scala"},          {"clj", "Clojure"},
    {"cljs", "Clojure"},
};

// Data formats hold no TODO comments worth showing.
bool is_todo_extension(std::string_view extension) {
  // Any extension with a language qualifies except json and xml, so "md" and "yaml" files are
  // still sampled.
  return extension != "json" && extension != "xml" && language_for_extension(extension).has_value();
}

// Lines as the editor sees them: split at line feeds, a carriage return
// before the feed dropped, no empty line after a final feed.
std::vector<std::string_view> text_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", "a\n\nb" keeps the empty middle line, and empty text gives no
  // lines; the views point into the text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = last ? text.size() : end + 1;
  }
  return lines;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  auto content = read_file(file);
  // Both a read failure and invalid UTF-8 give none, which every counter below turns into 0.
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

std::string forward_slashes(std::string_view path) { return replace_all(std::string(path), "\\", "/"); }

std::string relative_todo_path(const std::filesystem::path& file, const std::string& root) {
  std::string path = forward_slashes(path_text(file));
  const std::string prefix = forward_slashes(root);
  // With root "/w/app", the file "/w/app/src/x.rs" becomes "src/x.rs", with the slashes after the
  // prefix skipped; a path that does not start with the root is kept whole.
  if (!path.starts_with(prefix)) return path;
  std::size_t cut = prefix.size();
  while (cut < path.size() && path[cut] == '/') ++cut;
  return path.substr(cut);
}

void sample_todos(const DirEntry& entry, const std::string& root, std::vector<TodoEntry>& todos) {
  // Only regular files: a FIFO or device node would block the read.
  if (entry.kind != EntryKind::File) return;
  // The size is checked before reading, so an oversized file is never loaded; lstat gives the
  // entry's own size.
  const auto size = file_size_of(entry.path);
  if (!size || *size >= kMaxTodoFileBytes) return;
  const auto text = read_text(entry.path);
  if (!text) return;
  std::uint32_t number = 0;
  for (const auto line : text_lines(*text)) {
    ++number;
    // Checked on every line before matching, so the shared list stops at kMaxTodos even partway
    // through a file.
    if (todos.size() >= kMaxTodos) return;
    if (line.find("TODO") == std::string_view::npos && line.find("FIXME") == std::string_view::npos) continue;
    // Lines are numbered from 1, and the stored text is trimmed and then cut by utf8_prefix to
    // kMaxTodoTextChars.
    todos.push_back(TodoEntry{relative_todo_path(entry.path, root), number,
                              std::string(utf8_prefix(trim_utf8(line), kMaxTodoTextChars))});
  }
}

std::uint32_t count_members(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key, or a value that is not an object, counts 0.
  if (it == object.end() || !it->is_object()) return 0;
  return static_cast<std::uint32_t>(it->size());
}

void add_dependency_file(std::vector<DependencyFile>& out, const std::filesystem::path& file, std::string name,
                         std::uint32_t (*count)(const std::filesystem::path&)) {
  // path_exists follows links. A manifest that exists but cannot be read is still listed, with
  // count 0.
  if (path_exists(file)) out.push_back(DependencyFile{std::move(name), count(file)});
}

}  // namespace

std::optional<std::string_view> language_for_extension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  for (const auto& [ext, name] : kLanguages) {
    if (ext == extension) return name;
  }
  return std::nullopt;
}

void scan_languages_and_todos(const std::filesystem::path& folder, const std::string& project_root,
                              LanguageScan& scan, const ScanLimits& limits) {
  struct Frame {
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  // visited counts entries across all levels, so max_entries bounds the whole walk rather than
  // each folder.
  std::size_t visited = 0;
  std::vector<Frame> stack;
  // Each listing is read whole and closed before going deeper, so a deep
  // tree costs memory rather than open descriptors; the loop (not recursion)
  // keeps a deep tree off the thread's stack.
  if (auto reader = DirReader::open(folder)) stack.push_back(Frame{reader->rest(limits.max_entries)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The entry is moved out first because the push_back below may reallocate the stack and leave
    // `frame` dangling.
    DirEntry entry = std::move(frame.entries[frame.next++]);
    if (++visited > limits.max_entries) return;
    if (entry.kind == EntryKind::Directory) {
      if (is_ignored_dir_name(entry.name)) continue;
      if (auto child = DirReader::open_child(entry)) {
        // visited is at most max_entries here, since the check above would have returned
        // otherwise, so the remaining budget cannot wrap.
        stack.push_back(Frame{child->rest(limits.max_entries - visited)});
      }
      continue;
    }
    // Links are neither followed nor counted. Other kinds such as FIFOs are counted as files, but
    // sample_todos skips them.
    if (entry.kind == EntryKind::Link) continue;
    ++scan.file_count;
    const auto extension = file_extension(entry.name);
    if (!extension) continue;
    // Lower-cased, so "Main.RS" counts under "rs"; only extensions with a language enter
    // extension_counts.
    const std::string lower = lower_ascii(*extension);
    if (language_for_extension(lower)) ++scan.extension_counts[lower];
    if (scan.todos.size() < kMaxTodos && is_todo_extension(lower)) sample_todos(entry, project_root, scan.todos);
  }
}

std::uint32_t count_cargo_dependencies(const std::filesystem::path& file) {
  // Matches [dependencies], [dev-dependencies] and dotted forms such as [dependencies.serde] at a
  // line start. Being static, each pattern is compiled once.
  static const Pattern header(R"((?m)^\[(dev-)?dependencies(\.[^\]]+)?\])");
  static const Pattern next_table(R"((?m)^\[)");
  const auto text = read_text(file);
  if (!text) return 0;
  std::uint32_t count = 0;
  std::size_t pos = 0;
  while (auto found = header.find(*text, pos)) {
    const std::size_t begin = found->end;
    // A table body runs from just after its header to the next line beginning with "[", or to the
    // end of the text.
    const auto next = next_table.find(*text, begin);
    const std::size_t end = next ? next->begin : text->size();
    for (const auto line : text_lines(std::string_view(*text).substr(begin, end - begin))) {
      const auto t = trim_utf8(line);
      // For a body of serde = "1", then "# x", then [features], this counts 1: only lines holding
      // "=" that are neither comments nor headers count.
      if (!t.empty() && !t.starts_with('#') && !t.starts_with('[') && t.find('=') != std::string_view::npos) ++count;
    }
    pos = found->end;
  }
  return count;
}

std::uint32_t count_package_json_dependencies(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text) return 0;
  // With LastWins, a duplicated key counts once; a top-level value that is not an object gives 0.
  const auto parsed = json::parse_json(*text, json::Duplicates::LastWins);
  if (!parsed || !parsed->is_object()) return 0;
  return count_members(*parsed, "dependencies") + count_members(*parsed, "devDependencies");
}

std::uint32_t count_requirements(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text) return 0;
  std::uint32_t count = 0;
  for (const auto line : text_lines(*text)) {
    const auto t = trim_utf8(line);
    // Lines starting with "-" are options such as -r or -e, not packages, so "flask==2", "# web",
    // "-r base.txt" counts 1.
    if (!t.empty() && !t.starts_with('#') && !t.starts_with('-')) ++count;
  }
  return count;
}

std::uint32_t count_go_mod_requirements(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text) return 0;
  std::uint32_t count = 0;
  bool in_block = false;
  for (const auto raw : text_lines(*text)) {
    const auto line = trim_utf8(raw);
    // A "require (" line opens a block whose non-empty lines each count until ")"; a one-line
    // "require x v1" counts 1 on its own.
    if (line.starts_with("require (")) {
      in_block = true;
    } else if (in_block) {
      if (line == ")") in_block = false;
      else if (!line.empty()) ++count;
    } else if (line.starts_with("require ") && line.find('(') == std::string_view::npos) {
      ++count;
    }
  }
  return count;
}

Result<ProjectInfo> collect_project_info(const std::string& folder, const ScanLimits& limits) {
  const std::filesystem::path root(folder);
  // path_exists follows links, so a root given as a link to a folder is accepted.
  if (!path_exists(root)) return fail("Workspace not found: " + folder);

  ProjectInfo info;
  // Each git fact is optional: a failed or timed-out command leaves its field at the default.
  if (auto out = git_output(root, {"branch", "--show-current"})) info.branch = std::string(trim_utf8(*out));
  if (auto out = git_output(root, {"log", "--oneline", "-10"})) {
    for (const auto line : text_lines(*out)) info.recent_commits.emplace_back(line);
  }
  if (auto out = git_output(root, {"shortlog", "-sn", "--all"})) {
    for (const auto line : text_lines(*out)) {
      if (!trim_utf8(line).empty()) ++info.contributors_count;
    }
  }

  LanguageScan scan;
  scan_languages_and_todos(root, folder, scan, limits);
  // Keyed by name, so languages with equal counts stay in alphabetical order through the stable
  // sort by file count, largest first.
  std::map<std::string, std::uint32_t> per_language;
  for (const auto& [extension, count] : scan.extension_counts) {
    // The dereference holds because extension_counts only ever takes extensions that
    // language_for_extension knows.
    per_language[std::string(*language_for_extension(extension))] += count;
  }
  for (auto& [name, count] : per_language) info.languages.push_back(LanguageStat{name, count});
  std::stable_sort(info.languages.begin(), info.languages.end(),
                   [](const LanguageStat& a, const LanguageStat& b) { return a.file_count > b.file_count; });
  info.todos = std::move(scan.todos);
  info.total_files = scan.file_count;

  add_dependency_file(info.dependency_files, root / "package.json", "package.json", count_package_json_dependencies);
  // The Cargo.toml under kDesktopShellFolder is listed only when the root has none.
  const bool has_cargo = path_exists(root / "Cargo.toml");
  add_dependency_file(info.dependency_files, root / "Cargo.toml", "Cargo.toml", count_cargo_dependencies);
  if (!has_cargo) {
    add_dependency_file(info.dependency_files, root / kDesktopShellFolder / "Cargo.toml",
                        std::string(kDesktopShellFolder) + "/Cargo.toml", count_cargo_dependencies);
  }
  add_dependency_file(info.dependency_files, root / "requirements.txt", "requirements.txt", count_requirements);
  add_dependency_file(info.dependency_files, root / "go.mod", "go.mod", count_go_mod_requirements);
  return info;
}

}  // namespace korvanel::core
