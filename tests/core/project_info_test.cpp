#include "core/project_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "base/json.hpp"
#include "core/commands.hpp"
#include "core/fixture.hpp"
#include "support/test_env.hpp"

namespace korvanel::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_sized;
using testing::write_text;

// git runs for every project; it must not read the real home's settings.
class ProjectScan : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
};

// Folds the language list into a name-to-count map so tests can compare counts without depending
// on list order. A name listed twice keeps only its last count.
std::map<std::string, std::uint32_t> languages_of(const ProjectInfo& info) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& l : info.languages) out[l.name] = l.file_count;
  return out;
}

TEST_F(ProjectScan, CountsLanguagesOutsideIgnoredFoldersAndLinks) {
  TempDir p;
  write_text(p / "a.cpp", "");
  write_text(p / "b.CC", "");
  write_text(p / "src/c.cxx", "");
  write_text(p / "src/d.h", "");
  write_text(p / ".config/e.ts", "");  // dot folders other than the ignored ones are scanned
  write_text(p / "README", "");        // a file without a known extension still counts as a file
  write_text(p / "node_modules/x.js", "");
  write_text(p / "target/y.rs", "");
  TempDir outside;
  write_text(outside / "z.py", "");
  fs::create_directory_symlink(outside.path(), p / "linked-dir");
  fs::create_symlink(p / "a.cpp", p / "linked.cpp");

  // Six files count: a.cpp, b.CC, src/c.cxx, src/d.h, .config/e.ts and README. node_modules and
  // target are skipped, the folder link is not entered and the file link is not counted. b.CC
  // lands under C++, which shows that the extension match ignores case.
  auto info = collect_project_info(p.path().string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->total_files, 6u);
  const std::map<std::string, std::uint32_t> expected = {{"C++", 3}, {"C/C++ Header", 1}, {"TypeScript", 1}};
  EXPECT_EQ(languages_of(*info), expected);
  // With counts of 3, 1 and 1, the language with the most files is listed first.
  EXPECT_EQ(info->languages.front().name, "C++");
  EXPECT_TRUE(info->dependency_files.empty());
}

TEST_F(ProjectScan, NotFoundAndNotAGitRepository) {
  TempDir p;
  // A missing folder is an error whose text names the path.
  EXPECT_EQ(collect_project_info((p / "missing").string()).error(), "Workspace not found: " + (p / "missing").string());

  write_text(p / "main.go", "package main // TODO: start\n");
  auto info = collect_project_info(p.path().string());
  ASSERT_TRUE(info) << info.error();
  // Outside a git repository the git fields stay empty and the call still succeeds.
  EXPECT_EQ(info->branch, "");
  EXPECT_TRUE(info->recent_commits.empty());
  EXPECT_EQ(info->contributors_count, 0u);
  EXPECT_EQ(info->total_files, 1u);
  EXPECT_EQ(languages_of(*info), (std::map<std::string, std::uint32_t>{{"Go", 1}}));
  ASSERT_EQ(info->todos.size(), 1u);
}

TEST_F(ProjectScan, TodoLinesAreTrimmedNumberedAndRelative) {
  TempDir p;
  write_text(p / "src/app.py", "x = 1\n  # TODO tidy this\nnothing to do\n# todo lower case\n\tFIXME: now\r\n");
  write_text(p / "data.json", "{\"TODO\": 1}\n");  // data formats are not scanned
  write_text(p / "notes.txt", "TODO not a source file\n");
  write_text(p / "long.js", "// TODO " + std::string(300, 'y') + "\n");
  write_text(p / "bad.rs", std::string("// TODO \xff\xfe\n"));  // not UTF-8: skipped
  auto info = collect_project_info(p.path().string());
  ASSERT_TRUE(info);
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::string>>> by_file;
  for (const auto& t : info->todos) by_file[t.file].emplace_back(t.line, t.text);
  // Only app.py and long.js give entries; the json, txt and non-UTF-8 Rust files give none.
  ASSERT_EQ(by_file.size(), 2u);
  EXPECT_EQ(by_file["src/app.py"],
            (std::vector<std::pair<std::uint32_t, std::string>>{{2, "# TODO tidy this"}, {5, "FIXME: now"}}));
  ASSERT_EQ(by_file["long.js"].size(), 1u);
  // The 300-character line is cut to exactly kMaxTodoTextChars.
  EXPECT_EQ(by_file["long.js"][0].second.size(), kMaxTodoTextChars);
}

