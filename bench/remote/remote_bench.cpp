// The terminal socket of the remote host on loopback, side by side in one run
// with a bare read loop on a pseudo terminal of the same source and with the
// browser-terminal peer (terminado, when Python has it). The source is a file
// of the numbers 1 to N, one a line, printed by `cat` on a raw terminal
// (`stty raw`, as full-screen programs run) and, as a second row, on a cooked
// one; every viewer checks what it draws, line by line. Viewers are programs
// of their own (`remote_host --viewer ...`), as browsers would be, so the
// server's CPU time is its own. Also: the memory and the fast viewer's rate
// when a slow viewer sits beside it, and the one-byte echo time against a
// bare pseudo terminal round trip. Every figure prints one line
// "name value goal"; lines starting with "#" give the context.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "net/local_listener.hpp"
#include "os/pty.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/terminal.hpp"
#include "remote/password.hpp"
#include "remote/remote_host.hpp"
#include "viewer.hpp"

extern char** environ;

namespace {

using namespace korvanel;
using bench::Clock;
using bench::Peer;

constexpr std::uint64_t kRawLastNumber = 30000000;    // 259 MB
constexpr std::uint64_t kCookedLastNumber = 4000000;  // 31 MB: a cooked terminal is slow
constexpr int kDefaultRounds = 3;
constexpr std::size_t kSlowBytesPerSecond = 1u << 20;
constexpr int kEchoSamples = 2000;
constexpr double kMiB = 1024.0 * 1024.0;
// Debian's interpreter, where python3-terminado is installed (another
// `python3` may come first on PATH).
constexpr const char* kDebianPython = "/usr/bin/python3";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// CPU seconds (user and system) of this process's threads (RUSAGE_SELF)
// or of the calling thread (RUSAGE_THREAD).
double own_cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// The CPU seconds (user and system) in a /proc stat file (a process's,
// its children not counted, or a thread's), and the name it gives.
double stat_cpu_seconds(const std::filesystem::path& stat, std::string* name = nullptr) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto paren = text.rfind(')');
  if (open == std::string::npos || paren == std::string::npos) return 0;
  if (name) *name = text.substr(open + 1, paren - open - 1);
  std::vector<std::string> fields;
  std::size_t at = paren + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// The name and CPU seconds of each live thread of this process, by id.
using ThreadCpu = std::map<std::string, std::pair<std::string, double>>;
ThreadCpu thread_cpu_seconds() {
  ThreadCpu by_id;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    const double cpu = stat_cpu_seconds(task.path() / "stat", &name);
    by_id[task.path().filename().string()] = {std::move(name), cpu};
  }
  return by_id;
}

