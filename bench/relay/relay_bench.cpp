// A terminal's output through the host relay (pty → host relay over wss →
// cloud double → relay client) against the remote host's /ws/terminal for
// the same source in the same run: `seq 1 N` in a real terminal, every line
// checked in order at the far end and every frame's sequence number against
// the one before. A reader the host had to catch up with a snapshot (it fell
// so far behind that the chunks it missed were gone) sees the screen restart
// at the snapshot's content and continue in order; such a round still counts
// as in order, but not as exact bytes. Then the host's memory while its relay
// path is stalled and the terminal keeps printing to a /ws/terminal viewer:
// once with the relay client not reading, once with the relay service
// itself not reading the host's socket.
//
// The cloud double runs in a child process (`relay_host --cloud ...`), so the
// memory measured is the host's alone; its relay listener sits behind the
// double's TLS front with a certificate for "localhost" from an authority
// made for the run, trusted here through OpenSSL's SSL_CERT_FILE (release
// builds trust the system store only). Every figure prints as one line
// "name value goal"; lines starting with "#" give the context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/runtime_asio.hpp"
#include "cloud/device_key.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/keyring.hpp"
#include "config/config.hpp"
#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/tls_front.hpp"
#include "net/local_listener.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/terminal.hpp"
#include "relay/host.hpp"
#include "remote/password.hpp"
#include "remote/port_cleanup.hpp"
#include "remote/remote_host.hpp"
#include "viewer.hpp"

namespace {

using namespace korvanel;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kInstance = "bench-instance";
// About 21 MB of output for the throughput rounds, 64 MB while stalled.
constexpr std::uint64_t kThroughputLines = 3'000'000;
constexpr std::uint64_t kStalledLines = 8'000'000;
constexpr int kRounds = 3;
constexpr double kMiB = 1024.0 * 1024.0;

// The bytes `seq 1 last` shows in a terminal: each number and "\r\n".
double seq_mib(std::uint64_t last) {
  std::uint64_t bytes = 0;
  for (std::uint64_t width = 1, low = 1; low <= last; ++width, low *= 10) {
    const std::uint64_t high = std::min(last, low * 10 - 1);
    bytes += (high - low + 1) * (width + 2);
  }
  return static_cast<double>(bytes) / kMiB;
}

double elapsed_s(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd,
  // utime the 14th and stime the 15th.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The sequence numbers of a reader's frames: on the relay each chunk is
// its own frame, so every frame's number is the one before plus one; the
// terminal socket joins chunks, so there each number is only higher than
// the one before. A snapshot sets where the numbers go on from. A gap is a
// lost chunk, a number again a doubled one.
class SeqOrder {
 public:
  explicit SeqOrder(bool one_chunk_a_frame) : one_chunk_a_frame_(one_chunk_a_frame) {}

  // `lines` is how far the content was in order when the frame came; a
  // snapshot before the first line is the screen before `seq` ran.
  void take(bool snapshot, std::optional<std::uint64_t> seq, std::uint64_t lines) {
    if (!seq) {
      note("a frame without a sequence number", lines);
      ++faults_;
      return;
    }
    if (snapshot) {
      if (lines > 0) ++snapshots_;
      if (lines > 0 && first_snapshot_.empty()) {
        first_snapshot_ = "seq " + std::to_string(*seq) + " after " + std::to_string(last_.value_or(0)) + ", " +
                          std::to_string(lines) + " lines in order before it";
      }
    } else if (last_) {
      const bool fine = one_chunk_a_frame_ ? *seq == *last_ + 1 : *seq > *last_;
      if (!fine) {
        ++faults_;
        note((*seq <= *last_ ? "seq " + std::to_string(*seq) + " again after " : "seq " + std::to_string(*seq) + " after ") +
                 std::to_string(*last_),
             lines);
      }
    }
    last_ = *seq;
  }
  std::uint64_t faults() const { return faults_; }
  std::size_t snapshots() const { return snapshots_; }
  const std::string& first_fault() const { return first_fault_; }
  const std::string& first_snapshot() const { return first_snapshot_; }

 private:
  void note(std::string what, std::uint64_t lines) {
    if (first_fault_.empty()) first_fault_ = what + ", " + std::to_string(lines) + " lines in order before it";
  }
  bool one_chunk_a_frame_;
  std::optional<std::uint64_t> last_;
  std::uint64_t faults_ = 0;
  std::size_t snapshots_ = 0;
  std::string first_fault_;
  std::string first_snapshot_;
};

// A WebSocket reader of terminal output: the relay client's frames and the
// terminal socket's both carry the bytes as base64 in "data".
class OutputSocket {
 public:
  OutputSocket(std::uint16_t port, const std::string& target, std::string header, std::string value) {
    auto& layer = beast::get_lowest_layer(ws_);
    layer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    layer.socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [header, value](websocket::request_type& request) { request.set(header, value); }));
    ws_.read_message_max(64u << 20);
    websocket::response_type response;
    beast::error_code ec;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) {
      std::fprintf(stderr, "cannot open %s: %s (%u)\n", target.c_str(), ec.message().c_str(), response.result_int());
      std::exit(1);
    }
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // The next frame's text; false when the socket ended.
  bool next(std::string_view& text) {
    buffer_.clear();
    beast::error_code ec;
    const std::size_t n = ws_.read(buffer_, ec);
    if (ec) return false;
    text = std::string_view(static_cast<const char*>(buffer_.data().data()), n);
    return true;
  }

