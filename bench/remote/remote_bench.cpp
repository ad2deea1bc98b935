// The terminal socket of the remote host on loopback, against a bare read
// loop on a pseudo terminal measured in the same run: throughput for one and
// for four viewers (with the streamed content checked line by line), the
// memory and the fast viewer's rate when a slow viewer sits beside it, and
// the keystroke echo time with one-byte frames. Every benchmark prints one
// line "name value goal"; lines starting with "#" give the context.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "net/local_listener.hpp"
#include "os/pty.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/terminal.hpp"
#include "remote/password.hpp"
#include "remote/remote_host.hpp"

namespace {

using namespace korvanel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLastNumber = 30000000;
constexpr int kThroughputRounds = 3;
constexpr std::size_t kSlowBytesPerSecond = 1u << 20;
constexpr int kEchoSamples = 2000;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The quickest of the rounds: what the code can do when the machine leaves
// it alone (the machine may be shared).
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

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

// Checks the stream of `seq 1 N` as the terminal shows it ("1\r\n2\r\n..."),
// chunk by chunk, without keeping it. A snapshot restarts the check at its
// first whole line (what came before it is gone by design).
class SeqChecker {
 public:
  void snapshot(std::string_view bytes) {
    ++snapshots_;
    partial_.clear();
    synced_ = false;
    feed(bytes);
  }
  void output(std::string_view bytes) { feed(bytes); }
  bool finished() const { return last_ == kLastNumber; }
  bool exact() const { return exact_; }
  std::size_t snapshots() const { return snapshots_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void feed(std::string_view bytes) {
    bytes_ += bytes.size();
    std::size_t start = 0;
    for (;;) {
      const auto nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) {
        partial_.append(bytes.substr(start));
        return;
      }
      std::string_view line = bytes.substr(start, nl - start);
      start = nl + 1;
      if (!partial_.empty()) {
        partial_.append(line);
        check(partial_);
        partial_.clear();
      } else {
        check(line);
      }
    }
  }
  void check(std::string_view line) {
    if (!synced_) {
      // The first line of a snapshot may be cut: skip it.
      synced_ = true;
      if (snapshots_ > 0 && last_ == 0) {
        last_ = parse(line);
        return;
      }
    }
    if (finished()) return;  // the shell's prompt and anything after
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::uint64_t n = parse(line);
    if (n == 0 && last_ == 0) return;  // before the first number (echo of the start line)
    if (n != last_ + 1 && snapshots_ == 0) exact_ = false;
    last_ = n;
  }
  static std::uint64_t parse(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::uint64_t n = 0;
    for (char c : line) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  std::string partial_;
  std::uint64_t last_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t snapshots_ = 0;
  bool synced_ = true;
  bool exact_ = true;
};

// A viewer on the terminal socket that decodes every frame.
class Viewer {
 public:
  Viewer(std::uint16_t port, const std::string& cookie, const std::string& id) {
    auto& layer = beast::get_lowest_layer(ws_);
    layer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    layer.socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& request) { request.set(beast::http::field::cookie, cookie); }));
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1", "/ws/terminal/" + id);
  }

  struct Frame {
    std::string_view type;
    std::string data;
  };
  // Reads one frame; false when the socket ended.
  bool read(Frame& frame) {
    buffer_.clear();
    beast::error_code ec;
    const std::size_t n = ws_.read(buffer_, ec);
    if (ec) return false;
    const std::string_view text(static_cast<const char*>(buffer_.data().data()), n);
    frame.type = field(text, R"("type":")", '"');
    const std::string_view data = field(text, R"("data":")", '"');
    frame.data.clear();
    if (!data.empty()) {
      auto decoded = base64_decode(data);
      if (decoded) frame.data = std::move(*decoded);
    }
    frame_bytes_ += n;
    return true;
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close();
  }
  std::uint64_t frame_bytes() const { return frame_bytes_; }

 private:
  static std::string_view field(std::string_view text, std::string_view key, char end) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    const auto from = at + key.size();
    const auto to = text.find(end, from);
    return text.substr(from, to - from);
  }
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  std::uint64_t frame_bytes_ = 0;
};

struct ViewerRun {
  double seconds = 0;
  bool finished = false;
  bool exact = false;
  std::size_t snapshots = 0;
  std::uint64_t bytes = 0;
};

