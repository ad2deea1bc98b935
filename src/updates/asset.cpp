/*
 * Finds this platform's release asset in the update host's manifest, streams it with libcurl into
 * a fresh hidden file in a private cache folder, checks its minisign signature fetched from the
 * asset's address plus ".sig", and only then renames it to its final name. The process-wide limits
 * in g_limits are read once per download. Within download_update_asset the order is fixed:
 * validate the version, stream, fsync, close, verify, rename. Every failure after the temporary
 * file exists removes that file.
 */
#include "updates/asset.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/guarded.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "os/paths.hpp"
#include "updates/check.hpp"
#include "updates/minisign.hpp"

namespace korvanel::updates {

// Windows tries the installer before the portable zip and enables the second manifest read and the
// ".nsis.zip" rule.
const AssetPlatform kWindowsAssets{"windows", {kKindExe, kKindPortableZip}, true,
                                   "Unable to resolve Windows installer asset"};
const AssetPlatform kLinuxAssets{"linux", {kKindPortableZip}, false, "Unable to resolve Linux installer asset"};

// Always Linux here, so resolve_update_asset never reaches the installer fallbacks.
const AssetPlatform& this_platform_assets() { return kLinuxAssets; }

namespace {

constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::string_view kNsisZip = ".nsis.zip";
constexpr long kMaxRedirects = 5;
// A transfer that moves nothing for this long is stalled, whatever the total.
constexpr long kLowSpeedSeconds = 60;

// Read on each download through download_limits(); set_download_limits affects only downloads that
// start later.
Guarded<DownloadLimits> g_limits;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The checks run in order: no host configured, transport failure, HTTP error text, then unparsable
// JSON. The first one that applies becomes the error.
Result<json::Json> fetch_manifest() {
  const auto settings = update_settings();
  if (settings.host.empty()) return fail(std::string(kUpdatesNotConfigured));
  auto answer = get_update_host_file(settings, settings.host + std::string(kManifestPath), kManifestTimeout);
  if (!answer) return fail(answer.error());
  if (auto error = http_error_text(*answer)) return fail(*error);
  auto manifest = json::parse_json(answer->body);
  if (!manifest) return fail("Invalid download manifest: " + manifest.error());
  return manifest;
}

// The file name the asset is signed under: the last segment of its path.
std::string asset_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Shared between stream_to and its write callback. curl only reports that a write failed, so
// too_large and write_errno record which of the two reasons stopped it.
struct Sink {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t cap = 0;
  bool too_large = false;
  int write_errno = 0;
};

// A chunk that would pass the cap is refused whole, before any byte of it is written, so the file
// never exceeds max_bytes. For example, with 500 MiB written, a 512 MiB cap and a 16 MiB chunk,
// nothing is written and curl aborts on the 0. Short writes are resumed, EINTR is retried, and a
// zero-byte write is recorded as EIO.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * count;
  if (sink->written + total > sink->cap) {
    sink->too_large = true;
    return 0;
  }
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->write_errno = n < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  sink->written += total;
  return total;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

Status stream_to(const UpdateSettings& settings, const std::string& url, int fd, const DownloadLimits& limits) {
  // A function-local static, so initialisation runs once. If it failed, every later call fails the
  // same way.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return fail(std::string("could not create an HTTP client"));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(std::string("could not create an HTTP client"));
  CURL* c = curl.get();
  // The same scheme list limits both the first request and every redirect; plain http is allowed
  // only when the transport settings allow it.
  const char* schemes = settings.transport.allow_plain ? "https,http" : "https";
  Sink sink{fd, 0, limits.max_bytes, false, 0};
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  // The header list must outlive curl_easy_perform. It is freed when the function returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.transport.extra_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.transport.extra_ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // Connecting may take at most the smaller of the total limit and 30 s.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(limits.total.count(), 30000)));
  // Less than 1 byte/s sustained for kLowSpeedSeconds aborts the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  // This lets curl refuse early when the size is announced. write_body enforces the cap when it is
  // not.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Size is checked first because a refused chunk also makes curl report a write error. The same
  // holds for write_errno. curl's error buffer text is preferred over its generic text. HTTP
  // status is checked last because curl does not treat 4xx or 5xx as failures here. For a 512 MiB
  // cap, >> 20 shows 512.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("The update file is larger than {} MiB", limits.max_bytes >> 20));
  }
  if (sink.write_errno != 0) return fail(errno_text(sink.write_errno));
  if (code != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  if (status >= 400) return fail("HTTP " + cloud::http_status_text(status));
  return {};
}

Status unverified(std::string_view why) {
  return fail(std::string("The update file could not be verified: ") + std::string(why));
}

}  // namespace

// Entries that are not objects, or that lack string os, format and url fields, are skipped. os and
// format are compared ignoring ASCII case. The version test is a substring search on file_name,
// and a missing file_name counts as "".
std::optional<ResolvedAsset> scan_manifest(const json::Json& manifest, const AssetPlatform& platform,
                                           std::string_view kind, std::string_view version) {
  if (!manifest.is_object()) return std::nullopt;
  const auto assets = manifest.find("assets");
  if (assets == manifest.end() || !assets->is_array()) return std::nullopt;
  for (const auto& asset : *assets) {
    if (!asset.is_object()) continue;
    const auto os = asset.find("os");
    const auto format = asset.find("format");
    const auto url = asset.find("url");
    if (os == asset.end() || !os->is_string() || format == asset.end() || !format->is_string() ||
        url == asset.end() || !url->is_string()) {
      continue;
    }
    const auto name = asset.find("file_name");
    const std::string file_name = (name != asset.end() && name->is_string()) ? name->get<std::string>() : "";
    if (!equals_ignoring_ascii_case(os->get<std::string>(), platform.os)) continue;
    if (!equals_ignoring_ascii_case(format->get<std::string>(), kind)) continue;
    if (file_name.find(version) == std::string::npos) continue;
    return ResolvedAsset{url->get<std::string>(), std::string(kind)};
  }
  return std::nullopt;
}

Result<ResolvedAsset> resolve_asset_with(const ManifestFetch& fetch, const AssetPlatform& platform,
                                         std::string_view version, std::string_view download_address) {
  auto manifest = fetch();
  if (!manifest) return fail(manifest.error());
  for (const auto kind : platform.kinds) {
    if (auto found = scan_manifest(*manifest, platform, kind, version)) return *found;
  }
  if (!platform.installer_fallbacks) return fail(std::string(platform.unresolved_text));
  // The host may have published the installer since the first read.
  auto again = fetch();
  if (!again) return fail(again.error());
  if (auto found = scan_manifest(*again, platform, kKindExe, version)) return *found;
  if (download_address.ends_with(kNsisZip)) {
    std::string_view base = download_address;
    while (base.ends_with(kNsisZip)) base.remove_suffix(kNsisZip.size());
    return ResolvedAsset{std::string(base) + ".exe", std::string(kKindExe)};
  }
  return fail(std::string(platform.unresolved_text));
}

Result<ResolvedAsset> resolve_update_asset(std::string_view version, std::string_view download_address) {
  return resolve_asset_with(&fetch_manifest, this_platform_assets(), version, download_address);
}

// The version becomes part of file names in the downloads folder. For example, "1.0.0-rc.1+b2"
// passes, while "", ".1" and "../x" are refused.
Status check_update_version(std::string_view version) {
  bool ok = !version.empty() && version.front() != '.';
  for (const char c : version) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '+';
    if (!allowed) ok = false;
  }
  // Letters and dots alone cannot climb out of the folder, but ".." inside a
  // name is never a version either.
  if (version.find("..") != std::string_view::npos) ok = false;
  if (!ok) return fail(fmt::format("Refusing update version \"{}\"", version));
  return {};
}

