#pragma once
// The release's files: the update host's download manifest names one asset
// per platform, kind and version; the chosen one is streamed into a private
// folder, checked against its minisign signature (the asset's address plus
// ".sig") and only then given its final name. Nothing downloaded is handed
// on unverified, and a download that fails in any way leaves no file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::updates {

inline constexpr std::string_view kManifestPath = "/download/downloads.json";
inline constexpr std::string_view kKindExe = "exe";
inline constexpr std::string_view kKindPortableZip = "portable-zip";

// Which assets apply where: Windows takes its installer first, then the
// portable zip, and knows the installer that a ".nsis.zip" address implies;
// Linux installs the portable zip of the program files only.
struct AssetPlatform {
  std::string_view os;
  std::vector<std::string_view> kinds;  // in the order they are tried
  bool installer_fallbacks = false;     // the second fetch and the ".nsis.zip" rule
  std::string_view unresolved_text;
};
extern const AssetPlatform kWindowsAssets;
extern const AssetPlatform kLinuxAssets;
const AssetPlatform& this_platform_assets();

struct ResolvedAsset {
  std::string url;
  std::string kind;  // kKindExe or kKindPortableZip
};

// One fetch of the manifest (parsed), or the HTTP client's display text.
using ManifestFetch = std::function<Result<json::Json>()>;

// The first asset of `kind` for `platform` whose file_name holds `version`.
std::optional<ResolvedAsset> scan_manifest(const json::Json& manifest, const AssetPlatform& platform,
                                           std::string_view kind, std::string_view version);
Result<ResolvedAsset> resolve_asset_with(const ManifestFetch& fetch, const AssetPlatform& platform,
                                         std::string_view version, std::string_view download_address);

// Against the update host's manifest, for this platform.
Result<ResolvedAsset> resolve_update_asset(std::string_view version, std::string_view download_address);

// Letters, digits, ".", "-" and "+", not starting with "."; an error naming
// the version otherwise.
Status check_update_version(std::string_view version);

// $XDG_CACHE_HOME/korvanel/updates, made 0700 and checked to be ours.
Result<std::filesystem::path> update_downloads_folder();
std::string update_file_name(std::string_view kind, std::string_view version);

struct DownloadLimits {
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  std::uint64_t max_bytes = 512ull << 20;
};
DownloadLimits download_limits();
void set_download_limits(DownloadLimits limits);  // tests

// Streams, verifies and names the asset; answers its path.
Result<std::filesystem::path> download_update_asset(std::string_view url, std::string_view kind,
                                                    std::string_view version);

struct FetchedAsset {
  std::string url;
  std::string kind;
  std::filesystem::path path;
};
// resolve_update_asset with no download address, then download_update_asset.
Result<FetchedAsset> fetch_update_asset(std::string_view version);

}  // namespace korvanel::updates
