#pragma once
// Installing cloudflared when the system has none: the pinned release asset,
// fetched over HTTPS and installed only once its SHA-256 digest matches the
// one built into the program.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::tunnel {

inline constexpr std::string_view kCloudflaredVersion = "2025.2.1";
inline constexpr std::string_view kDownloadFailed = "Download failed";
inline constexpr std::string_view kNoAppDataDir = "No app data dir";

struct CloudflaredDownloadSpec {
  std::string version;
  std::string url;
  // 64 lower-case hex digits; empty when the build has none.
  std::string expected_sha256;
  std::string file_name;
  std::string temp_file_name;
};

// The descriptor of the Linux asset of `version`, with the digest built in.
CloudflaredDownloadSpec cloudflared_download_spec(std::string_view version);

// $XDG_DATA_HOME/korvanel; empty when there is no data folder.
std::filesystem::path cloudflared_install_dir();
std::filesystem::path cloudflared_file_name(const std::filesystem::path& folder);

// Bytes received so far and the expected total (0 while unknown).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The desktop command: downloads, checks and installs the pinned version.
Status download_cloudflared();

// Blocking. Refuses without an expected digest; removes a stale temporary
// file, downloads into a fresh one, checks it, then installs it.
Status download_cloudflared_blocking(const CloudflaredDownloadSpec& spec, const std::filesystem::path& target,
                                     const std::filesystem::path& temp, const DownloadProgress& progress = {});

// Compares the file's SHA-256 with `expected` (when not empty); a mismatch
// deletes the file and names both digests.
Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// Installs the checked download: marks it executable and renames it over the
// target in one step.
Status extract_cloudflared(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace korvanel::tunnel