// Only the last folder is made with mkdir at 0700, so it is private from creation; an existing
// folder is accepted and then checked. lstat does not follow a symlink, so a link fails the
// S_ISDIR test. The owner must be the effective user, and a wrong mode is reset to 0700.
Result<std::filesystem::path> update_downloads_folder() {
  const auto cache = os::xdg_cache_home();
  if (cache.empty()) return fail(std::string("No cache folder for update downloads"));
  const auto base = cache / "korvanel";
  const auto folder = base / "updates";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  // The folder must be a real folder of ours that nobody else can write in,
  // so that a verified file cannot be swapped before the hand-off reads it.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("The update downloads folder {} is not a folder of this user", folder.string()));
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(errno_text(errno));
  return folder;
}

// Any kind other than the portable zip gets the installer name. For example, "portable-zip" with
// "1.4.0" gives "Korvanel_1.4.0_x64-portable.zip".
std::string update_file_name(std::string_view kind, std::string_view version) {
  if (kind == kKindPortableZip) return fmt::format("Korvanel_{}_x64-portable.zip", version);
  return fmt::format("Korvanel_{}_x64-setup.exe", version);
}

DownloadLimits download_limits() { return g_limits.get(); }

void set_download_limits(DownloadLimits limits) { g_limits.set(limits); }