TEST_F(ProjectScan, TodoSizeLimitAndSharedCap) {
  TempDir p;
  // A file of exactly kMaxTodoFileBytes is skipped while one a byte smaller is read, so the size
  // limit is exclusive.
  write_sized(p / "at-limit.ts", "// TODO too big", kMaxTodoFileBytes);
  write_sized(p / "below.ts", "// TODO small enough", kMaxTodoFileBytes - 1);
  auto info = collect_project_info(p.path().string());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->todos.size(), 1u);
  EXPECT_EQ(info->todos[0].file, "below.ts");

  TempDir many;
  std::string lines;
  for (int i = 0; i < 15; ++i) lines += "// TODO " + std::to_string(i) + "\n";
  write_text(many / "a.c", lines);
  write_text(many / "b.c", lines);
  info = collect_project_info(many.path().string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->todos.size(), kMaxTodos);
}

TEST_F(ProjectScan, WalkStopsAtTheEntryCapAndNeverReadsAFifo) {
  TempDir p;
  for (int i = 0; i < 50; ++i) write_text(p / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".py"), "");
  // Reading a FIFO would block the walk until some writer came along.
  ASSERT_EQ(::mkfifo((p / "pipe.py").c_str(), 0600), 0);
  // The count ends below the 20-entry limit but above zero, so the walk stops part way through the
  // five folders.
  LanguageScan scan;
  scan_languages_and_todos(p.path(), p.path().string(), scan, ScanLimits{20});
  EXPECT_LT(scan.file_count, 20u);
  EXPECT_GT(scan.file_count, 0u);

  LanguageScan full;
  // Without ScanLimits the default limit lets the whole tree through.
  scan_languages_and_todos(p.path(), p.path().string(), full);
  EXPECT_EQ(full.file_count, 51u);  // the FIFO counts as a file, unread
}

TEST_F(ProjectScan, DependencyFilesAndCounts) {
  TempDir p;
  write_text(p / "package.json",
             R"({"dependencies": {"a": "1", "b": "2"}, "devDependencies": {"c": "3"}, "peerDependencies": {"d": "4"}})");
  write_text(p / "Cargo.toml", R"([package]
name = "x"

[dependencies]
serde = { version = "1", features = ["derive"] }
tokio.workspace = true
# a comment = no

[build-dependencies]
cc = "1"

[dev-dependencies]
tempfile = "3"

[target.'cfg(unix)'.dependencies]
libc = "0.2"
)");
  write_text(p / "src-desktop/Cargo.toml", "[dependencies]\na = \"1\"\n");  // a top-level Cargo.toml wins
  write_text(p / "requirements.txt", "# pinned\n\n-r base.txt\nrequests==2\n  flask  \n");
  write_text(p / "go.mod", "module x\n\nrequire example.com/one v1.0.0\n\nrequire (\n\texample.com/two v1\n"
                           "\texample.com/three v1\n)\n");
  // package.json counts 3 from dependencies and devDependencies; peerDependencies are left out.
  // Cargo.toml's 3 come from its sections, and the comment line is not counted. requirements.txt
  // counts requests and flask and skips the comment, the blank line and the -r include. go.mod
  // counts the single require plus the two in the block.
  auto info = collect_project_info(p.path().string());
  ASSERT_TRUE(info);
  const std::vector<DependencyFile> expected = {
      {"package.json", 3}, {"Cargo.toml", 3}, {"requirements.txt", 2}, {"go.mod", 3}};
  EXPECT_EQ(info->dependency_files, expected);

  TempDir shell;
  write_text(shell / "src-desktop/Cargo.toml", "[dependencies]\na = \"1\"\n\n[dependencies.b]\nversion = \"2\"\n");
  write_text(shell / "package.json", "not json");
  // With no top-level Cargo.toml, the nested one is reported under its relative path and counts
  // both the plain entry and the [dependencies.b] table. A package.json that is not JSON is still
  // listed, with zero.
  info = collect_project_info(shell.path().string());
  ASSERT_TRUE(info);
  const std::vector<DependencyFile> shell_expected = {{"package.json", 0}, {"src-desktop/Cargo.toml", 2}};
  EXPECT_EQ(info->dependency_files, shell_expected);
}

}  // namespace
}  // namespace korvanel::core