// What each thread name's threads spent between two readings.
std::map<std::string, double> thread_cpu_between(const ThreadCpu& before, const ThreadCpu& after) {
  std::map<std::string, double> by_name;
  for (const auto& [id, thread] : after) {
    const auto earlier = before.find(id);
    by_name[thread.first] += thread.second - (earlier == before.end() ? 0.0 : earlier->second.second);
  }
  return by_name;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A child program with a pipe to its standard input and one from its output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string read_line() {
    char line[512];
    if (!std::fgets(line, sizeof line, out_)) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void write(std::string_view text) { (void)!::write(in_, text.data(), text.size()); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// The numbers 1 to `last`, one a line.
void write_numbers(const std::filesystem::path& path, std::uint64_t last) {
  std::ofstream out(path, std::ios::binary);
  std::string block;
  for (std::uint64_t n = 1; n <= last; ++n) {
    block += std::to_string(n);
    block += '\n';
    if (block.size() > (1u << 20)) {
      out << block;
      block.clear();
    }
  }
  out << block;
}

struct Source {
  std::string name;  // "raw" or "cooked"
  std::string file;
  std::uint64_t last = 0;
  // Waits for a line typed on the terminal, then prints the file.
  std::string command() const {
    return std::string(name == "raw" ? "stty raw -echo" : "stty -echo") + "; read go; exec cat " + os::posix_quote(file);
  }
};

// The reference: the source on a bare pseudo terminal, read as fast as it
// comes and checked like a viewer's screen.
bench::ViewerRun bare_read_loop(const Source& source) {
  os::PtyCommand command = os::new_pty_command("/bin/sh");
  const std::vector<std::string> args = {"-c", source.command()};
  os::add_pty_command_args(command, args);
  auto session = os::start_on_pty(command, os::PtySize{});
  if (!session) {
    std::fprintf(stderr, "cannot start the source: %s\n", session.error().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bench::SeqChecker checker(source.last);
  std::vector<char> buffer(64 * 1024);
  const double cpu_before = own_cpu_seconds(RUSAGE_THREAD);
  const auto start = Clock::now();
  (void)session->master->write_some("\n");
  for (;;) {
    const auto outcome = session->master->read_some(buffer);
    if (outcome.ended) break;
    if (outcome.bytes == 0) {
      session->master->wait(false);
      continue;
    }
    checker.output(std::string_view(buffer.data(), outcome.bytes));
    if (checker.finished()) break;
  }
  bench::ViewerRun run;
  run.seconds = seconds(Clock::now() - start);
  run.cpu = own_cpu_seconds(RUSAGE_THREAD) - cpu_before;
  run.finished = checker.finished();
  run.exact = checker.exact();
  run.bytes = checker.bytes();
  session->child->wait_for(std::chrono::seconds(5));
  return run;
}

struct Run {
  double seconds = 0;  // the slowest viewer's
  bool exact = true;
  std::size_t snapshots = 0;
  std::uint64_t bytes = 0;  // the first viewer's
  double server_cpu = 0;    // seconds
  // The server's CPU seconds by thread name, and the viewers' together.
  std::map<std::string, double> thread_cpu;
  double viewer_cpu = 0;
};

// remote_host --viewer <ours|terminado> <port> <cookie or -> <path> <last> <throttle> <types go: 0|1>
// Attaches, says "attached", waits for a line on its input, then (the one
// that types) starts the source and watches; prints the steady clock at its
// last frame (the machine's clock, shared by every process), whether it saw
// the last number, whether the stream was exact, the bytes drawn, the
// snapshots and its own CPU seconds.
int viewer_main(char** argv) {
  const Peer peer = std::string_view(argv[2]) == "ours" ? Peer::Ours : Peer::Terminado;
  const std::string cookie = std::string_view(argv[4]) == "-" ? std::string() : std::string(argv[4]);
  bench::Viewer viewer(peer, static_cast<std::uint16_t>(std::atoi(argv[3])), cookie, argv[5]);
  std::printf("attached\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  if (std::string_view(argv[8]) == "1") viewer.type("\n");
  const auto run = bench::watch(viewer, std::strtoull(argv[6], nullptr, 10), Clock::now(),
                                std::strtoull(argv[7], nullptr, 10));
  std::printf("%lld %d %d %llu %zu %.3f\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()),
              run.finished ? 1 : 0, run.exact ? 1 : 0, static_cast<unsigned long long>(run.bytes), run.snapshots,
              own_cpu_seconds());
  std::fflush(stdout);
  return 0;
}

struct Report {
  double seconds = 0;
  bool exact = false;
  std::uint64_t bytes = 0;
  std::size_t snapshots = 0;
  double cpu = 0;
};

Report parse_report(const std::string& text, Clock::time_point start) {
  long long end_ns = 0;
  int finished = 0, exact = 0;
  unsigned long long bytes = 0;
  std::size_t snapshots = 0;
  Report report;
  double cpu = 0;
  if (std::sscanf(text.c_str(), "%lld %d %d %llu %zu %lf", &end_ns, &finished, &exact, &bytes, &snapshots, &cpu) !=
      6) {
    return report;
  }
  report.cpu = cpu;
  report.seconds = seconds(Clock::time_point(std::chrono::nanoseconds(end_ns)) - start);
  report.exact = finished && exact;
  report.bytes = bytes;
  report.snapshots = snapshots;
  return report;
}

std::uint16_t free_port_range() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(pick(random));
    bool free = true;
    for (int i = 0; i < 6 && free; ++i) free = net::bind_local_listener("127.0.0.1", base + i).has_value();
    if (free) return base;
  }
  return 0;
}

// One server under test: where its viewers attach and what its CPU time is.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string name() const = 0;
  virtual Peer peer() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::string cookie() const { return "-"; }
  // A new terminal waiting for its start line; answers the socket path.
  virtual std::string prepare(const std::string& kind, const std::string& command) = 0;
  virtual void finish() {}
  virtual double cpu_seconds() const = 0;
  virtual ThreadCpu thread_cpu() const { return {}; }
};

class OurHost : public Server {
 public:
  OurHost(std::shared_ptr<app::AppState> state, std::uint16_t port, std::string cookie)
      : state_(std::move(state)), port_(port), cookie_(std::move(cookie)) {}
  std::string name() const override { return "ours"; }
  Peer peer() const override { return Peer::Ours; }
  std::uint16_t port() const override { return port_; }
  std::string cookie() const override { return cookie_; }
  std::string prepare(const std::string&, const std::string& command) override {
    auto id = pty::spawn_terminal(state_, "", command, false);
    if (!id) {
      std::fprintf(stderr, "cannot start a terminal: %s\n", id.error().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    id_ = *id;
    return "/ws/terminal/" + id_;
  }
  void finish() override { pty::kill_terminal(*state_, id_); }
  double cpu_seconds() const override { return own_cpu_seconds(); }
  ThreadCpu thread_cpu() const override { return thread_cpu_seconds(); }
  const std::string& id() const { return id_; }
  app::AppState& state() { return *state_; }

 private:
  std::shared_ptr<app::AppState> state_;
  std::uint16_t port_;
  std::string cookie_;
  std::string id_;
};

class Terminado : public Server {
 public:
  Terminado(const std::string& script, const std::vector<std::pair<std::string, std::string>>& kinds)
      : child_([&] {
          std::vector<std::string> argv = {kDebianPython, script};
          for (const auto& [kind, command] : kinds) argv.push_back(kind + "=" + command);
          return argv;
        }()) {
    port_ = static_cast<std::uint16_t>(std::atoi(child_.read_line().c_str()));
  }
  bool up() const { return port_ != 0; }
  std::string name() const override { return "terminado"; }
  Peer peer() const override { return Peer::Terminado; }
  std::uint16_t port() const override { return port_; }
  std::string prepare(const std::string& kind, const std::string&) override {
    return "/websocket/" + kind + std::to_string(++terminals_);
  }
  double cpu_seconds() const override { return process_cpu_seconds(child_.pid()); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
  int terminals_ = 0;
};

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// `throttles.size()` viewers on one terminal of `source`; the first types
// the start line.
Run run_viewers(Server& server, const Source& source, const std::vector<std::size_t>& throttles,
                const std::function<void()>& while_running = {}) {
  const std::string path = server.prepare(source.name, source.command());
  std::vector<std::unique_ptr<Child>> viewers;
  for (std::size_t i = 0; i < throttles.size(); ++i) {
    viewers.push_back(std::make_unique<Child>(std::vector<std::string>{
        self_path(), "--viewer", server.name(), std::to_string(server.port()), server.cookie(), path,
        std::to_string(source.last), std::to_string(throttles[i]), i == 0 ? "1" : "0"}));
  }
  for (auto& v : viewers) {
    if (v->read_line() != "attached") {
      std::fprintf(stderr, "a viewer of %s did not attach\n", server.name().c_str());
      std::exit(1);
    }
  }
  const double cpu_before = server.cpu_seconds();
  const auto threads_before = server.thread_cpu();
  const auto start = Clock::now();
  for (auto& v : viewers) v->write("go\n");
  if (while_running) while_running();
  Run run;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const Report report = parse_report(viewers[i]->read_line(), start);
    run.seconds = std::max(run.seconds, report.seconds);
    run.exact = run.exact && report.exact;
    run.snapshots = std::max(run.snapshots, report.snapshots);
    run.viewer_cpu += report.cpu;
    if (i == 0) {
      run.bytes = report.bytes;
      run.server_cpu = server.cpu_seconds() - cpu_before;
      run.thread_cpu = thread_cpu_between(threads_before, server.thread_cpu());
    }
  }
  server.finish();
  return run;
}

// Best of the rounds: what the code can do when the shared machine leaves it
// alone; exact only when every round was.
struct Series {
  std::vector<Run> runs;
  void add(const Run& r) { runs.push_back(r); }
  const Run& best() const {
    return *std::min_element(runs.begin(), runs.end(),
                             [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  }
  double best_seconds() const { return best().seconds; }
  double best_cpu_per_mib() const {
    double c = 1e9;
    for (const auto& r : runs) c = std::min(c, r.server_cpu / (static_cast<double>(r.bytes) / kMiB));
    return c;
  }
  bool exact() const {
    return std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.exact; });
  }
  std::size_t snapshots() const {
    std::size_t s = 0;
    for (const auto& r : runs) s = std::max(s, r.snapshots);
    return s;
  }
};

Run from_bare(const bench::ViewerRun& v) { return Run{v.seconds, v.exact, 0, v.bytes, v.cpu}; }

void print_row(const char* row, const Series& bare, const Series& ours, const Series* peer, const char* goal) {
  const double b = bare.best_seconds();
  std::printf("# %s: bare loop %.3f s (%.0f MiB/s), ours %.3f s exact %s snapshots %zu", row, b,
              bare.runs.front().bytes / kMiB / b, ours.best_seconds(), ours.exact() ? "yes" : "no", ours.snapshots());
  if (peer) {
    std::printf(", terminado %.3f s exact %s", peer->best_seconds(), peer->exact() ? "yes" : "no");
  }
  std::printf(" [load %s]\n", load_average().c_str());
  // Where the CPU went in our best round: the server's threads by name
  // (up to the first viewer's end; the terminal's output pump has ended by
  // then, so it is what the threads still running did not spend) and the
  // viewers'.
  const Run& best = ours.best();
  double live = 0;
  std::printf("# %s CPU s, best round: server %.2f (", row, best.server_cpu);
  for (const auto& [name, cpu] : best.thread_cpu) {
    live += cpu;
    if (cpu >= 0.01) std::printf("%s %.2f, ", name.c_str(), cpu);
  }
  std::printf("ended %.2f), viewers %.2f; the bare loop's reader %.2f\n", best.server_cpu - live, best.viewer_cpu,
              bare.best().server_cpu);
  std::printf("%s %.2f %s", row, b / ours.best_seconds(), goal);
  if (peer) std::printf(" (terminado %.2f)", b / peer->best_seconds());
  std::printf("\n");
}

// One-byte round trips on a raw terminal running `cat`: through a socket
// (its viewer in this process) or on the bare terminal.
std::vector<double> echo_samples(bench::Viewer& viewer) {
  bench::Viewer::Frame frame;
  std::vector<double> samples;
  for (int i = 0; i < kEchoSamples; ++i) {
    const auto start = Clock::now();
    viewer.type("k");
    bool seen = false;
    while (!seen) {
      if (!viewer.read(frame)) return samples;
      seen = frame.kind == bench::Viewer::Kind::Output && frame.data.find('k') != std::string::npos;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return samples;
}

std::vector<double> bare_echo_samples() {
  os::PtyCommand command = os::new_pty_command("/bin/sh");
  const std::vector<std::string> args = {"-c", "stty raw -echo; exec cat"};
  os::add_pty_command_args(command, args);
  auto session = os::start_on_pty(command, os::PtySize{});
  if (!session) std::exit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<char> buffer(4096);
  std::vector<double> samples;
  for (int i = 0; i < kEchoSamples; ++i) {
    const auto start = Clock::now();
    (void)session->master->write_some("k");
    bool seen = false;
    while (!seen) {
      const auto outcome = session->master->read_some(buffer);
      if (outcome.ended) return samples;
      if (outcome.bytes == 0) session->master->wait(false);
      seen = std::string_view(buffer.data(), outcome.bytes).find('k') != std::string_view::npos;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  end_pty_session(*session->child, std::nullopt, std::chrono::milliseconds(500));
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::string_view(argv[1]) == "--viewer") return viewer_main(argv);
  // A home and a configuration of the benchmark's own.
  const auto root = std::filesystem::temp_directory_path() / ("korvanel-remote-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("KORVANEL_WORKSPACE");
  config::ScopedConfigLookupOverride lookup(root / "bin" / "korvanel");
  auto hash = remote::hash_remote_password("bench", 4);
  (void)config::update_config([&](config::Config& c) { c.remote_password = *hash; });

  const Source raw{"raw", (root / "raw.txt").string(), kRawLastNumber};
  const Source cooked{"cooked", (root / "cooked.txt").string(), kCookedLastNumber};
  write_numbers(raw.file, raw.last);
  write_numbers(cooked.file, cooked.last);

  auto state = app::new_app_state();
  // The program's own event loop unless KORVANEL_BENCH_IO_THREADS names
  // its thread count (to compare counts on the same cores).
  const char* io_threads = std::getenv("KORVANEL_BENCH_IO_THREADS");
  const std::size_t loop_threads = io_threads ? std::strtoull(io_threads, nullptr, 10) : Runtime::default_io_threads();
  auto runtime = std::make_unique<Runtime>(loop_threads);
  std::printf("# %zu event-loop threads\n", loop_threads);
  remote::RemoteHostOptions options;
  options.first_port = free_port_range();
  options.port_release_pause = std::chrono::milliseconds(0);
  auto status = remote::start_remote_host(state, *runtime, options);
  if (!status) {
    std::fprintf(stderr, "cannot start the remote host: %s\n", status.error().c_str());
    return 1;
  }
  // A session of our own, as a login would make it.
  const std::string token = remote::new_session_token();
  auto host = state->remote_host.get()->host;
  host->sessions().with([&](auto& s) { s[token] = Clock::now() + std::chrono::hours(1); });
  OurHost ours(state, *status->port, "korvanel_session=" + token);

  std::unique_ptr<Terminado> peer;
  const char* peer_wanted = std::getenv("KORVANEL_BENCH_PEER");
  if ((!peer_wanted || std::string_view(peer_wanted) != "0") && std::system((std::string(kDebianPython) + " -c 'import terminado' 2>/dev/null").c_str()) == 0) {
    peer = std::make_unique<Terminado>(KORVANEL_BENCH_TERMINADO_PEER,
                                       std::vector<std::pair<std::string, std::string>>{
                                           {"raw", raw.command()}, {"cooked", cooked.command()},
                                           {"echo", "stty raw -echo; exec cat"}});
    if (!peer->up()) peer.reset();
  }
  if (!peer) std::printf("# terminado is not installed (scripts/install-deps --bench): no peer figures\n");

  // KORVANEL_BENCH_ROWS (raw1,raw4,cooked,slow,echo; all when unset) picks
  // rows, to profile one; KORVANEL_BENCH_PEER=0 leaves the peer out.
  const char* rows = std::getenv("KORVANEL_BENCH_ROWS");
  const auto want = [&](std::string_view row) {
    if (!rows) return true;
    const std::string list = std::string(",") + rows + ",";
    return list.find(std::string(",") + std::string(row) + ",") != std::string::npos;
  };
  // KORVANEL_BENCH_ROUNDS: rounds per row (3 when unset).
  const char* rounds_wanted = std::getenv("KORVANEL_BENCH_ROUNDS");
  const int rounds = rounds_wanted ? std::max(1, std::atoi(rounds_wanted)) : kDefaultRounds;
  bool exact = true;

  // Raw source, one viewer, and the server's CPU time per byte.
  Series bare_raw, ours_raw, peer_raw;
  for (int round = 0; round < rounds && (want("raw1") || want("raw4") || want("slow")); ++round) {
    bare_raw.add(from_bare(bare_read_loop(raw)));
    if (!want("raw1") && !want("slow")) continue;
    ours_raw.add(run_viewers(ours, raw, {0}));
    if (peer && want("raw1")) peer_raw.add(run_viewers(*peer, raw, {0}));
  }
  if (want("raw1")) {
    exact = exact && bare_raw.exact() && ours_raw.exact();
    print_row("ws_raw_1_viewer_vs_bare", bare_raw, ours_raw, peer ? &peer_raw : nullptr, ">=0.85");
    std::printf("# server CPU per MiB, 1 viewer: ours %.2f ms", ours_raw.best_cpu_per_mib() * 1e3);
    if (peer) std::printf(", terminado %.2f ms", peer_raw.best_cpu_per_mib() * 1e3);
    std::printf("\n");
    if (peer) {
      std::printf("ws_server_cpu_per_byte_vs_terminado %.2f <=1.0\n",
                  ours_raw.best_cpu_per_mib() / peer_raw.best_cpu_per_mib());
    }
  }

  // Four viewers on one raw source: the slowest one's time.
  if (want("raw4")) {
    Series ours_four, peer_four;
    for (int round = 0; round < rounds; ++round) {
      ours_four.add(run_viewers(ours, raw, {0, 0, 0, 0}));
      if (peer) peer_four.add(run_viewers(*peer, raw, {0, 0, 0, 0}));
    }
    exact = exact && bare_raw.exact() && ours_four.exact();
    print_row("ws_raw_4_viewers_slowest_vs_bare", bare_raw, ours_four, peer ? &peer_four : nullptr, ">=0.70");
  }

  // The cooked source: the terminal itself is the limit here.
  if (want("cooked")) {
    Series bare_cooked, ours_cooked, peer_cooked;
    for (int round = 0; round < rounds; ++round) {
      bare_cooked.add(from_bare(bare_read_loop(cooked)));
      ours_cooked.add(run_viewers(ours, cooked, {0}));
      if (peer) peer_cooked.add(run_viewers(*peer, cooked, {0}));
    }
    exact = exact && bare_cooked.exact() && ours_cooked.exact();
    print_row("ws_cooked_1_viewer_vs_bare", bare_cooked, ours_cooked, peer ? &peer_cooked : nullptr, ">=0.85");
  }
  std::printf("ws_final_content_exact %d 1\n", exact ? 1 : 0);

  // A slow viewer (1 MB/s) beside a fast one: the host's memory and the
  // fast one's time against one viewer alone.
  double fast_best = 0, growth_worst = 0;
  bool fast_exact = true;
  for (int round = 0; round < rounds - 1 && want("slow"); ++round) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> peak{0};
    const std::uint64_t before = rss_bytes();
    std::thread sampler([&] {
      while (!stop) {
        peak = std::max<std::uint64_t>(peak, rss_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // The slow viewer reports only when its socket ends: the terminal is
    // removed two seconds after the fast one is done.
    {
      const std::string path = ours.prepare(raw.name, raw.command());
      Child fast({self_path(), "--viewer", "ours", std::to_string(ours.port()), ours.cookie(), path,
                  std::to_string(raw.last), "0", "1"});
      Child slow({self_path(), "--viewer", "ours", std::to_string(ours.port()), ours.cookie(), path,
                  std::to_string(raw.last), std::to_string(kSlowBytesPerSecond), "0"});
      if (fast.read_line() != "attached" || slow.read_line() != "attached") return 1;
      const auto start = Clock::now();
      fast.write("go\n");
      slow.write("go\n");
      const Report f = parse_report(fast.read_line(), start);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ours.finish();
      const Report s = parse_report(slow.read_line(), start);
      stop = true;
      sampler.join();
      const double growth = (static_cast<double>(peak.load()) - static_cast<double>(before)) / kMiB;
      std::printf("# fast beside slow: %.3f s, exact %s; slow viewer got %.1f MiB; host memory +%.1f MiB\n",
                  f.seconds, f.exact ? "yes" : "no", s.bytes / kMiB, growth);
      fast_best = round == 0 ? f.seconds : std::min(fast_best, f.seconds);
      growth_worst = std::max(growth_worst, growth);
      fast_exact = fast_exact && f.exact;
    }
  }
  if (want("slow")) {
    std::printf("ws_slow_client_memory_growth_mib %.1f <32\n", growth_worst);
    std::printf("ws_fast_beside_slow_vs_alone %.2f >=0.90 (exact %s)\n", ours_raw.best_seconds() / fast_best,
                fast_exact ? "yes" : "no");
  }

  // Keystroke echo: one byte in, the same byte out, against the bare
  // terminal's round trip.
  if (want("echo")) {
    const std::vector<double> bare = bare_echo_samples();
    auto id = pty::spawn_terminal(state, "", "stty raw -echo; exec cat", false);
    if (!id) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> our_samples;
    {
      bench::Viewer viewer(Peer::Ours, ours.port(), ours.cookie(), "/ws/terminal/" + *id);
      our_samples = echo_samples(viewer);
    }
    pty::kill_terminal(*state, *id);
    std::vector<double> peer_samples;
    if (peer) {
      bench::Viewer viewer(Peer::Terminado, peer->port(), "", "/websocket/echo1");
      bench::Viewer::Frame setup;
      viewer.read(setup);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      peer_samples = echo_samples(viewer);
    }
    if (bare.size() < kEchoSamples || our_samples.size() < kEchoSamples) return 1;
    const double bare50 = percentile(bare, 0.5);
    std::printf("# echo p50: bare pty %.3f ms, ours %.3f ms", bare50, percentile(our_samples, 0.5));
    if (peer_samples.size() == kEchoSamples) std::printf(", terminado %.3f ms", percentile(peer_samples, 0.5));
    std::printf(" [load %s]\n", load_average().c_str());
    std::printf("ws_echo_p50_ms %.3f <=1\n", percentile(our_samples, 0.50));
    std::printf("ws_echo_p99_ms %.3f <=5\n", percentile(our_samples, 0.99));
    std::printf("ws_echo_p50_added_over_bare_ms %.3f", percentile(our_samples, 0.5) - bare50);
    if (peer_samples.size() == kEchoSamples) {
      std::printf(" (terminado %.3f)", percentile(peer_samples, 0.5) - bare50);
    }
    std::printf("\n");
  }

  peer.reset();
  remote::clear_remote_host_handle(*state);
  pty::kill_all_terminals(*state);
  runtime->shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
