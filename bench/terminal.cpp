// Terminal output: how close the pump comes to a bare read loop on a
// pseudo terminal, what a terminal costs in memory, and how long a full
// catch-up takes. Every figure is measured in this run, against a reference
// measured in the same run where there is one.
//
//   terminal            runs the benchmark
//   terminal --emit N   writes N bytes of text to standard output (the
//                       program the terminals run)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "os/paths.hpp"
#include "os/pty.hpp"
#include "pty/commands.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"

namespace {

using namespace korvanel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kThroughputBytes = 256 * kMiB;
constexpr int kThroughputRounds = 5;
constexpr int kMemoryTerminals = 4;
constexpr std::uint64_t kMemoryBytesEach = 48 * kMiB;
// Text lines of 80 bytes become 81 on the terminal (a new line is shown as
// carriage return and line feed): this much fills the 4 MiB backlog without
// trimming its first chunk.
constexpr std::uint64_t kFullBacklogBytes = (4 * kMiB - 4096) * 80 / 81;
constexpr int kSinceRepeats = 21;

int emit(std::uint64_t total) {
  std::string block;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  while (block.size() < 64 * 1024) {
    for (int i = 0; i < 79; ++i) block += letters[(block.size() + i) % letters.size()];
    block += '\n';
  }
  while (total > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total, block.size()));
    const ssize_t w = ::write(STDOUT_FILENO, block.data(), n);
    if (w <= 0) return 1;
    total -= static_cast<std::uint64_t>(w);
  }
  return 0;
}

// CPU time of this process (all its threads, not its children), in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

// Starts a new peak: the kernel's high-water mark is set back to the
// current resident size.
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The page as the pump sees it: counts the bytes of the output events and
// notes when the first and last arrived; drops the payloads.
class CountingSink : public app::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event.starts_with("pty-exit-")) {
      std::lock_guard lock(mutex_);
      exited_.push_back(std::string(event.substr(9)));
      cv_.notify_all();
      return;
    }
    if (!event.starts_with("pty-data-")) return;
    // {"data":"<base64>","seq":N,"snapshot":false}
    const std::size_t start = 9;
    const std::size_t end = payload.find('"', start);
    std::size_t length = (end - start) / 4 * 3;
    if (end - start >= 2 && payload[end - 1] == '=') --length;
    if (end - start >= 2 && payload[end - 2] == '=') --length;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (bytes_ == 0) first_ = now;
    last_ = now;
    bytes_ += length;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    bytes_ = 0;
    exited_.clear();
  }

  void wait_exits(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return exited_.size() >= count; });
  }

  double mb_per_s() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(bytes_) / seconds(last_ - first_) / 1e6;
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  Clock::time_point first_, last_;
  std::vector<std::string> exited_;
};

// The terminal's mode: cooked (a line feed becomes carriage return and line
// feed, as a shell prints) or raw (`stty raw`, as full-screen programs run,
// where the terminal passes bytes through as fast as they come).
enum class Mode { Cooked, Raw };

std::string emit_command(const std::string& self, std::uint64_t bytes, Mode mode = Mode::Cooked) {
  return std::string(mode == Mode::Raw ? "stty raw -echo; " : "") + "exec " + os::posix_quote(self) + " --emit " +
         std::to_string(bytes);
}

// The reference: the same program on a pseudo terminal of the same kind,
// read 4 KiB at a time and thrown away.
double raw_read_loop(const std::string& self, Mode mode) {
  os::PtyCommand command = pty::shell_pty_command(emit_command(self, kThroughputBytes, mode));
  os::set_pty_command_cwd(command, os::home_dir().string());
  auto session = os::start_on_pty(command, {});
  if (!session) {
    std::fprintf(stderr, "raw: %s\n", session.error().c_str());
    std::exit(1);
  }
  std::array<char, pty::kReadBlock> buffer;
  std::uint64_t bytes = 0;
  Clock::time_point first, last;
  for (;;) {
    const auto r = session->master->read_some(buffer);
    if (r.ended) break;
    if (r.bytes == 0) {
      session->master->wait(false);
      continue;
    }
    last = Clock::now();
    if (bytes == 0) first = last;
    bytes += r.bytes;
  }
  session->child->wait_for(std::chrono::seconds(10));
  return static_cast<double>(bytes) / seconds(last - first) / 1e6;
}

