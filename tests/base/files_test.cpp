/*
 * Exercises the file helpers in a fresh temporary folder per test. It covers atomic writes that
 * replace content and leave a single entry, owner-only permissions for private files, a readable
 * error when the folder is missing, and moving a corrupt file aside under a new name with its
 * content kept.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.hpp"

namespace korvanel {
namespace {

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  EXPECT_EQ(*read_file(path), "second");
  // Only one entry may remain, so no temporary file from either write is left beside the target.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, PrivateFilesAreOwnerOnly) {
  testing::TempDir dir;
  const auto path = dir / "secret";
  ASSERT_TRUE(write_file_atomic(path, "token", FileMode::Private));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 grants read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, WriteIntoMissingFolderFails) {
  testing::TempDir dir;
  auto r = write_file_atomic(dir / "nope" / "x", "a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to write"), std::string::npos);
}

TEST(Files, SetAsideKeepsTheContent) {
  testing::TempDir dir;
  const auto path = dir / "korvanel.json";
  ASSERT_TRUE(write_file_atomic(path, "{broken"));
  auto moved = set_aside_corrupt(path);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(moved->filename().string().rfind("korvanel.json.corrupt-", 0), 0u);
  EXPECT_EQ(*read_file(*moved), "{broken");
}

}  // namespace
}  // namespace korvanel
