#pragma once
// The quick tunnel: cloudflared run in its quick-tunnel mode against the
// remote host's loopback port, and the public https address it prints.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_state.hpp"
#include "base/channels.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace korvanel::remote {

// Held in AppState::tunnel while a tunnel runs. Dropping it kills and reaps
// the cloudflared process, then waits for the thread that read its output,
// which ends with the process: no reader outlives its tunnel.
struct TunnelState {
  std::unique_ptr<ChildProcess> child;
  std::string url;
  std::thread reader;

  TunnelState() = default;
  TunnelState(const TunnelState&) = delete;
  TunnelState& operator=(const TunnelState&) = delete;
  ~TunnelState() {
    if (child) {
      child->kill();
      child->wait();
    }
    if (reader.joinable()) reader.join();
  }
};

}  // namespace korvanel::remote

namespace korvanel::tunnel {

inline constexpr std::string_view kLocalAddressFormat = "http://127.0.0.1:{}";
inline constexpr std::chrono::milliseconds kTunnelUrlWait{30'000};

inline constexpr std::string_view kHostNotRunning = "Start Remote Access first";
inline constexpr std::string_view kCloudflaredNotFound = "cloudflared not found. Click Download to install it.";
inline constexpr std::string_view kTunnelTimeout = "Timeout waiting for tunnel URL. Is cloudflared working?";

struct TunnelStatus {
  static constexpr std::string_view kRecordName = "TunnelStatus";

  bool running = false;
  std::optional<std::string> url;
  bool has_cloudflared = false;

  template <class V>
  void fields(V& v) {
    v.required("running", running);
    v.optional("url", url);
    v.required("hasCloudflared", has_cloudflared);
  }
  bool operator==(const TunnelStatus&) const = default;
};

// How the tunnel learns the running remote host's port: none while no host
// runs. The remote host room supplies it (the tunnel cannot depend on that
// room, which stops the tunnel when the host stops).
using HostPortLookup = std::function<std::optional<std::uint16_t>(app::AppState&)>;

// The address of a live tunnel. A tunnel whose process has exited is cleared
// here, so it is never reported as running.
std::optional<std::string> live_tunnel_url(app::AppState& state);

// The desktop command: the address of the running tunnel, or of a new one
// pointed at the host's port. It blocks for up to `wait` while cloudflared
// starts, so it runs on the blocking pool.
Result<std::string> start_tunnel(app::AppState& state, const HostPortLookup& host_port,
                                 std::chrono::milliseconds wait = kTunnelUrlWait);

// Kills and reaps the tunnel's process, if any. Never fails. The remote host
// calls it when it stops and at exit, so a later listener on the same port is
// never published by an old tunnel.
void stop_tunnel(app::AppState& state);

TunnelStatus get_tunnel_status(app::AppState& state);

// Blocking: finds cloudflared and launches it. Starts are serialised, so two
// concurrent starts never leave a second, untracked tunnel running: the later
// one answers the address of the first.
Result<std::string> start_quick_tunnel(app::AppState& state, std::uint16_t port,
                                       std::chrono::milliseconds wait = kTunnelUrlWait);

// Blocking: starts `program`, waits up to `wait` for the first address and
// stores the tunnel in the state.
Result<std::string> quick_tunnel_launcher(const std::string& program, std::uint16_t port, app::AppState& state,
                                          std::chrono::milliseconds wait = kTunnelUrlWait);

// Reader thread body: reads `fd` line by line until it ends, sending the
// first address found; keeps draining so cloudflared never blocks on a full
// pipe. Closes `fd`.
void quick_tunnel_stderr_reader(int fd, Oneshot<std::string>::Sender sender);

// The first quick-tunnel address in `line`. The service's own API host is
// not a tunnel and never matches.
std::optional<std::string> find_quick_tunnel_url(std::string_view line);

// "cloudflared" when it runs from PATH, else the downloaded copy under
// $XDG_DATA_HOME/korvanel, else none.
std::optional<std::string> locate_cloudflared();

}  // namespace korvanel::tunnel
