// Keystroke round trip through the desktop dispatcher while heavy commands
// run: pty_write of one byte to a terminal whose program echoes it, until
// the echo arrives as a terminal output event. Measured idle, then while one
// caller reads a 200 MB fixture of agent transcripts with get_usage_stats_cmd
// over and over and another captures the screen in a loop, in the same run;
// then with each of the two alone, to show which one costs the keystrokes.
// Goal: the p99 under load at most twice the idle p99. For reference, the
// same load against a table in which the keystroke and the transcript read
// share one serial invoke thread, as every sync command once did; and the
// keystrokes beside three threads that only spin, the machine's own share.
// Each row also splits the round trip into its hops (the lane writing the
// byte, the echo coming back through the pump, the caller waking on it).
//
//   keystrokes            runs the benchmark (starts its own Xvfb when
//                         DISPLAY is not set)
//   KORVANEL_KEYSTROKES_TRACE=<file>
//                         also appends every keystroke (row, start on the
//                         monotonic clock in ns, hops in us) to <file>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/events.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "capture/capture.hpp"
#include "core/commands.hpp"
#include "pty/operations.hpp"

namespace {

using namespace korvanel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kFixtureBytes = 200 * kMiB;
constexpr int kProjects = 20;
constexpr int kFilesPerProject = 10;
constexpr int kKeystrokes = 2000;
// Under load the keystrokes go on until the transcripts were read this often
// and the screen was captured this often.
constexpr int kLoadPasses = 2;
constexpr int kLoadCaptures = 8;
constexpr auto kEchoPatience = std::chrono::seconds(10);

// Counts the bytes of one terminal's output events and lets a caller wait
// for the next one.
class EchoSink : public app::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    const auto arrived = Clock::now();
    if (!event.starts_with("pty-data-")) return;
    const auto payload = json::Json::parse(payload_json);
    const auto bytes = base64_decode(payload.at("data").get<std::string>());
    std::lock_guard lock(mutex_);
    last_emit_ = arrived;
    received_ += bytes ? bytes->size() : 0;
    changed_.notify_all();
  }
  // When the latest output event reached the sink (on the pump's thread).
  Clock::time_point last_emit() {
    std::lock_guard lock(mutex_);
    return last_emit_;
  }
  std::size_t received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool wait_beyond(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEchoPatience, [&] { return received_ > count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  Clock::time_point last_emit_;
};

// One invoke, waited for.
Result<json::Json> call(commands::Dispatcher& dispatcher, std::string_view name, json::Json args) {
  auto answer = std::make_shared<std::promise<Result<json::Json>>>();
  auto future = answer->get_future();
  if (!dispatcher.invoke(name, std::move(args), "main", [answer](Result<json::Json> r) { answer->set_value(r); })) {
    return fail("not a command");
  }
  return future.get();
}

// How long one invoke of `name` without arguments took, in milliseconds;
// none (and why on standard error) when it failed.
std::optional<double> timed_call(commands::Dispatcher& dispatcher, std::string_view name) {
  const auto start = Clock::now();
  auto answer = call(dispatcher, name, json::Json::object());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(), answer.error().c_str());
    return std::nullopt;
  }
  return ms;
}

void write_fixture(const fs::path& projects) {
  const std::string line =
      R"({"type":"assistant","message":{"role":"assistant","usage":{"input_tokens":1234,"output_tokens":567}},)"
      R"("text":")" + std::string(300, 'x') + "\"}\n";
  const std::uint64_t per_file = kFixtureBytes / (kProjects * kFilesPerProject);
  for (int p = 0; p < kProjects; ++p) {
    const auto folder = projects / ("-work-project-" + std::to_string(p));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerProject; ++f) {
      std::ofstream out(folder / ("session-" + std::to_string(f) + ".jsonl"), std::ios::binary);
      for (std::uint64_t written = 0; written < per_file; written += line.size()) out << line;
    }
  }
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  double max_us = 0;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99), at(0.999), samples.back()};
}

