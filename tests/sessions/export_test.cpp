/*
 * Checks export_session_markdown against a golden Markdown fixture and against the ways it must
 * fail: an unknown id, an id holding a path part, and a session file or project folder that is a
 * symbolic link. Each test first writes files under an isolated home's .claude/projects folder,
 * then exports by id and compares the text or the error message.
 */
#include "sessions/export.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "sessions/session_files.hpp"
#include "support/test_env.hpp"

namespace korvanel::sessions {
namespace {

namespace fs = std::filesystem;

class SessionExport : public ::testing::Test {
 protected:
  // Each subfolder of this root is a project folder holding <id>.jsonl session files.
  fs::path projects() const { return home_.home() / ".claude" / "projects"; }
  korvanel::testing::IsolatedHome home_;
};

TEST_F(SessionExport, MatchesTheGoldenMarkdown) {
  const fs::path fixtures = korvanel::testing::source_dir() / "tests" / "sessions" / "fixtures";
  auto session = read_file(fixtures / "claude_export_session.jsonl");
  auto golden = read_file(fixtures / "claude_export_session.md");
  ASSERT_TRUE(session && golden) << "fixtures missing under " << fixtures;
  // A line that is not valid UTF-8 adds nothing.
  testing::write_text_file(projects() / "-work-app" / "5f1c2d3e-aaaa-bbbb-cccc-000000000001.jsonl",
                           *session + "{\"type\":\"user\",\"message\":{\"content\":\"\xFF\"}}\n");
  // An empty second project folder means the id is looked up among several project folders rather
  // than in one fixed place.
  fs::create_directories(projects() / "-work-other");

  auto markdown = export_session_markdown("5f1c2d3e-aaaa-bbbb-cccc-000000000001");
  ASSERT_TRUE(markdown) << markdown.error();
  // The comparison is exact, so any change in headings, spacing or line feeds fails here.
  EXPECT_EQ(*markdown, *golden);
}

TEST_F(SessionExport, UnknownIdIsNotFound) {
  fs::create_directories(projects() / "-work-app");
  auto missing = export_session_markdown("no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session file not found: no-such-session");

  // The error is the same whether the projects folder exists without the file or is gone
  // altogether.
  fs::remove_all(projects());
  missing = export_session_markdown("no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session file not found: no-such-session");
}

TEST_F(SessionExport, IdsThatNameOtherFilesAreRefused) {
  // Files that a path in the id would reach from a project folder.
  fs::create_directories(projects() / "-work-app");
  testing::write_text_file(home_.home() / ".claude" / "secret.jsonl",
                           R"({"type":"user","message":{"content":"private"}})" "\n");
  testing::write_text_file(home_.home() / "notes.jsonl", R"({"type":"user","message":{"content":"private"}})" "\n");
  // Each id holds a forward or back slash, is one or two dots, is empty, or has an embedded NUL.
  // The "Invalid session id" message keeps these apart from ids that are merely not found.
  const std::string ids[] = {"../../secret", "../../../notes", "sub/id", "..\\..\\secret", ".", "..", "",
                             std::string("ab\0cd", 5)};
  for (const auto& id : ids) {
    auto refused = export_session_markdown(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "Invalid session id: " + id);
  }
}

// A session file planted as a link to a file elsewhere is not exported.
TEST_F(SessionExport, ALinkedSessionFileIsNotExported) {
  const fs::path secret = home_.root().path() / "secret.jsonl";
  testing::write_text_file(secret, R"({"type":"user","message":{"content":"private"}})" "\n");
  fs::create_directories(projects() / "-work-app");
  fs::create_symlink(secret, projects() / "-work-app" / "planted.jsonl");
  // This linked project folder leads to the home root, where secret.jsonl lies, so "secret" would
  // be found through it if links were followed.
  fs::create_directory_symlink(home_.root().path(), projects() / "-work-linked");
  for (const char* id : {"planted", "secret"}) {
    auto exported = export_session_markdown(id);
    ASSERT_FALSE(exported) << id;
    EXPECT_EQ(exported.error(), std::string("Session file not found: ") + id);
  }
}

}  // namespace
}  // namespace korvanel::sessions
