// How long one endpoint runtime status read takes (the inventory from
// /proc and /sys, the autostart folders, two systemctl queries about the
// endpoint unit, every status file and the staged bundle), beside a
// reference measured in the same run: starting and reaping /bin/true.
// The first read stages the bundle and is reported on its own.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/runtime_status.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

template <class F>
double median_ms(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(elapsed_ms(a));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  char root_template[] = "/tmp/korvanel-bench-runtime-XXXXXX";
  if (!::mkdtemp(root_template)) return 1;
  const fs::path root = root_template;
  // Nothing real is read or written: runtime folder, install folder, home.
  ::setenv("PROGRAMDATA", root.c_str(), 1);
  ::setenv("ProgramFiles", (root / "programs").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "home" / ".local" / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "xdg").c_str(), 1);

  using namespace korvanel;
  endpoint::ScopedProcessOverride process;
  process.executable(KORVANEL_BENCH_KORVANEL);

  const auto first_at = Clock::now();
  auto first = endpoint::get_endpoint_runtime_status();
  const double first_ms = elapsed_ms(first_at);
  if (!first) {
    std::printf("runtime status failed: %s\n", first.error().c_str());
    return 1;
  }
  const double spawn = median_ms(20, [] { (void)run_process({.argv = {"/bin/true"}}); });
  const double status = median_ms(20, [] { (void)endpoint::get_endpoint_runtime_status(); });
  std::printf("endpoint runtime status read: %.1f ms median of 20 (first read, staging the bundle: %.1f ms); "
              "/bin/true start and reap: %.1f ms\n",
              status, first_ms, spawn);
  fs::remove_all(root);
}
