// A terminal's output through the host relay (pty → host relay over wss →
// cloud double → relay client) against the remote host's /ws/terminal for
// the same source in the same run: `seq 1 N` in a real terminal, every line
// checked in order at the far end. Then the host's memory while its relay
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
#include <random>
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

// `seq 1 last` as a terminal shows it, checked byte by byte as it streams:
// what comes before the line "1" (the shell's prompt and the command it
// echoed) is skipped; from there each line must be the next number and
// "\r\n", in order, none missing or doubled.
class SeqStream {
 public:
  explicit SeqStream(std::uint64_t last) : last_(last) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty() && !done()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(bytes);
        return;
      }
      line_.append(bytes.substr(0, nl));
      bytes.remove_prefix(nl + 1);
      take_line();
      line_.clear();
    }
  }
  bool done() const { return next_ > last_ || broken_; }
  bool exact() const { return next_ > last_ && !broken_; }
  std::uint64_t lines() const { return next_ - 1; }

 private:
  void take_line() {
    const std::string expected = std::to_string(next_) + "\r";
    if (line_ == expected) {
      ++next_;
    } else if (next_ > 1) {
      broken_ = true;
    }
  }
  std::uint64_t last_;
  std::uint64_t next_ = 1;
  std::string line_;
  bool broken_ = false;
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

  // The decoded "data" of the next frame (empty for frames without).
  bool next_output(std::string& bytes) {
    std::string_view text;
    if (!next(text)) return false;
    bytes.clear();
    constexpr std::string_view kKey = R"("data":")";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) return true;
    const auto from = at + kKey.size();
    if (auto decoded = base64_decode(text.substr(from, text.find('"', from) - from))) bytes = std::move(*decoded);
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
  bool exact = false;
  std::uint64_t lines = 0;
};

// Reads until the last line arrived or the socket ends.
// A stream that stops short is ended after kReadLimit.
constexpr std::chrono::seconds kReadLimit{120};

Reading read_all(OutputSocket& socket, std::uint64_t last, Clock::time_point start) {
  SeqStream stream(last);
  std::string bytes;
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    const auto limit = Clock::now() + kReadLimit;
    while (!finished && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished) socket.close();
  });
  while (!stream.done() && socket.next_output(bytes)) stream.feed(bytes);
  finished = true;
  guard.join();
  return Reading{elapsed_s(start), stream.exact(), stream.lines()};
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
        std::fprintf(stderr, "nothing followed terminal %s\n", id.c_str());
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
  out.viewer = read_all(*viewer, kStalledLines, start);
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

  // The relay connection, as the relay loop opens it.
  std::atomic<bool> relay_ended{false};
  std::string relay_reason;
  const std::string url = "wss://localhost:" + std::to_string(tls_port) + "/ws/host/" + kInstance;
  asio::co_spawn(host.runtime->io(),
                 relay::relay_host_session(*host.runtime, host.state, relay::RelayServices{}, url, bearer, kInstance),
                 [&](std::exception_ptr, std::string reason) {
                   relay_reason = std::move(reason);
                   relay_ended = true;
                 });
  {
    // Online once a client's welcome says so.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    bool online = false;
    while (!online && !relay_ended && Clock::now() < limit) {
      OutputSocket probe(host.relay_port, std::string("/ws/client/") + kInstance, "x-double-test-client", "1");
      std::string_view text;
      online = probe.next(text) && text.find(R"("hostOnline":true)") != std::string_view::npos;
      probe.close();
      if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!online) {
      std::fprintf(stderr, "the host relay did not come online: %s\n", relay_ended ? relay_reason.c_str() : "no answer");
      return 1;
    }
  }

  // Throughput: the two paths in alternating rounds; the best of each.
  std::vector<double> direct_s, relayed_s;
  bool direct_exact = true, relayed_exact = true;
  // One `seq` read to its end through the socket `open` makes.
  const auto timed_round = [&](auto open) {
    const std::string id = host.seq_terminal(kThroughputLines);
    // The terminal may have followers of its own: wait for this one.
    const std::size_t before = host.followers(id);
    auto socket = (host.*open)(id);
    host.wait_followers(id, before + 1);
    const Reading r = read_all(*socket, kThroughputLines, host.go(id));
    socket->close();
    pty::kill_terminal(*host.state, id);
    return r;
  };
  for (int round = 0; round < kRounds; ++round) {
    const Reading direct_round = timed_round(&Host::terminal_viewer);
    direct_s.push_back(direct_round.seconds);
    direct_exact = direct_exact && direct_round.exact;
    const Reading relay_round = timed_round(&Host::relay_follower);
    relayed_s.push_back(relay_round.seconds);
    relayed_exact = relayed_exact && relay_round.exact;
    if (!relay_round.exact) {
      std::printf("# relay round %d: %llu lines in order before it stopped\n", round,
                  static_cast<unsigned long long>(relay_round.lines));
    }
  }
  const double output_mib = seq_mib(kThroughputLines);
  const double direct = *std::min_element(direct_s.begin(), direct_s.end());
  const double relayed = *std::min_element(relayed_s.begin(), relayed_s.end());
  std::printf("# seq 1 %llu: %.1f MiB of terminal output, best of %d rounds each\n",
              static_cast<unsigned long long>(kThroughputLines), output_mib, kRounds);
  std::printf("# /ws/terminal:  %.3f s  %.1f MiB/s  exact %s\n", direct, output_mib / direct, direct_exact ? "yes" : "no");
  std::printf("# relay (wss):   %.3f s  %.1f MiB/s  exact %s\n", relayed, output_mib / relayed,
              relayed_exact ? "yes" : "no");
  std::printf("relay_throughput_vs_ws_terminal %.2f >=0.50\n", direct / relayed);
  std::printf("relay_content_exact %d 1\n", relayed_exact && direct_exact ? 1 : 0);

  // A relay client that stops reading; the double keeps reading the host.
  const Stalled client_stalled = stalled_run(
      host, [](OutputSocket&) {}, [] {});
  // The relay service itself stops reading the host's socket.
  const pid_t double_pid = (*double_process)->pid();
  const Stalled relay_stalled = stalled_run(
      host, [&](OutputSocket&) { ::kill(double_pid, SIGUSR1); }, [&] { ::kill(double_pid, SIGUSR2); });
  for (const auto& [what, run] : {std::pair<const char*, const Stalled&>{"relay client not reading", client_stalled},
                                  std::pair<const char*, const Stalled&>{"relay not reading the host", relay_stalled}}) {
    std::printf("# %s: host memory +%.1f MiB while a /ws/terminal viewer got %llu lines in %.3f s (%.1f MiB/s), exact %s\n",
                what, run.growth_mib, static_cast<unsigned long long>(run.viewer.lines), run.viewer.seconds,
                seq_mib(kStalledLines) / run.viewer.seconds, run.viewer.exact ? "yes" : "no");
  }
  std::printf("relay_stalled_client_memory_growth_mib %.1f <=32\n", client_stalled.growth_mib);
  std::printf("relay_stalled_relay_memory_growth_mib %.1f <=32\n", relay_stalled.growth_mib);
  std::printf("relay_terminal_kept_printing %d 1\n", client_stalled.viewer.exact && relay_stalled.viewer.exact ? 1 : 0);

  remote::clear_remote_host_handle(*host.state);
  pty::kill_all_terminals(*host.state);
  host.runtime->shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