// A viewer that keeps up: takes every live event as it comes.
std::thread drain(pty::OutputEvents::Receiver receiver) {
  return std::thread([rx = std::move(receiver)]() mutable {
    for (;;) {
      auto got = rx.recv();
      if (std::holds_alternative<Closed>(got)) return;
      if (auto* item = std::get_if<pty::OutputEvents::Item>(&got)) {
        if (std::holds_alternative<pty::RemoteTerminalEvent::Exit>((*item)->value)) return;
      }
    }
  });
}

// The pump with the page as its one consumer, or with a live viewer too.
double pump_run(const std::shared_ptr<app::AppState>& state, CountingSink& sink, const std::string& self,
                bool with_viewer, Mode mode) {
  sink.reset();
  auto id = pty::spawn_terminal(state, "", emit_command(self, kThroughputBytes, mode), true);
  if (!id) {
    std::fprintf(stderr, "pump: %s\n", id.error().c_str());
    std::exit(1);
  }
  std::thread viewer;
  if (with_viewer)
    viewer = drain(std::move(pty::subscribe_terminal_output(*state, *id, pty::OutputReplay::None)->receiver));
  sink.wait_exits(1);
  if (viewer.joinable()) viewer.join();
  const double rate = sink.mb_per_s();
  pty::kill_terminal(*state, *id);
  return rate;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--emit") return emit(std::strtoull(argv[2], nullptr, 10));

  const std::string self = os::executable_path().string();
  // Terminals here start the user's shell: keep the user's start-up files
  // (and their cost) out of the figures.
  const auto home = std::filesystem::temp_directory_path() / ("korvanel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::unsetenv("BASH_ENV");
  ::unsetenv("ENV");

  auto state = app::new_app_state();
  auto sink = std::make_shared<CountingSink>();
  state->app_handle.set(sink);

  // Memory: terminals writing far more than they keep, with a viewer that
  // never reads (its live channel stays full) and nothing acknowledged.
  const bool peak_reset = reset_peak_memory();
  const std::uint64_t before_kib = status_kib("VmRSS:");
  std::vector<pty::TerminalOutputSubscription> idle_viewers;
  std::vector<std::string> memory_ids;
  for (int i = 0; i < kMemoryTerminals; ++i) {
    auto id = pty::spawn_terminal(state, "", emit_command(self, kMemoryBytesEach), true);
    if (!id) return std::fprintf(stderr, "memory: %s\n", id.error().c_str()), 1;
    idle_viewers.push_back(std::move(pty::subscribe_terminal_output(*state, *id, pty::OutputReplay::None).value()));
    memory_ids.push_back(*id);
  }
  sink->wait_exits(kMemoryTerminals);
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  const double per_terminal_mib =
      static_cast<double>(peak_kib - std::min(peak_kib, before_kib)) / 1024.0 / kMemoryTerminals;
  idle_viewers.clear();
  for (const auto& id : memory_ids) pty::kill_terminal(*state, id);

  // Throughput, alternating the reference and the pump, on a cooked and on
  // a raw terminal.
  struct Series {
    std::vector<double> rate, cpu, ratio;
  };
  struct Row {
    Mode mode;
    const char* name;
    Series raw, pump, viewed;
  };
  Row rows[] = {{Mode::Cooked, "cooked", {}, {}, {}}, {Mode::Raw, "raw", {}, {}, {}}};
  const double mib = static_cast<double>(kThroughputBytes) / kMiB;
  auto measure = [&](Series& into, auto&& run) {
    const double cpu = cpu_seconds();
    into.rate.push_back(run());
    into.cpu.push_back((cpu_seconds() - cpu) / mib * 1e6);
  };
  for (int round = 0; round < kThroughputRounds; ++round) {
    for (Row& row : rows) {
      measure(row.raw, [&] { return raw_read_loop(self, row.mode); });
      measure(row.pump, [&] { return pump_run(state, *sink, self, false, row.mode); });
      measure(row.viewed, [&] { return pump_run(state, *sink, self, true, row.mode); });
      row.pump.ratio.push_back(row.pump.rate.back() / row.raw.rate.back());
      row.viewed.ratio.push_back(row.viewed.rate.back() / row.raw.rate.back());
      std::printf(
          "round %d, %s: raw %.1f MB/s (%.0f us cpu/MiB), pump %.1f MB/s (%.0f), pump with a viewer %.1f MB/s "
          "(%.0f)\n",
          round + 1, row.name, row.raw.rate.back(), row.raw.cpu.back(), row.pump.rate.back(), row.pump.cpu.back(),
          row.viewed.rate.back(), row.viewed.cpu.back());
    }
  }

  // A full backlog, nothing trimmed: a catch-up from 0 is a delta of all of it.
  sink->reset();
  auto full = pty::spawn_terminal(state, "", emit_command(self, kFullBacklogBytes), true);
  if (!full) return std::fprintf(stderr, "backlog: %s\n", full.error().c_str()), 1;
  sink->wait_exits(1);
  const auto status = pty::ack_terminal_output(*state, *full, 0).value();
  // Timed to the text the page receives: the answer wrapped as the shell
  // wraps it ({"ok":true,"value":...}) and made text; the library's own
  // dump of the same answer is the reference.
  std::vector<double> since_ms, answer_ms, library_ms;
  std::size_t reply_bytes = 0;
  for (int i = 0; i < kSinceRepeats; ++i) {
    const auto t0 = Clock::now();
    auto reply = pty::get_pty_output_since(*state, *full, 0).value();
    const auto t1 = Clock::now();
    if (reply.at("mode") != "delta") return std::fprintf(stderr, "backlog: expected a delta\n"), 1;
    json::Json answer = json::Json::object();
    answer["ok"] = true;
    answer["value"] = std::move(reply);
    const std::string text = json::dump_compact(answer);
    const auto t2 = Clock::now();
    const std::string library = answer.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    const auto t3 = Clock::now();
    if (library != text) return std::fprintf(stderr, "backlog: the answer text differs from the library's\n"), 1;
    since_ms.push_back(millis(t1 - t0));
    answer_ms.push_back(millis(t2 - t0));
    library_ms.push_back(millis(t1 - t0) + millis(t3 - t2));
    reply_bytes = text.size();
  }
  pty::kill_all_terminals(*state);

  std::printf("# load %s\n", load_average().c_str());
  for (const Row& row : rows) {
    const std::string mode = row.mode == Mode::Raw ? "_raw" : "";
    std::printf("raw_read_loop%s_mb_s %.1f\n", mode.c_str(), median(row.raw.rate));
    std::printf("pump%s_mb_s %.1f\n", mode.c_str(), median(row.pump.rate));
    std::printf("pump%s_vs_raw %.3f (goal >= 0.90)\n", mode.c_str(), median(row.pump.ratio));
    std::printf("pump%s_with_live_viewer_mb_s %.1f, vs raw %.3f\n", mode.c_str(), median(row.viewed.rate),
                median(row.viewed.ratio));
    std::printf("cpu_us_per_mib%s raw %.0f, pump %.0f, pump with a viewer %.0f (this process, every thread)\n",
                mode.c_str(), median(row.raw.cpu), median(row.pump.cpu), median(row.viewed.cpu));
  }
  std::printf("peak_memory_growth_per_terminal_mib %.2f (goal <= 7.5)%s\n", per_terminal_mib,
              peak_reset ? "" : " [peak not reset: figure includes earlier use]");
  std::printf(
      "backlog_bytes %llu in %llu chunks (latest seq %llu)\n", static_cast<unsigned long long>(status.backlog_bytes),
      static_cast<unsigned long long>(status.backlog_chunks), static_cast<unsigned long long>(status.latest_seq));
  std::printf("get_pty_output_since_0_ms %.2f median, %.2f max (the answer as a value)\n", median(since_ms),
              *std::max_element(since_ms.begin(), since_ms.end()));
  std::printf("get_pty_output_since_0_answer_text_ms %.2f median, %.2f max (goal <= 25; %zu bytes; with the "
              "library's dump %.2f median) [load %s]\n",
              median(answer_ms), *std::max_element(answer_ms.begin(), answer_ms.end()), reply_bytes,
              median(library_ms), load_average().c_str());
  std::filesystem::remove_all(home);
  return 0;
}