  // The next frame of terminal output: a relay event's payload carries
  // "snapshot" as a flag, the terminal socket's frame says it in "type".
  // Frames without "data" (a welcome, a host's status) come as neither.
  struct Output {
    bool data = false;
    bool snapshot = false;
    std::optional<std::uint64_t> seq;
    std::string bytes;
  };
  bool next_output(Output& out) {
    std::string_view text;
    if (!next(text)) return false;
    out = Output{};
    constexpr std::string_view kKey = R"("data":")";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) return true;
    const auto from = at + kKey.size();
    const auto to = text.find('"', from);
    if (auto decoded = base64_decode(text.substr(from, to - from))) out.bytes = std::move(*decoded);
    out.data = true;
    const std::string_view rest = text.substr(to);
    out.snapshot = rest.find(R"("snapshot":true)") != std::string_view::npos ||
                   text.substr(0, at).find(R"("type":"snapshot")") != std::string_view::npos;
    constexpr std::string_view kSeq = R"("seq":)";
    if (const auto seq = rest.find(kSeq); seq != std::string_view::npos && seq + kSeq.size() < rest.size()) {
      const char* digits = rest.data() + seq + kSeq.size();
      if (*digits >= '0' && *digits <= '9') out.seq = std::strtoull(digits, nullptr, 10);
    }
    return true;
  }

  // Safe from another thread while a read waits: the shutdown ends it.
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
};

struct Reading {
  double seconds = 0;
  bool in_order = false;  // every line, in order (a snapshot may restart the screen)
  std::uint64_t bytes = 0;
  std::size_t snapshots = 0;  // after the first line: the reader was caught up
  std::uint64_t seq_faults = 0;
  std::string first_snapshot;
  std::string first_fault;
  // Every byte as printed: in order, no snapshot, no sequence fault.
  bool exact() const { return in_order && snapshots == 0 && seq_faults == 0; }
};

// Reads until the last line arrived or the socket ends.
// A stream that stops short is ended after kReadLimit.
constexpr std::chrono::seconds kReadLimit{120};