// One keystroke's round trip and its three hops, in microseconds: the lane
// (the invoke reaching the terminal lane, which writes the byte to the pty
// and answers), the echo (the program echoing it and the pump reading and
// publishing it to the sink) and the caller (the keystroke's caller waking
// on the answer and the event).
struct Stroke {
  Clock::time_point start;
  double total_us = 0;
  double lane_us = 0;
  double echo_us = 0;
  double caller_us = 0;
};

double us_between(Clock::time_point from, Clock::time_point to) {
  return std::max(0.0, std::chrono::duration<double, std::micro>(to - from).count());
}

// Keystrokes one after another until `enough` says so.
template <class Enough>
std::vector<Stroke> keystrokes(commands::Dispatcher& dispatcher, EchoSink& sink, const std::string& id,
                               Enough enough) {
  std::vector<Stroke> strokes;
  while (!enough(strokes.size())) {
    const std::size_t before = sink.received();
    auto answered = std::make_shared<std::promise<std::pair<Result<json::Json>, Clock::time_point>>>();
    auto answer = answered->get_future();
    const auto start = Clock::now();
    dispatcher.invoke("pty_write", {{"termId", id}, {"data", base64_encode("k")}}, "main",
                      [answered](Result<json::Json> r) { answered->set_value({std::move(r), Clock::now()}); });
    const auto [written, written_at] = answer.get();
    if (!written) {
      std::fprintf(stderr, "pty_write failed: %s\n", written.error().c_str());
      std::exit(1);
    }
    if (!sink.wait_beyond(before)) {
      std::fprintf(stderr, "no echo within %lld s\n", static_cast<long long>(kEchoPatience.count()));
      std::exit(1);
    }
    const auto done = Clock::now();
    const auto echoed = sink.last_emit();
    strokes.push_back({start, us_between(start, done), us_between(start, written_at), us_between(written_at, echoed),
                       us_between(std::max(written_at, echoed), done)});
  }
  return strokes;
}

Figures figures(const std::vector<Stroke>& strokes, double Stroke::*hop = &Stroke::total_us) {
  std::vector<double> samples;
  samples.reserve(strokes.size());
  for (const auto& s : strokes) samples.push_back(s.*hop);
  return figures(std::move(samples));
}

struct Load {
  std::vector<Stroke> strokes;
  int usage_passes = 0;
  int captures = 0;
  int capture_failures = 0;
};

// Which heavy callers run beside the keystrokes.
struct Heavy {
  bool transcripts = false;
  bool captures = false;
};
constexpr Heavy kBoth{.transcripts = true, .captures = true};

// Keystrokes while one caller reads the transcripts over and over and/or
// another captures the screen in a loop, until the transcripts were read
// kLoadPasses times and the screen captured kLoadCaptures times, as far as
// they run (and, with `at_least`, that many keystrokes were made).
Load under_load(commands::Dispatcher& dispatcher, EchoSink& sink, const std::string& id, std::size_t at_least,
                Heavy heavy) {
  std::atomic<bool> stop{false};
  std::atomic<int> usage_passes{0}, captures{0}, capture_failures{0};
  std::vector<std::thread> callers;
  if (heavy.transcripts) {
    callers.emplace_back([&] {
      while (!stop) {
        (void)call(dispatcher, "get_usage_stats_cmd", json::Json::object());
        ++usage_passes;
      }
    });
  }
  if (heavy.captures) {
    callers.emplace_back([&] {
      while (!stop) {
        auto shot = call(dispatcher, "capture_screen_cmd", json::Json::object());
        ++(shot ? captures : capture_failures);
      }
    });
  }
  auto samples = keystrokes(dispatcher, sink, id, [&](std::size_t n) {
    return n >= at_least && (!heavy.transcripts || usage_passes >= kLoadPasses) &&
           (!heavy.captures || captures + capture_failures >= kLoadCaptures);
  });
  stop = true;
  for (auto& caller : callers) caller.join();
  return {std::move(samples), usage_passes.load(), captures.load(), capture_failures.load()};
}

