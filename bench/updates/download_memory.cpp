// How much memory a 200 MiB update download takes: the peak resident size
// of this process during download_update_asset (streamed to a file, then
// verified) over its size just before, beside two references measured the
// same way in the same run: a bare libcurl download written to a file (the
// floor), and the same download held whole in memory before it is written.
// The update host is the cloud double, run in a child process so that the
// file it serves is not counted here.
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"
#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/update_routes.hpp"
#include "updates/asset.hpp"
#include "updates/check.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kAssetBytes = 200ull << 20;
constexpr const char* kVersion = "9.9.9";
constexpr const char* kAssetName = "Korvanel_9.9.9_linux.zip";

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// The peak resident size is reset to the current one ("5" into clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figure {
  double growth_mib = 0;
  double seconds = 0;
  bool ok = false;
};

template <class F>
Figure measure(F&& run) {
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto start = Clock::now();
  Figure f;
  f.ok = run();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.growth_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
  return f;
}

size_t to_file(char* data, size_t size, size_t count, void* out) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(out)) * size;
}

size_t to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool curl_get(const std::string& url, curl_write_callback write, void* out) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return code == CURLE_OK;
}

bool run_ok(std::vector<std::string> argv) {
  korvanel::ProcessOptions options;
  options.argv = std::move(argv);
  auto ran = korvanel::run_process(options);
  if (!ran || !ran->success()) {
    std::fprintf(stderr, "%s failed: %s\n", options.argv[0].c_str(), ran ? ran->stderr_text.c_str() : ran.error().c_str());
    return false;
  }
  return true;
}

// The child: serves the signed asset until the parent closes the pipe.
[[noreturn]] void serve(const fs::path& asset, const fs::path& signature, int report, int hold) {
  korvanel::doubles::CloudDouble cloud;
  if (!cloud.start()) _exit(1);
  cloud.updates().set_asset(kAssetName, {*korvanel::read_file(asset), *korvanel::read_file(signature)});
  const std::string url = cloud.update_url() + "/assets/" + kAssetName + "\n";
  (void)!::write(report, url.data(), url.size());
  ::close(report);
  char byte;
  (void)!::read(hold, &byte, 1);
  cloud.stop();
  _exit(0);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("korvanel-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path asset = dir / kAssetName;
  {
    // Random bytes, as a zip's are close to.
    std::mt19937_64 random(42);
    std::ofstream out(asset, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 14);
    for (std::uint64_t written = 0; written < kAssetBytes; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  if (!run_ok({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}) ||
      !run_ok({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", asset.string(), "-x",
               (dir / "asset.sig").string()})) {
    fs::remove_all(dir);
    return 1;
  }
  std::string public_key;
  {
    std::ifstream in(dir / "key.pub");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) public_key = line;
    }
  }

  int report[2];
  int hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    serve(asset, dir / "asset.sig", report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::string url;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') url.push_back(c);
  ::close(report[0]);
  if (url.empty()) {
    std::fprintf(stderr, "the update host did not start\n");
    return 1;
  }

  // The double's origin, so that this build lets the download use plain http.
  ::setenv(korvanel::updates::kTestUpdateUrlEnv, url.substr(0, url.find("/assets/")).c_str(), 1);
  ::setenv(korvanel::updates::kTestUpdateKeyEnv, public_key.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::printf("asset %llu MiB from %s\n", static_cast<unsigned long long>(kAssetBytes >> 20), url.c_str());
  std::printf("%-44s %14s %10s %8s\n", "", "peak growth", "seconds", "MB/s");
  bool all_ok = true;
  auto row = [&all_ok](const char* name, const Figure& f) {
    all_ok = all_ok && f.ok;
    std::printf("%-44s %10.1f MiB %10.2f %8.1f%s\n", name, f.growth_mib, f.seconds,
                static_cast<double>(kAssetBytes) / 1e6 / f.seconds, f.ok ? "" : "  (FAILED)");
  };
  for (int round = 0; round < 2; ++round) {
    row("download_update_asset (stream, verify)", measure([&] {
          auto path = korvanel::updates::download_update_asset(url, "portable-zip", kVersion);
          if (!path) std::fprintf(stderr, "%s\n", path.error().c_str());
          if (path) fs::remove(*path);
          return static_cast<bool>(path);
        }));
    row("reference: bare libcurl to a file", measure([&] {
          std::FILE* out = std::fopen((dir / "bare.bin").c_str(), "wb");
          const bool ok = curl_get(url, &to_file, out);
          std::fclose(out);
          fs::remove(dir / "bare.bin");
          return ok;
        }));
    row("reference: held whole in memory, then written", measure([&] {
          std::string body;
          const bool ok = curl_get(url, &to_string, &body);
          std::ofstream(dir / "whole.bin", std::ios::binary) << body;
          fs::remove(dir / "whole.bin");
          return ok;
        }));
  }
  std::printf("goal: download_update_asset under +16 MiB\n");

  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