Reading read_all(OutputSocket& socket, std::uint64_t last, bool one_chunk_a_frame, Clock::time_point start) {
  bench::SeqChecker checker(last);
  SeqOrder order(one_chunk_a_frame);
  OutputSocket::Output frame;
  std::uint64_t lines_in_order = 0;
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    const auto limit = Clock::now() + kReadLimit;
    while (!finished && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished) socket.close();
  });
  while (!checker.finished() && socket.next_output(frame)) {
    if (!frame.data) continue;
    order.take(frame.snapshot, frame.seq, lines_in_order);
    if (frame.snapshot) {
      checker.snapshot(frame.bytes);
    } else {
      checker.output(frame.bytes);
    }
    if (checker.in_order()) lines_in_order = checker.last();
  }
  finished = true;
  guard.join();
  Reading r;
  r.seconds = elapsed_s(start);
  r.in_order = checker.exact();
  r.bytes = checker.bytes();
  r.snapshots = order.snapshots();
  r.seq_faults = order.faults();
  r.first_snapshot = order.first_snapshot();
  r.first_fault = order.first_fault();
  if (!r.in_order && r.first_fault.empty()) {
    r.first_fault = "content out of order after " + std::to_string(lines_in_order) + " lines";
  }
  return r;
}

// ---- The cloud double's process ------------------------------------------

// relay_host --cloud <folder> <device thumbprint>: prints "<tls port> <relay
// port> <bearer> <authority file>", then serves; SIGUSR1 holds the TLS
// front's reads of the host, SIGUSR2 lets them go on.
int cloud_main(const std::filesystem::path& folder, const std::string& thumbprint) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  doubles::CloudDouble cloud;
  auto authority = doubles::make_test_authority(folder, "bench");
  auto certificate = authority ? doubles::issue_test_certificate(*authority, folder, "localhost")
                               : Result<doubles::TestServerCertificate>(fail(authority.error()));
  Status started = certificate ? cloud.start() : Status(fail(certificate.error()));
  if (started) started = cloud.start_tls_relay(*certificate);
  if (!started) {
    std::fprintf(stderr, "cloud double: %s\n", started.error().c_str());
    return 1;
  }
  cloud.register_device(thumbprint, doubles::DeviceRecord{kInstance, true});
  const std::string bearer = cloud.issue_token(thumbprint, kInstance);
  const std::string relay = cloud.relay_url();
  std::printf("%u %s %s %s\n", cloud.tls_relay()->port(), relay.substr(relay.rfind(':') + 1).c_str(), bearer.c_str(),
              authority->certificate.c_str());
  std::fflush(stdout);
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received == SIGUSR1 || received == SIGUSR2) {
      cloud.tls_relay()->hold_client_reads(received == SIGUSR1);
      continue;
    }
    break;
  }
  cloud.stop();
  return 0;
}

// ---- The host ----------------------------------------------------------

struct Host {
  std::shared_ptr<app::AppState> state = app::new_app_state();
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
  std::uint16_t remote_port = 0;
  std::string cookie;
  std::uint16_t relay_port = 0;
  // Set once the host's relay connection has ended, with its reason.
  std::atomic<bool> relay_ended{false};
  std::string relay_reason;

  // A terminal that starts `seq 1 last` when it is sent a line feed.
  std::string seq_terminal(std::uint64_t last) {
    auto id = pty::spawn_terminal(state, "", "stty -echo; read go; exec seq 1 " + std::to_string(last), false);
    if (!id) {
      std::fprintf(stderr, "cannot start a terminal: %s\n", id.error().c_str());
      std::exit(1);
    }
    return *id;
  }

