/*
 * Tests how an update asset is chosen from the release manifest, which version strings may enter
 * file names, and how an asset is downloaded into a private cache folder. resolve_asset_with takes
 * the manifest fetch as a callable, so the table test can count reads and serve a different asset
 * list on the second read. The UpdateDownload cases run against UpdateWorld's fake host. Through
 * downloads(), they check that every failure leaves no file under the cache root.
 */
#include "updates/asset.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "updates/world.hpp"

namespace korvanel::updates {
namespace {

using testing::UpdateWorld;

// A null argument leaves that key out, which models incomplete manifest entries.
json::Json asset(const char* os, const char* format, const char* name, const char* url) {
  json::Json a = json::Json::object();
  if (os) a["os"] = os;
  if (format) a["format"] = format;
  if (name) a["file_name"] = name;
  if (url) a["url"] = url;
  return a;
}

TEST(UpdateAssets, ResolutionRules) {
  struct Case {
    const char* name;
    const AssetPlatform* platform;
    std::vector<json::Json> first;
    std::vector<json::Json> second;  // the second read of the manifest
    const char* version;
    const char* address;
    std::optional<ResolvedAsset> expected;
    const char* error;
  };
  const auto zip = asset("windows", "portable-zip", "K_1.2.3.zip", "z");
  const auto exe = asset("windows", "exe", "K_1.2.3-setup.exe", "e");
  const Case cases[] = {
      {"zip listed before exe: exe first", &kWindowsAssets, {zip, exe}, {}, "1.2.3", "", ResolvedAsset{"e", "exe"}, ""},
      {"case of os and format ignored", &kWindowsAssets, {asset("Windows", "EXE", "K_1.2.3.exe", "E")}, {}, "1.2.3", "",
       ResolvedAsset{"E", "exe"}, ""},
      {"version in another case does not match", &kWindowsAssets, {asset("windows", "exe", "K_1.2.3-RC.exe", "e")}, {},
       "1.2.3-rc", "", std::nullopt, "Unable to resolve Windows installer asset"},
      {"asset without url skipped", &kWindowsAssets,
       {asset("windows", "exe", "K_1.2.3.exe", nullptr), asset("windows", "exe", "K_1.2.3.exe", "second")}, {},
       "1.2.3", "", ResolvedAsset{"second", "exe"}, ""},
      {"zip when no exe", &kWindowsAssets, {zip}, {}, "1.2.3", "", ResolvedAsset{"z", "portable-zip"}, ""},
      {"exe published by the second read", &kWindowsAssets, {}, {exe}, "1.2.3", "", ResolvedAsset{"e", "exe"}, ""},
      {".nsis.zip address", &kWindowsAssets, {}, {}, "1.2.3", "https://h/K_1.2.3.nsis.zip",
       ResolvedAsset{"https://h/K_1.2.3.exe", "exe"}, ""},
      {".nsis.zip twice", &kWindowsAssets, {}, {}, "1.2.3", "https://h/K.nsis.zip.nsis.zip",
       ResolvedAsset{"https://h/K.exe", "exe"}, ""},
      {"no address, nothing listed", &kWindowsAssets, {}, {}, "1.2.3", "", std::nullopt,
       "Unable to resolve Windows installer asset"},
      {"linux takes its zip", &kLinuxAssets, {exe, asset("linux", "portable-zip", "K_1.2.3.zip", "lz")}, {}, "1.2.3",
       "", ResolvedAsset{"lz", "portable-zip"}, ""},
      {"linux never takes an exe nor a .nsis.zip fallback", &kLinuxAssets,
       {asset("linux", "exe", "K_1.2.3.exe", "le"), zip}, {}, "1.2.3", "https://h/K.nsis.zip", std::nullopt,
       "Unable to resolve Linux installer asset"},
      {"windows-only manifest on linux", &kLinuxAssets, {exe, zip}, {}, "1.2.3", "", std::nullopt,
       "Unable to resolve Linux installer asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    // The first read returns c.first and every later read returns c.second.
    auto fetch = [&]() -> Result<json::Json> {
      ++reads;
      return json::Json{{"assets", reads == 1 ? c.first : c.second}};
    };
    auto resolved = resolve_asset_with(fetch, *c.platform, c.version, c.address);
    if (c.expected) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(resolved->url, c.expected->url);
      EXPECT_EQ(resolved->kind, c.expected->kind);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

// Refused are the empty version and those with a leading dot, a slash, two dots in a row, a
// backslash, a blank or a semicolon. Pre-release and build suffixes pass. Accepted versions become
// fixed names, as the two expectations show.
TEST(UpdateAssets, VersionsThatCouldNameAnotherFileAreRefused) {
  for (const char* bad : {"", ".1.2", "1.2/../x", "1..2", "1.2\\x", "1.2 3", "1.2;rm"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_update_version(bad));
  }
  for (const char* good : {"0.4.298", "1.0.0-alpha.1", "1.0.0+build.5"}) EXPECT_TRUE(check_update_version(good));
  EXPECT_EQ(update_file_name("portable-zip", "0.4.298"), "Korvanel_0.4.298_x64-portable.zip");
  EXPECT_EQ(update_file_name("exe", "0.4.298"), "Korvanel_0.4.298_x64-setup.exe");
}

class UpdateDownload : public UpdateWorld {
 protected:
  // Walks the whole cache root and lists every regular file; returns an empty list when the folder
  // was never created.
  std::vector<std::filesystem::path> downloads() {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path cache = std::getenv("XDG_CACHE_HOME");
    if (!std::filesystem::exists(cache)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }
};

// A 300000-byte asset must arrive intact under the name from update_file_name. lstat checks the
// folder itself rather than a link target, and it must be mode 0700. Exactly one file there means
// no partial copy remains.
TEST_F(UpdateDownload, AVerifiedDownloadLandsInThePrivateFolder) {
  const std::string body(300000, 'z');
  const auto url = publish_asset("9.0.0", body);
  auto fetched = fetch_update_asset("9.0.0");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->url, url);
  EXPECT_EQ(fetched->kind, "portable-zip");
  EXPECT_EQ(fetched->path.filename(), "Korvanel_9.0.0_x64-portable.zip");
  EXPECT_EQ(read_file(fetched->path).value_or(""), body);
  struct stat info {};
  ASSERT_EQ(::lstat(fetched->path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(downloads().size(), 1u);  // no partial file left beside it
}

// Verification fails three ways: a byte flipped at offset 5000 of the 100000-byte body, no
// signature, or a signature from a stranger's key. Each error carries both the general phrase and
// the specific cause, and no file is left behind.
TEST_F(UpdateDownload, AnUnverifiedDownloadLeavesNoFile) {
  const std::string body(100000, 'q');
  KORVANEL_REQUIRE_SIGNER(stranger);
  struct Case {
    const char* name;
    std::function<void(const std::string& asset)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"flipped byte", [&](const std::string& a) { host().flip_asset_byte(a, 5000); }, "does not match the file"},
      {"missing signature",
       [&](const std::string& a) { host().set_asset(a, doubles::UpdateHost::File{body, std::nullopt}); },
       "no signature"},
      {"wrong key",
       [&](const std::string& a) { host().set_asset(a, doubles::UpdateHost::File{body, stranger.sign(body, a)}); },
       "another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_asset("9.0.1", body);
    // The name must match the asset that publish_asset put on the host for this version, or
    // arrange would alter a different file.
    c.arrange("Korvanel_9.0.1_linux.zip");
    auto fetched = fetch_update_asset("9.0.1");
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().find("could not be verified"), std::string::npos) << fetched.error();
    EXPECT_NE(fetched.error().find(c.error), std::string::npos) << fetched.error();
    EXPECT_TRUE(downloads().empty());
  }
}

// A 4096-byte asset exceeds a 1024-byte cap. A 500 ms time-out then ends a stalled request, with a
// 512 MiB cap (512 << 20 bytes) so size is not the cause. Empty limits are passed before the last
// step.
TEST_F(UpdateDownload, FailuresDeleteThePartialFile) {
  publish_asset("9.0.2", std::string(4096, 'a'));
  // Too large for the cap.
  set_download_limits({std::chrono::seconds(30), 1024});
  auto fetched = fetch_update_asset("9.0.2");
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().find("larger than"), std::string::npos) << fetched.error();
  EXPECT_TRUE(downloads().empty());
  // A stalled server ends at the time-out.
  set_download_limits({std::chrono::milliseconds(500), 512ull << 20});
  cloud_.add_fault(doubles::Fault{"GET", "/assets/Korvanel_9.0.2_linux.zip", std::nullopt, std::nullopt, 5000, false, 1});
  fetched = fetch_update_asset("9.0.2");
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(downloads().empty());
  set_download_limits({});
  // A refused version fetches nothing.
  host().clear_requests();
  // "1.2/../../x" fails the version check, so the fake host must record no request at all.
  EXPECT_FALSE(download_update_asset(cloud_.update_url() + "/assets/x.zip", "portable-zip", "1.2/../../x"));
  EXPECT_TRUE(host().requests().empty());
}

}  // namespace
}  // namespace korvanel::updates