// Reads until the last number arrived (or `stop` is set).
ViewerRun watch(Viewer& viewer, Clock::time_point start, const std::atomic<bool>* stop = nullptr,
                std::size_t throttle = 0) {
  SeqChecker checker;
  Viewer::Frame frame;
  ViewerRun run;
  const auto began = Clock::now();
  while (!checker.finished() && !(stop && stop->load())) {
    if (!viewer.read(frame)) break;
    if (frame.type == "snapshot") checker.snapshot(frame.data);
    else if (frame.type == "output") checker.output(frame.data);
    if (throttle) {
      const auto due = began + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(viewer.frame_bytes()) /
                                                                 static_cast<double>(throttle)));
      std::this_thread::sleep_until(due);
    }
  }
  run.seconds = seconds(Clock::now() - start);
  run.finished = checker.finished();
  run.exact = checker.finished() && checker.exact();
  run.snapshots = checker.snapshots();
  run.bytes = checker.bytes();
  return run;
}

// `seq 1 N` on a bare pseudo terminal, read as fast as it comes.
double raw_seconds(std::uint64_t& bytes) {
  os::PtyCommand command = os::new_pty_command("seq");
  const std::vector<std::string> args = {"1", std::to_string(kLastNumber)};
  os::add_pty_command_args(command, args);
  const auto start = Clock::now();
  auto session = os::start_on_pty(command, os::PtySize{});
  if (!session) {
    std::fprintf(stderr, "cannot start seq: %s\n", session.error().c_str());
    std::exit(1);
  }
  std::vector<char> buffer(64 * 1024);
  bytes = 0;
  for (;;) {
    const auto outcome = session->master->read_some(buffer);
    bytes += outcome.bytes;
    if (outcome.ended) break;
    if (outcome.bytes == 0) session->master->wait(false);
  }
  const double elapsed = seconds(Clock::now() - start);
  session->child->wait_for(std::chrono::seconds(5));
  return elapsed;
}

struct Bench {
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<Runtime> runtime;
  std::uint16_t port = 0;
  std::string cookie;

  // A terminal that starts `seq` when it is typed a line feed.
  std::string seq_terminal() {
    auto id = pty::spawn_terminal(state, "", "stty -echo; read go; exec seq 1 " + std::to_string(kLastNumber), false);
    if (!id) {
      std::fprintf(stderr, "cannot start a terminal: %s\n", id.error().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return *id;
  }
  Clock::time_point go(const std::string& id) {
    const auto start = Clock::now();
    (void)pty::write_terminal(*state, id, "\n");
    return start;
  }
  void done(const std::string& id) { pty::kill_terminal(*state, id); }

  // `clients` viewers on one terminal: the slowest one's time.
  ViewerRun throughput(int clients) {
    const std::string id = seq_terminal();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < clients; ++i) viewers.push_back(std::make_unique<Viewer>(port, cookie, id));
    std::vector<ViewerRun> runs(clients);
    std::vector<std::thread> threads;
    const auto start = go(id);
    for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { runs[i] = watch(*viewers[i], start); });
    for (auto& t : threads) t.join();
    done(id);
    ViewerRun worst = runs[0];
    for (const auto& r : runs) {
      worst.seconds = std::max(worst.seconds, r.seconds);
      worst.finished = worst.finished && r.finished;
      worst.exact = worst.exact && r.exact;
      worst.snapshots = std::max(worst.snapshots, r.snapshots);
    }
    return worst;
  }
};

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

}  // namespace