  std::size_t followers(const std::string& id) {
    auto terminal = pty::terminal_registry(*state)->find(id);
    if (!terminal) return 0;
    return terminal->with_state([](pty::TerminalOutputState& s) { return s.output_events.receiver_count(); });
  }
  // Waits until `count` sockets follow the terminal's output.
  void wait_followers(const std::string& id, std::size_t count) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (followers(id) < count) {
      if (Clock::now() > limit) {
        std::fprintf(stderr, "nothing followed terminal %s (relay connection %s%s)\n", id.c_str(),
                     relay_ended ? "ended: " : "up", relay_ended ? relay_reason.c_str() : "");
        state->relay_recent_events.with([](const std::vector<std::string>& events) {
          for (const auto& line : events) std::fprintf(stderr, "  relay log: %s\n", line.c_str());
        });
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Clock::time_point go(const std::string& id) {
    const auto start = Clock::now();
    (void)pty::write_terminal(*state, id, "\n");
    return start;
  }

  std::unique_ptr<OutputSocket> terminal_viewer(const std::string& id) {
    return std::make_unique<OutputSocket>(remote_port, "/ws/terminal/" + id, "Cookie", cookie);
  }

  // A relay client of the double, following the terminal.
  std::unique_ptr<OutputSocket> relay_follower(const std::string& id) {
    auto client = std::make_unique<OutputSocket>(relay_port, std::string("/ws/client/") + kInstance,
                                                 "x-double-test-client", "1");
    client->send(R"({"ch":"proxy","type":"listen","payload":{"event":"pty-data-)" + id + R"("}})");
    return client;
  }
};

// A first port of the remote host's range with every port of it free now.
std::uint16_t free_remote_range() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto first = static_cast<std::uint16_t>(pick(random));
    bool free = true;
    for (int i = 0; i < remote::kRemotePortCount && free; ++i) {
      free = net::bind_local_listener("127.0.0.1", static_cast<std::uint16_t>(first + i)).has_value();
    }
    if (free) return first;
  }
  return 0;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

struct Stalled {
  double growth_mib = 0;
  Reading viewer;
};

// The host's memory while a /ws/terminal viewer reads `seq` to the end and
// the relay path is stalled (`stall` before the start, `unstall` after).
template <class Stall, class Unstall>
Stalled stalled_run(Host& host, Stall stall, Unstall unstall) {
  const std::string id = host.seq_terminal(kStalledLines);
  const std::size_t following = host.followers(id);
  auto relay = host.relay_follower(id);
  auto viewer = host.terminal_viewer(id);
  host.wait_followers(id, following + 2);
  stall(*relay);
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak{0};
  const std::uint64_t before = resident_bytes();
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<std::uint64_t>(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = host.go(id);
  Stalled out;
  out.viewer = read_all(*viewer, kStalledLines, false, start);
  // The relay listener is still behind: give it a moment to grow if it would.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  sampling = false;
  sampler.join();
  out.growth_mib = (static_cast<double>(peak.load()) - static_cast<double>(before)) / kMiB;
  unstall();
  viewer->close();
  relay->close();
  pty::kill_terminal(*host.state, id);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--cloud") return cloud_main(argv[2], argv[3]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto root = std::filesystem::temp_directory_path() / ("korvanel-relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("KORVANEL_WORKSPACE");
  config::ScopedConfigLookupOverride lookup(root / "bin" / "korvanel");

  // The workstation's device key, known to the double.
  auto device = cloud::generate_device_key_pair();
  if (!device || !cloud::store_instance_private_key(cloud::encode_private_key_base64(device->key))) {
    std::fprintf(stderr, "cannot make a device key\n");
    return 1;
  }
  ProcessOptions double_options;
  double_options.argv = {self, "--cloud", root.string(), device->thumbprint};
  double_options.stderr_mode = OutputMode::Inherit;
  auto double_process = start_process(double_options);
  if (!double_process) {
    std::fprintf(stderr, "cannot start the cloud double: %s\n", double_process.error().c_str());
    return 1;
  }
  const int double_out = (*double_process)->take_stdout();
  char bearer[256] = {0};
  char authority[4096] = {0};
  unsigned tls_port = 0, relay_port = 0;
  if (std::sscanf(read_line(double_out).c_str(), "%u %u %255s %4095s", &tls_port, &relay_port, bearer, authority) != 4) {
    std::fprintf(stderr, "the cloud double did not start\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", authority, 1);
  ::setenv(cloud::kTestCaFileEnv, authority, 1);

  Host host;
  host.relay_port = static_cast<std::uint16_t>(relay_port);
  auto hash = remote::hash_remote_password("bench", 4);
  (void)config::update_config([&](config::Config& c) { c.remote_password = *hash; });
  remote::RemoteHostOptions options;
  options.first_port = free_remote_range();
  options.port_release_pause = std::chrono::milliseconds(0);
  auto status = remote::start_remote_host(host.state, *host.runtime, options);
  if (!status) {
    std::fprintf(stderr, "cannot start the remote host: %s\n", status.error().c_str());
    return 1;
  }
  host.remote_port = *status->port;
  const std::string session = remote::new_session_token();
  host.state->remote_host.get()->host->sessions().with(
      [&](auto& sessions) { sessions[session] = Clock::now() + std::chrono::hours(1); });
  host.cookie = "korvanel_session=" + session;

  // The relay connection, as the relay loop opens it: on a strand of its
  // own, which the connection's reader, writer and timers share (the
  // runtime's io_context runs on several threads).
  const std::string url = "wss://localhost:" + std::to_string(tls_port) + "/ws/host/" + kInstance;
  asio::co_spawn(asio::make_strand(host.runtime->io()),
                 relay::relay_host_session(*host.runtime, host.state, relay::RelayServices{}, url, bearer, kInstance),
                 [&host](std::exception_ptr, std::string reason) {
                   host.relay_reason = std::move(reason);
                   host.relay_ended = true;
                 });
  {
    // Online once a client's welcome says so.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    bool online = false;
    while (!online && !host.relay_ended && Clock::now() < limit) {
      OutputSocket probe(host.relay_port, std::string("/ws/client/") + kInstance, "x-double-test-client", "1");
      std::string_view text;
      online = probe.next(text) && text.find(R"("hostOnline":true)") != std::string_view::npos;
      probe.close();
      if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!online) {
      std::fprintf(stderr, "the host relay did not come online: %s\n",
                   host.relay_ended ? host.relay_reason.c_str() : "no answer");
      return 1;
    }
  }

  // Throughput: the two paths in alternating rounds; the best of each among
  // the rounds that carried every byte. The CPU each process spent in a
  // round says which of them set the pace.
  const pid_t double_pid = (*double_process)->pid();
  struct Round {
    Reading reading;
    double host_cpu = 0;
    double double_cpu = 0;
  };
  std::vector<Round> direct_rounds, relay_rounds;
  // One `seq` read to its end through the socket `open` makes.
  const auto timed_round = [&](auto open, bool one_chunk_a_frame) {
    const std::string id = host.seq_terminal(kThroughputLines);
    // The terminal may have followers of its own: wait for this one.
    const std::size_t before = host.followers(id);
    auto socket = (host.*open)(id);
    host.wait_followers(id, before + 1);
    const double host_cpu = cpu_seconds(::getpid());
    const double double_cpu = cpu_seconds(double_pid);
    Round r;
    r.reading = read_all(*socket, kThroughputLines, one_chunk_a_frame, host.go(id));
    r.host_cpu = cpu_seconds(::getpid()) - host_cpu;
    r.double_cpu = cpu_seconds(double_pid) - double_cpu;
    socket->close();
    pty::kill_terminal(*host.state, id);
    return r;
  };
  const double output_mib = seq_mib(kThroughputLines);
  const auto print_round = [&](const char* path, int round, const Round& r) {
    const Reading& g = r.reading;
    // What arrived: less than the output when a snapshot stood in for it.
    const double delivered_mib = static_cast<double>(g.bytes) / kMiB;
    std::printf("# round %d %-12s %.3f s %6.1f MiB/s (%.1f MiB arrived)  in order %s  snapshots %zu  seq faults %llu  "
                "cpu host %.2f s double %.2f s\n",
                round, path, g.seconds, output_mib / g.seconds, delivered_mib, g.in_order ? "yes" : "no", g.snapshots,
                static_cast<unsigned long long>(g.seq_faults), r.host_cpu, r.double_cpu);
    if (!g.first_snapshot.empty()) std::printf("#   first snapshot: %s\n", g.first_snapshot.c_str());
    if (!g.first_fault.empty()) std::printf("#   first fault: %s\n", g.first_fault.c_str());
  };
  for (int round = 0; round < kRounds; ++round) {
    direct_rounds.push_back(timed_round(&Host::terminal_viewer, false));
    print_round("/ws/terminal", round, direct_rounds.back());
    relay_rounds.push_back(timed_round(&Host::relay_follower, true));
    print_round("relay (wss)", round, relay_rounds.back());
  }
  // The best exact round's seconds, or 0 when none was exact.
  const auto best_exact = [](const std::vector<Round>& rounds) {
    double best = 0;
    for (const auto& r : rounds) {
      if (r.reading.exact() && (best == 0 || r.reading.seconds < best)) best = r.reading.seconds;
    }
    return best;
  };
  const auto all = [](const std::vector<Round>& rounds, auto test) {
    return std::all_of(rounds.begin(), rounds.end(), [&](const Round& r) { return test(r.reading); });
  };
  const double direct = best_exact(direct_rounds);
  const double relayed = best_exact(relay_rounds);
  std::printf("# seq 1 %llu: %.1f MiB of terminal output, best exact round of %d each\n",
              static_cast<unsigned long long>(kThroughputLines), output_mib, kRounds);
  if (relayed == 0) {
    // No relay round carried every byte: its time then says how soon the
    // last line arrived, not how fast all of them could.
    const auto best = [](const std::vector<Round>& rounds) {
      double b = 0;
      for (const auto& r : rounds) {
        if (b == 0 || r.reading.seconds < b) b = r.reading.seconds;
      }
      return b;
    };
    std::printf("# no relay round was exact; best of all rounds, snapshots included: %.2f\n",
                best(direct_rounds) / best(relay_rounds));
  }
  std::printf("relay_throughput_vs_ws_terminal %.2f >=0.50\n", direct > 0 && relayed > 0 ? direct / relayed : 0.0);
  std::printf("relay_lines_in_order %d 1\n",
              all(relay_rounds, [](const Reading& r) { return r.in_order; }) &&
                      all(direct_rounds, [](const Reading& r) { return r.in_order; })
                  ? 1
                  : 0);
  std::printf("relay_sequence_faults %llu 0\n", [&] {
    unsigned long long faults = 0;
    for (const auto* rounds : {&direct_rounds, &relay_rounds}) {
      for (const auto& r : *rounds) faults += r.reading.seq_faults;
    }
    return faults;
  }());
  std::printf("relay_content_exact %d 1\n", all(relay_rounds, [](const Reading& r) { return r.exact(); }) &&
                                                     all(direct_rounds, [](const Reading& r) { return r.exact(); })
                                                 ? 1
                                                 : 0);

  // A relay client that stops reading; the double keeps reading the host.
  const Stalled client_stalled = stalled_run(
      host, [](OutputSocket&) {}, [] {});
  // The relay service itself stops reading the host's socket.
  const Stalled relay_stalled = stalled_run(
      host, [&](OutputSocket&) { ::kill(double_pid, SIGUSR1); }, [&] { ::kill(double_pid, SIGUSR2); });
  for (const auto& [what, run] : {std::pair<const char*, const Stalled&>{"relay client not reading", client_stalled},
                                  std::pair<const char*, const Stalled&>{"relay not reading the host", relay_stalled}}) {
    std::printf("# %s: host memory +%.1f MiB while a /ws/terminal viewer read %.3f s (%.1f MiB/s), "
                "in order %s, snapshots %zu, exact %s\n",
                what, run.growth_mib, run.viewer.seconds, seq_mib(kStalledLines) / run.viewer.seconds,
                run.viewer.in_order ? "yes" : "no", run.viewer.snapshots, run.viewer.exact() ? "yes" : "no");
  }
  std::printf("relay_stalled_client_memory_growth_mib %.1f <=32\n", client_stalled.growth_mib);
  std::printf("relay_stalled_relay_memory_growth_mib %.1f <=32\n", relay_stalled.growth_mib);
  std::printf("relay_terminal_kept_printing %d 1\n", client_stalled.viewer.in_order && relay_stalled.viewer.in_order ? 1 : 0);

  remote::clear_remote_host_handle(*host.state);
  pty::kill_all_terminals(*host.state);
  host.runtime->shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
