// How long a status read takes (it reads /proc; it starts no process), and
// how long a maintenance host launch takes to see its first heartbeat,
// each beside a reference measured in the same run: reading the same file
// whole, and starting and reaping /bin/true.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "endpoint/liveness.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/session_helper.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs f the given number of times and returns the median duration in microseconds; rounds must be
// positive, and with an even count it takes the upper middle, e.g. 2000 sorted samples give
// element 1000.
template <class F>
double median_us(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int main() {
  char root_template[] = "/tmp/korvanel-bench-endpoint-XXXXXX";
  if (!::mkdtemp(root_template)) return 1;
  const fs::path root = root_template;
  ::setenv("PROGRAMDATA", root.c_str(), 1);
  using namespace korvanel;
  const auto path = *endpoint::session_helper_status_path();
  const auto self = endpoint::own_claim(now_ms());
  // Records this very process (its pid, start time and binary) in the status file, so the status
  // read below finds a live pid rather than a stale one.
  if (!endpoint::write_session_helper_status(path, self.pid, static_cast<std::int64_t>(*self.started_at_ms), 4000,
                                             self.binary)) {
    return 1;
  }
  // Both medians take 2000 rounds over the same file, so the status read and the plain file read
  // can be compared directly.
  const double reference = median_us(2000, [&] { (void)read_file(path); });
  const double status = median_us(2000, [&] { (void)endpoint::get_session_helper_status(); });
  std::printf("session helper status read (live pid): %.1f us median; reading the file alone: %.1f us\n", status,
              reference);

  endpoint::ScopedProcessOverride process;
  process.executable(KORVANEL_BENCH_KORVANEL);
  // Only five rounds here and below, since each round starts and reaps a real process.
  const double spawn = median_us(5, [] { (void)run_process({.argv = {"/bin/true"}}); });
  std::vector<double> launches;
  for (int i = 0; i < 5; ++i) {
    const auto a = Clock::now();
    auto launched = endpoint::launch_maintenance_host();
    launches.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    // A launch that fails or does not report running as true still keeps its time; only a message
    // marks it.
    if (!launched || (*launched)["running"] != true) std::printf("launch did not converge\n");
    (void)endpoint::stop_maintenance_host();
  }
  std::sort(launches.begin(), launches.end());
  const double launch = launches[launches.size() / 2];
  // The medians are in microseconds, so dividing by 1000 prints them as milliseconds.
  std::printf("maintenance host launch until its first heartbeat is seen: %.0f ms median; /bin/true: %.1f ms\n",
              launch / 1000, spawn / 1000);
  fs::remove_all(root);
}
