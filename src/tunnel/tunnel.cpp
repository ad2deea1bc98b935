#include "tunnel/tunnel.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>


#include <fmt/format.h>

#include "base/pattern.hpp"
#include "tunnel/download.hpp"

namespace korvanel::tunnel {
namespace {

// How long `cloudflared --version` may take before it counts as not working.
constexpr std::chrono::milliseconds kVersionProbeTimeout{10'000};
// A line longer than this is matched in pieces of this size (an address is
// far shorter), so a stream without newlines cannot grow the buffer.
constexpr std::size_t kMaxLine = 64 * 1024;

// Only a tunnel's own host name counts: the service's API host appears in
// cloudflared's own log and error lines and is not a tunnel address.
constexpr std::string_view kUrlPattern =
    R"(https://(?!api\.trycloudflare\.com)[a-z0-9-]+\.trycloudflare\.com(?!\.?[a-z0-9-]))";

const Pattern& url_pattern() {
  static const Pattern pattern(kUrlPattern, Pattern::Text::bytes);
  return pattern;
}

// One start at a time in the whole program: a start that waited here finds
// the tunnel the previous one stored instead of launching a second one.
std::mutex& start_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The operating system's part of a start failure ("Failed to start X: why").
std::string start_error_reason(const std::string& error) {
  if (error.starts_with("Program not found")) return std::strerror(ENOENT);
  const auto colon = error.rfind(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

}  // namespace

std::optional<std::string> find_quick_tunnel_url(std::string_view line) {
  auto match = url_pattern().find(line);
  if (!match) return std::nullopt;
  return std::string(line.substr(match->begin, match->end - match->begin));
}

void quick_tunnel_stderr_reader(int fd, Oneshot<std::string>::Sender sender) {
  std::string pending;
  auto scan = [&](std::string_view line) {
    if (auto url = find_quick_tunnel_url(line)) sender.send(std::move(*url));  // ignored once nobody waits
  };
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      scan(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      scan(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) scan(pending);
  ::close(fd);
}

std::optional<std::string> locate_cloudflared() {
  ProcessOptions probe;
  probe.argv = {"cloudflared", "--version"};
  probe.stdout_mode = OutputMode::Discard;
  probe.stderr_mode = OutputMode::Discard;
  probe.timeout = kVersionProbeTimeout;
  if (auto ran = run_process(probe); ran && ran->success()) return std::string("cloudflared");
  const auto folder = cloudflared_install_dir();
  if (folder.empty()) return std::nullopt;
  const auto path = cloudflared_file_name(folder);
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0) return path.string();
  return std::nullopt;
}

Result<std::string> quick_tunnel_launcher(const std::string& program, std::uint16_t port, app::AppState& state,
                                          std::chrono::milliseconds wait) {
  ProcessOptions options;
  options.argv = {program, "tunnel", "--url", fmt::format(fmt::runtime(kLocalAddressFormat), port)};
  options.stdout_mode = OutputMode::Discard;
  options.stderr_mode = OutputMode::Capture;
  auto started = start_process(options);
  if (!started) return fail("Failed to start cloudflared: " + start_error_reason(started.error()));
  auto fresh = std::make_shared<remote::TunnelState>();
  fresh->child = std::move(*started);

  auto [sender, receiver] = Oneshot<std::string>::make();
  // The reader drains the pipe for as long as cloudflared runs and ends when
  // the process (and so the pipe) is gone; the tunnel's state owns it.
  fresh->reader = std::thread(quick_tunnel_stderr_reader, fresh->child->take_stderr(), std::move(sender));

  auto first = receiver.recv(wait);
  auto* url = std::get_if<std::string>(&first);
  if (!url) {
    fresh.reset();  // kills and reaps the process, then waits for its reader
    return fail(std::string(kTunnelTimeout));
  }
  fresh->url = *url;
  // The replaced state (if any) kills and reaps its process when dropped,
  // outside the lock.
  auto replaced = state.tunnel.exchange(std::move(fresh));
  replaced.reset();
  return *url;
}

std::optional<std::string> live_tunnel_url(app::AppState& state) {
  std::shared_ptr<remote::TunnelState> ended;
  auto url = state.tunnel.with([&](std::shared_ptr<remote::TunnelState>& tunnel) -> std::optional<std::string> {
    if (!tunnel) return std::nullopt;
    if (tunnel->child && tunnel->child->running()) return tunnel->url;
    ended = std::move(tunnel);
    return std::nullopt;
  });
  ended.reset();
  return url;
}

Result<std::string> start_quick_tunnel(app::AppState& state, std::uint16_t port, std::chrono::milliseconds wait) {
  std::lock_guard serial(start_mutex());
  if (auto url = live_tunnel_url(state)) return *url;
  auto program = locate_cloudflared();
  if (!program) return fail(std::string(kCloudflaredNotFound));
  return quick_tunnel_launcher(*program, port, state, wait);
}

Result<std::string> start_tunnel(app::AppState& state, const HostPortLookup& host_port,
                                 std::chrono::milliseconds wait) {
  if (auto url = live_tunnel_url(state)) return *url;
  const auto port = host_port ? host_port(state) : std::nullopt;
  if (!port) return fail(std::string(kHostNotRunning));
  return start_quick_tunnel(state, *port, wait);
}

void stop_tunnel(app::AppState& state) {
  // Killed and reaped while the lock is held, so a start that follows never
  // sees the old process still holding the address.
  state.tunnel.with([](std::shared_ptr<remote::TunnelState>& tunnel) {
    if (!tunnel) return;
    if (tunnel->child) {
      tunnel->child->kill();
      tunnel->child->wait();
    }
    tunnel.reset();
  });
}

TunnelStatus get_tunnel_status(app::AppState& state) {
  TunnelStatus status;
  status.url = live_tunnel_url(state);
  status.running = status.url.has_value();
  // Probed outside the tunnel lock: it starts a process.
  status.has_cloudflared = locate_cloudflared().has_value();
  return status;
}

}  // namespace korvanel::tunnel
