#include "tunnel/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "os/paths.hpp"

#ifndef KORVANEL_CLOUDFLARED_SHA256
#define KORVANEL_CLOUDFLARED_SHA256 ""
#endif

namespace korvanel::tunnel {
namespace {

constexpr std::string_view kReleaseBase = "https://github.com/cloudflare/cloudflared/releases/download/";
constexpr std::string_view kAssetName = "cloudflared-linux-amd64";
constexpr std::string_view kFileName = "cloudflared";
constexpr std::string_view kTempFileName = "cloudflared.download";
constexpr std::string_view kBuiltInSha256 = KORVANEL_CLOUDFLARED_SHA256;

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than this many bytes a second for this long is stalled.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 10;

std::string no_digest_message() {
  return "This build has no SHA-256 digest for cloudflared (build setting KORVANEL_CLOUDFLARED_SHA256), so it will "
         "not download it. Install cloudflared from its package instead.";
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Sink {
  int fd = -1;
  bool write_failed = false;
  const DownloadProgress* progress = nullptr;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * count;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->write_failed = true;
      return 0;  // ends the transfer
    }
    done += static_cast<std::size_t>(n);
  }
  return total;
}

int report_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->progress && *sink->progress) {
    (*sink->progress)(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total));
  }
  return 0;
}

// Fetches `url` into `fd`; any HTTP error status, transport error or write
// failure is a failed download.
Status fetch(const std::string& url, int fd, const DownloadProgress& progress) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return fail(std::string(kDownloadFailed));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(std::string(kDownloadFailed));
  Sink sink{fd, false, &progress};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // The release host answers with a redirect to its file store; never
  // follow one to plain http.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &report_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK || sink.write_failed) return fail(std::string(kDownloadFailed));
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

CloudflaredDownloadSpec cloudflared_download_spec(std::string_view version) {
  CloudflaredDownloadSpec spec;
  spec.version = std::string(version);
  spec.url = fmt::format("{}{}/{}", kReleaseBase, version, kAssetName);
  spec.expected_sha256 = std::string(kBuiltInSha256);
  spec.file_name = std::string(kFileName);
  spec.temp_file_name = std::string(kTempFileName);
  return spec;
}

std::filesystem::path cloudflared_install_dir() {
  const auto data = os::xdg_data_home();
  if (data.empty()) return {};
  return data / "korvanel";
}

std::filesystem::path cloudflared_file_name(const std::filesystem::path& folder) { return folder / kFileName; }

Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  std::array<char, 65536> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail(std::error_code(EIO, std::generic_category()).message());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  const std::string actual = hex_encode(std::span<const std::uint8_t>(digest.data(), length));
  if (!expected.empty() && actual != expected) {
    in.close();
    remove_quietly(path);
    return fail(fmt::format("Checksum mismatch: expected {}, got {}", expected, actual));
  }
  return {};
}

Status extract_cloudflared(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (temp == target) return {};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(temp, ec)) {
    return fail(ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  // The program becomes runnable only now that its digest is checked; the
  // rename replaces an older copy in one step.
  if (::chmod(temp.c_str(), 0755) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  std::filesystem::rename(temp, target, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status download_cloudflared_blocking(const CloudflaredDownloadSpec& spec, const std::filesystem::path& target,
                                     const std::filesystem::path& temp, const DownloadProgress& progress) {
  // Never run downloaded code unchecked: without a digest to check, nothing
  // is fetched at all.
  if (spec.expected_sha256.empty()) return fail(no_digest_message());
  remove_quietly(temp);
  // A fresh file only we can read or write, and not executable until checked.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  auto fetched = fetch(spec.url, fd, progress);
  const bool closed = ::close(fd) == 0;
  if (!fetched || !closed) {
    remove_quietly(temp);
    return fetched ? fail(std::string(kDownloadFailed)) : fetched;
  }
  if (auto checked = verify_file_sha256(temp, spec.expected_sha256); !checked) {
    remove_quietly(temp);
    return checked;
  }
  if (auto installed = extract_cloudflared(temp, target); !installed) {
    remove_quietly(temp);
    return installed;
  }
  return {};
}

Status download_cloudflared() {
  const auto folder = cloudflared_install_dir();
  if (folder.empty()) return fail(std::string(kNoAppDataDir));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const auto spec = cloudflared_download_spec(kCloudflaredVersion);
  return download_cloudflared_blocking(spec, cloudflared_file_name(folder), folder / spec.temp_file_name);
}

}  // namespace korvanel::tunnel