int main() {
  // A home and a configuration of the benchmark's own.
  const auto root = std::filesystem::temp_directory_path() / ("korvanel-remote-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("KORVANEL_WORKSPACE");
  config::ScopedConfigLookupOverride lookup(root / "bin" / "korvanel");
  auto hash = remote::hash_remote_password("bench", 4);
  (void)config::update_config([&](config::Config& c) { c.remote_password = *hash; });

  Bench bench;
  bench.state = app::new_app_state();
  bench.runtime = std::make_unique<Runtime>();
  remote::RemoteHostOptions options;
  options.first_port = free_port_range();
  options.port_release_pause = std::chrono::milliseconds(0);
  auto status = remote::start_remote_host(bench.state, *bench.runtime, options);
  if (!status) {
    std::fprintf(stderr, "cannot start the remote host: %s\n", status.error().c_str());
    return 1;
  }
  bench.port = *status->port;
  // A session of our own, as a login would make it.
  const std::string token = remote::new_session_token();
  auto host = bench.state->remote_host.get()->host;
  host->sessions().with([&](auto& s) { s[token] = Clock::now() + std::chrono::hours(1); });
  bench.cookie = "korvanel_session=" + token;

  // Throughput: bare read loop and one viewer in alternating rounds, then four
  // viewers.
  std::vector<double> raw, one;
  std::uint64_t raw_bytes = 0;
  ViewerRun last_one;
  for (int round = 0; round < kThroughputRounds; ++round) {
    raw.push_back(raw_seconds(raw_bytes));
    last_one = bench.throughput(1);
    one.push_back(last_one.seconds);
  }
  const double raw_s = best(raw);
  const double one_s = best(one);
  ViewerRun four = bench.throughput(4);
  for (int round = 1; round < kThroughputRounds; ++round) {
    const ViewerRun again = bench.throughput(4);
    if (again.seconds < four.seconds) four.seconds = again.seconds;
    four.exact = four.exact && again.exact;
    four.snapshots = std::max(four.snapshots, again.snapshots);
  }
  std::printf("# raw pty read loop: %.0f MiB in %.3f s (%.0f MiB/s)\n", raw_bytes / kMiB, raw_s, raw_bytes / kMiB / raw_s);
  std::printf("# 1 viewer: %.3f s, final content exact %s, snapshots %zu\n", one_s, last_one.exact ? "yes" : "no",
              last_one.snapshots);
  std::printf("# 4 viewers: %.3f s, final content exact %s, snapshots %zu\n", four.seconds, four.exact ? "yes" : "no",
              four.snapshots);
  std::printf("ws_throughput_1_client_vs_raw %.2f >=0.70\n", raw_s / one_s);
  std::printf("ws_throughput_4_clients_vs_raw %.2f >=0.50\n", raw_s / four.seconds);
  std::printf("ws_final_content_exact %d 1\n", (last_one.exact && four.exact) ? 1 : 0);

  // A slow viewer (1 MB/s) beside a fast one, in rounds like the others.
  double fast_best = 0, growth_worst = 0;
  bool fast_exact = true;
  for (int round = 0; round < kThroughputRounds - 1; ++round) {
    const std::string id = bench.seq_terminal();
    Viewer fast(bench.port, bench.cookie, id);
    Viewer slow(bench.port, bench.cookie, id);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> peak{0};
    const std::uint64_t before = rss_bytes();
    std::thread sampler([&] {
      while (!stop) {
        peak = std::max<std::uint64_t>(peak, rss_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ViewerRun slow_run;
    const auto start = bench.go(id);
    std::thread slow_thread([&] { slow_run = watch(slow, start, &stop, kSlowBytesPerSecond); });
    const ViewerRun fast_run = watch(fast, start);
    // Keep the slow viewer going a little longer, then look at the memory.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    slow.close();
    slow_thread.join();
    sampler.join();
    bench.done(id);
    const double growth = (static_cast<double>(peak.load()) - static_cast<double>(before)) / kMiB;
    std::printf("# fast beside slow: %.3f s, exact %s; slow viewer got %.1f MiB; memory +%.1f MiB\n",
                fast_run.seconds, fast_run.exact ? "yes" : "no", slow_run.bytes / kMiB, growth);
    fast_best = round == 0 ? fast_run.seconds : std::min(fast_best, fast_run.seconds);
    growth_worst = std::max(growth_worst, growth);
    fast_exact = fast_exact && fast_run.exact;
  }
  std::printf("ws_slow_client_memory_growth_mib %.1f <32\n", growth_worst);
  std::printf("ws_fast_beside_slow_vs_alone %.2f >=0.90\n", one_s / fast_best);

  // Keystroke echo: one byte in, the same byte out.
  {
    auto id = pty::spawn_terminal(bench.state, "", "stty raw -echo; exec cat", false);
    if (!id) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Viewer viewer(bench.port, bench.cookie, *id);
    Viewer::Frame frame;
    std::vector<double> samples;
    const std::string key = R"({"type":"input","data":")" + base64_encode("k") + R"("})";
    for (int i = 0; i < kEchoSamples; ++i) {
      const auto start = Clock::now();
      viewer.send(key);
      bool seen = false;
      while (!seen) {
        if (!viewer.read(frame)) return 1;
        seen = frame.type == "output" && frame.data.find('k') != std::string::npos;
      }
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    bench.done(*id);
    std::printf("ws_echo_p50_ms %.3f <=1\n", percentile(samples, 0.50));
    std::printf("ws_echo_p99_ms %.3f <=5\n", percentile(samples, 0.99));
  }

  remote::clear_remote_host_handle(*bench.state);
  pty::kill_all_terminals(*bench.state);
  bench.runtime->shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