// Keystrokes while `threads` threads only spin, touching nothing of ours: the
// same number of busy cores as the load above, so the difference between the
// two rows is what the heavy commands cost the keystrokes beyond the machine's
// own scheduling of busy cores.
std::vector<Stroke> under_spinning(commands::Dispatcher& dispatcher, EchoSink& sink, const std::string& id,
                                   int threads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < threads; ++i) {
    spinners.emplace_back([&] {
      volatile std::uint64_t x = 1;
      while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1442695040888963407ull;
    });
  }
  auto samples = keystrokes(dispatcher, sink, id, [](std::size_t n) { return n >= kKeystrokes; });
  stop = true;
  for (auto& t : spinners) t.join();
  return samples;
}

// The desktop table with the keystroke, the transcript read and the capture
// all on the state lane: one serial invoke thread, as before the lanes.
std::shared_ptr<const commands::CommandTable> one_thread_table() {
  using namespace commands;
  std::vector<CommandEntry> rows;
  for (const auto& entry : desktop_command_table()->entries()) {
    if (entry.info.name == "get_usage_stats_cmd") {
      rows.push_back(sync_cmd("get_usage_stats_cmd", kNone).body([] { return core::desktop::get_usage_stats_cmd(); }));
    } else if (entry.info.name == "capture_screen_cmd") {
      rows.push_back(sync_cmd("capture_screen_cmd", kNone).body(&capture::capture_screen));
    } else {
      CommandEntry copy = entry;
      copy.info.lane = Lane::State;
      rows.push_back(std::move(copy));
    }
  }
  return std::make_shared<const CommandTable>(std::move(rows));
}

void print(const char* label, const Figures& f) {
  std::printf("  %-28s p50 %9.1f us   p99 %9.1f us   p99.9 %9.1f us   max %9.1f us\n", label, f.p50_us, f.p99_us,
              f.p999_us, f.max_us);
}

// The p50 and p99 of each hop, to tell which one a row's slow keystrokes
// were late in.
void print_hops(const std::vector<Stroke>& strokes) {
  const Figures lane = figures(strokes, &Stroke::lane_us), echo = figures(strokes, &Stroke::echo_us),
                caller = figures(strokes, &Stroke::caller_us);
  std::printf("  %-28s lane %.0f/%.0f   echo %.0f/%.0f   caller %.0f/%.0f us (p50/p99)\n", "", lane.p50_us,
              lane.p99_us, echo.p50_us, echo.p99_us, caller.p50_us, caller.p99_us);
}

// With KORVANEL_KEYSTROKES_TRACE set, every keystroke of every row goes to
// that file (its start on the monotonic clock in ns and its hops in us), to
// line up with a scheduler trace of the same run (perf record -k mono).
void trace(const char* row, const std::vector<Stroke>& strokes) {
  const char* path = std::getenv("KORVANEL_KEYSTROKES_TRACE");
  if (path == nullptr) return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  for (const auto& s : strokes) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.start.time_since_epoch()).count();
    std::fprintf(out, "%s %lld %.1f %.1f %.1f %.1f\n", row, static_cast<long long>(ns), s.total_us, s.lane_us,
                 s.echo_us, s.caller_us);
  }
  std::fclose(out);
}

void print_strokes(const char* label, const std::vector<Stroke>& strokes) {
  print(label, figures(strokes));
  print_hops(strokes);
  trace(label, strokes);
}

void print_load(const char* label, const Load& load) {
  print_strokes(label, load.strokes);
  std::printf("  %-28s %zu keystrokes, %d transcript passes, %d screen captures (%d failed)\n", "", load.strokes.size(),
              load.usage_passes, load.captures, load.capture_failures);
}

// A private X server, so the capture loop has a screen to capture.
pid_t start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return -1;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

}  // namespace

