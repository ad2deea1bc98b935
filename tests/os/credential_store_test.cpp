// The credential store's files in a temporary XDG_DATA_HOME: what it makes,
// what it refuses and what it never reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/credential_store.hpp"
#include "support/test_env.hpp"

namespace korvanel::os {
namespace {

namespace fs = std::filesystem;
// The app id is appended to each entry's file name after a dot, as entry_file shows.
constexpr std::string_view kApp = "dev.korvanel.desktop";

class CredentialStoreTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;

  // Gives the path the store is expected to use for an entry: "<entry>.<app>" inside
  // credential_folder().
  static fs::path entry_file(std::string_view entry) {
    return credential_folder() / (std::string(entry) + "." + std::string(kApp));
  }
  static std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(credential_folder())) names.push_back(e.path().filename().string());
    return names;
  }
  // lstat reads a symlink's own mode rather than its target's, and the mask keeps only the
  // permission bits.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST_F(CredentialStoreTest, WritesPrivateFilesReadsThemBackAndOverwritesInPlace) {
  ASSERT_TRUE(credential_write("instance_private_key", kApp, "first"));
  // The folder is 0700 and the file 0600, so both are open to the owner alone.
  EXPECT_EQ(mode_of(credential_folder()), 0700u);
  EXPECT_EQ(mode_of(entry_file("instance_private_key")), 0600u);
  EXPECT_EQ(credential_read("instance_private_key", kApp), "first");

  ASSERT_TRUE(credential_write("instance_private_key", kApp, "second"));
  EXPECT_EQ(credential_read("instance_private_key", kApp), "second");
  // Overwriting leaves a single file in the folder, with no temporary or backup left beside it.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"instance_private_key." + std::string(kApp)});

  // The other entry is a file of its own; deleting one leaves the other.
  ASSERT_TRUE(credential_write("controller_private_key", kApp, "c"));
  credential_delete("instance_private_key", kApp);
  EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
  EXPECT_EQ(credential_read("controller_private_key", kApp), "c");
}

TEST_F(CredentialStoreTest, EmptySecretIsAnEntryAndDeletingTwiceIsSilent) {
  // An empty secret is stored and read back as an empty string, which differs from the nullopt of
  // a missing entry.
  ASSERT_TRUE(credential_write("instance_private_key", kApp, ""));
  EXPECT_EQ(credential_read("instance_private_key", kApp), "");
  credential_delete("instance_private_key", kApp);
  // Deleting an entry that is already gone reports nothing.
  credential_delete("instance_private_key", kApp);
  EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
}

TEST_F(CredentialStoreTest, BadEntryNamesAreInitErrors) {
  // Empty names, dots, path separators, a leading dot and a space are all refused, and each error
  // carries the "Keyring init error: " prefix.
  for (const std::string_view name : {"", ".", "..", "../escape", "a/b", ".hidden", "a b"}) {
    const auto written = credential_write(name, kApp, "s");
    ASSERT_FALSE(written) << name;
    EXPECT_TRUE(written.error().starts_with("Keyring init error: ")) << written.error();
    EXPECT_EQ(credential_read(name, kApp), std::nullopt);
  }
  // "../escape" must not leave a file outside the folder.
  EXPECT_FALSE(fs::exists(home.root().path() / "escape.dev.korvanel.desktop"));
}

TEST_F(CredentialStoreTest, UnsafeFoldersAreRefusedAndNothingIsReadThroughThem) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
  };
  // Each case plants a readable 0600 file where the entry would be, but behind a folder that is a
  // symlink or is group-writable. The store must neither read that file nor write there.
  const Case cases[] = {
      {"symlinked folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         std::ofstream(elsewhere / "instance_private_key.dev.korvanel.desktop") << "planted";
         ::chmod((elsewhere / "instance_private_key.dev.korvanel.desktop").c_str(), 0600);
         fs::create_symlink(elsewhere, folder);
       }},
      {"group-writable folder",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         std::ofstream(folder / "instance_private_key.dev.korvanel.desktop") << "planted";
         ::chmod((folder / "instance_private_key.dev.korvanel.desktop").c_str(), 0600);
         ::chmod(folder.c_str(), 0770);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = credential_folder();
    // Each case starts with neither folder present, so the previous case's leftovers do not mix
    // in. The parent is created so that prepare can place the folder itself.
    fs::remove_all(folder);
    fs::remove_all(home.root().path() / "elsewhere");
    fs::create_directories(folder.parent_path());
    c.prepare(folder, home.root().path() / "elsewhere");
    EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
    const auto written = credential_write("instance_private_key", kApp, "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Keyring init error: ")) << written.error();
    // The refused secret must not appear in the error text.
    EXPECT_EQ(written.error().find("new"), std::string::npos);
    fs::remove_all(folder);
  }
}

TEST_F(CredentialStoreTest, FilesThatAreNotPrivatePlainFilesReadAsNotFound) {
  ASSERT_TRUE(credential_write("controller_private_key", kApp, "x"));
  const auto target = entry_file("instance_private_key");

  // A 0644 file is readable by others and so reads as not found.
  std::ofstream(target) << "readable by others";
  ::chmod(target.c_str(), 0644);
  EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
  fs::remove(target);

  std::ofstream(home.root().path() / "outside") << "outside";
  ::chmod((home.root().path() / "outside").c_str(), 0600);
  // A symlink at the entry's path is not followed when reading, even though its target is a
  // private 0600 file.
  fs::create_symlink(home.root().path() / "outside", target);
  EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
  // Writing replaces the link itself; the file it pointed at is untouched.
  ASSERT_TRUE(credential_write("instance_private_key", kApp, "mine"));
  EXPECT_EQ(credential_read("instance_private_key", kApp), "mine");
  std::ifstream outside(home.root().path() / "outside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");
  fs::remove(target);

  // Bytes that are not valid UTF-8 read as not found, even with the right mode.
  std::ofstream(target, std::ios::binary) << "\xff\xfe not utf-8";
  ::chmod(target.c_str(), 0600);
  EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
}

TEST_F(CredentialStoreTest, AnotherDataHomeSeesNothing) {
  ASSERT_TRUE(credential_write("instance_private_key", kApp, "here"));
  testing::TempDir other;
  testing::ScopedEnv env;
  // Pointing XDG_DATA_HOME elsewhere moves the folder, so the entry written earlier is not seen,
  // and another app id sees nothing either.
  env.set("XDG_DATA_HOME", other.path().string());
  EXPECT_EQ(credential_read("instance_private_key", kApp), std::nullopt);
  EXPECT_EQ(credential_read("instance_private_key", "other.app"), std::nullopt);
}

}  // namespace
}  // namespace korvanel::os