Result<std::filesystem::path> download_update_asset(std::string_view url, std::string_view kind,
                                                    std::string_view version) {
  if (auto checked = check_update_version(version); !checked) return fail(checked.error());
  const auto settings = update_settings();
  if (settings.public_key.empty()) return fail(std::string(kUpdatesNotConfigured));
  auto folder = update_downloads_folder();
  if (!folder) return fail(folder.error());
  const auto target = *folder / update_file_name(kind, version);
  // The leading dot plus 16 hex digits from 8 random bytes keeps parallel downloads apart. O_EXCL
  // and O_NOFOLLOW make open fail on an existing file or symlink rather than reuse it.
  const auto temp = *folder / fmt::format(".{}.{}.part", update_file_name(kind, version), hex_encode(random_bytes(8)));

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  const std::string source(url);
  auto streamed = stream_to(settings, source, fd, download_limits());
  // Data reaches the disk before verification and rename. An error from close is kept only when
  // nothing failed earlier, so the first error wins.
  if (streamed && ::fsync(fd) != 0) streamed = fail(errno_text(errno));
  if (::close(fd) != 0 && streamed) streamed = fail(errno_text(errno));
  if (!streamed) {
    remove_quietly(temp);
    return fail(streamed.error());
  }

  // A 404 is reported as "no signature". The check uses the name taken from the asset's URL, so a
  // signature made for another file name does not pass.
  auto signature = get_update_host_file(settings, source + ".sig", std::chrono::seconds(30));
  Status verified;
  if (!signature) {
    verified = unverified(signature.error());
  } else if (signature->status >= 400) {
    verified = unverified(signature->status == 404 ? "no signature" : "HTTP " + cloud::http_status_text(signature->status));
  } else if (auto checked = verify_minisign_file(settings.public_key, signature->body, temp, asset_file_name(source));
             !checked) {
    verified = unverified(checked.error());
  }
  if (!verified) {
    remove_quietly(temp);
    return fail(verified.error());
  }
  std::error_code ec;
  // The rename stays inside one folder and replaces any existing target in one step.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    remove_quietly(temp);
    return fail(ec.message());
  }
  return target;
}

Result<FetchedAsset> fetch_update_asset(std::string_view version) {
  // The download address is empty, so the ".nsis.zip" rule never applies on this path.
  auto asset = resolve_update_asset(version, "");
  if (!asset) return fail(asset.error());
  auto path = download_update_asset(asset->url, asset->kind, version);
  if (!path) return fail(path.error());
  return FetchedAsset{asset->url, asset->kind, *path};
}

}  // namespace korvanel::updates