int main() {
  pid_t xvfb = -1;
  if (!std::getenv("DISPLAY")) {
    xvfb = start_xvfb();
    if (xvfb < 0) {
      std::fprintf(stderr, "could not start Xvfb\n");
      return 1;
    }
  }
  const auto root = fs::temp_directory_path() / ("korvanel-keystrokes-" + std::to_string(::getpid()));
  const auto home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  std::printf("writing a %llu MiB fixture of transcripts...\n", static_cast<unsigned long long>(kFixtureBytes / kMiB));
  write_fixture(home / ".claude" / "projects");

  Runtime runtime;
  auto state = app::new_app_state();
  auto sink = std::make_shared<EchoSink>();
  state->app_handle.set(sink);
  int exit_code = 0;
  {
    commands::Dispatcher dispatcher(state, app::new_app_context(app::AppContext::kDefaultCapacity), runtime);
    auto id = call(dispatcher, "pty_spawn", {{"cwd", home.string()}, {"command", "stty raw -echo; exec cat"}});
    if (!id) {
      std::fprintf(stderr, "pty_spawn failed: %s\n", id.error().c_str());
      return 1;
    }
    const std::string term = id->get<std::string>();
    // The shell has set the terminal raw once an echo comes back whole.
    for (int tries = 0; tries < 50; ++tries) {
      const std::size_t before = sink->received();
      (void)call(dispatcher, "pty_write", {{"termId", term}, {"data", base64_encode("w")}});
      if (sink->wait_beyond(before)) break;
    }
    // A first pass over the fixture, so that every measurement reads it from
    // the page cache alike; and a first capture, so that the X server's own
    // start-up work for its first client (compiling the keyboard map,
    // loading modules) falls in none of them.
    const auto pass_ms = timed_call(dispatcher, "get_usage_stats_cmd");
    const auto shot_ms = timed_call(dispatcher, "capture_screen_cmd");
    if (!pass_ms || !shot_ms) return 1;

    const auto idle_strokes = keystrokes(dispatcher, *sink, term, [](std::size_t n) { return n >= kKeystrokes; });
    const Figures idle = figures(idle_strokes);
    const Load lanes = under_load(dispatcher, *sink, term, kKeystrokes, kBoth);
    const Load transcripts = under_load(dispatcher, *sink, term, kKeystrokes, {.transcripts = true});
    const Load captures = under_load(dispatcher, *sink, term, kKeystrokes, {.captures = true});
    // The transcript reader, the capture caller and the X server it keeps busy.
    const auto spinning_strokes = under_spinning(dispatcher, *sink, term, 3);
    const Figures spinning = figures(spinning_strokes);

    std::printf("fixture: %llu MiB in %d transcripts; one get_usage_stats_cmd pass %.0f ms\n",
                static_cast<unsigned long long>(kFixtureBytes / kMiB), kProjects * kFilesPerProject, *pass_ms);
    std::printf("first screen capture %.0f ms\n", *shot_ms);
    std::printf("keystroke round trip (pty_write -> echo event):\n");
    print_strokes("idle", idle_strokes);
    print_load("under load", lanes);
    print_load("transcript reads alone", transcripts);
    print_load("screen captures alone", captures);
    print_strokes("3 threads only spinning", spinning_strokes);
    const double ratio = figures(lanes.strokes).p99_us / idle.p99_us;
    std::printf("  p99 under load / idle p99 = %.2f (goal <= 2.00): %s\n", ratio, ratio <= 2.0 ? "met" : "NOT met");
    std::printf("  p99 with 3 threads only spinning / idle p99 = %.2f (the machine's share)\n",
                spinning.p99_us / idle.p99_us);
    exit_code = ratio <= 2.0 ? 0 : 2;
    pty::kill_all_terminals(*state);
  }
  {
    // The reference: the same load with everything on one invoke thread.
    commands::Dispatcher serial(state, app::new_app_context(app::AppContext::kDefaultCapacity), runtime,
                                one_thread_table());
    auto id = call(serial, "pty_spawn", {{"cwd", home.string()}, {"command", "stty raw -echo; exec cat"}});
    if (!id) return 1;
    const std::string term = id->get<std::string>();
    for (int tries = 0; tries < 50; ++tries) {
      const std::size_t before = sink->received();
      (void)call(serial, "pty_write", {{"termId", term}, {"data", base64_encode("w")}});
      if (sink->wait_beyond(before)) break;
    }
    print_load("reference, one thread", under_load(serial, *sink, term, 0, kBoth));
    pty::kill_all_terminals(*state);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (xvfb > 0) {
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
  }
  return exit_code;
}
