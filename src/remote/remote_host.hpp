#pragma once
// The remote host: a small HTTP and WebSocket server on 127.0.0.1 through
// which a browser on this machine (or a visitor arriving through the quick
// tunnel) logs in with the remote password and uses the terminals. At most
// one runs at a time; its handle lives in AppState::remote_host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "net/local_listener.hpp"
#include "remote/host_state.hpp"
#include "remote/pages.hpp"
#include "remote/proxy_messages.hpp"

namespace korvanel {
class Runtime;
}
namespace korvanel::app {
class AppState;
}

namespace korvanel::remote {

inline constexpr std::uint16_t kFirstRemotePort = 3210;
inline constexpr std::uint16_t kLastRemotePort = 3215;
inline constexpr std::string_view kRemoteListenAddress = "127.0.0.1";
inline constexpr std::chrono::milliseconds kPortReleasePause{1000};

inline constexpr std::string_view kNoPasswordError = "Set a remote password before starting remote access";
inline constexpr std::string_view kLanDisabledError =
    "LAN remote access is disabled because it would expose login and terminal traffic over plain HTTP. Use "
    "loopback access or Cloudflare Tunnel instead.";

struct RemoteHostStatus {
  static constexpr std::string_view kRecordName = "RemoteHostStatus";
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host_name;
  std::vector<std::string> urls;

  template <class V>
  void fields(V& v) {
    v.required("running", running);
    v.required("port", port);
    v.required("hostName", host_name);
    v.required("urls", urls);
  }
  bool operator==(const RemoteHostStatus&) const = default;
};

// Stops the server it belongs to when fired or dropped, whichever is first.
class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(std::function<void()> stop) : stop_(std::move(stop)) {}
  ShutdownSender(ShutdownSender&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
      fire();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { fire(); }

  void fire() {
    if (auto stop = std::exchange(stop_, nullptr)) stop();
  }
  explicit operator bool() const { return static_cast<bool>(stop_); }

 private:
  std::function<void()> stop_;
};

struct RemoteHostHandle {
  std::uint16_t port = 0;
  std::string host_name;
  ShutdownSender shutdown;
  // The running server's shared record, so that a password change on the
  // desktop reaches it.
  std::shared_ptr<RemoteHostState> host;
};

// How a start is wired into the rest of the program; tests move the port
// range and inject the clock.
struct RemoteHostOptions {
  // The web interface's files (the desktop interface, the terminal page and
  // the terminal widget): the ones embedded in the program unless a test
  // gives its own.
  AssetLookup assets = interface_assets();
  std::uint16_t first_port = kFirstRemotePort;
  MonotonicClock clock;
  std::chrono::milliseconds port_release_pause = kPortReleasePause;
  // The remote command dispatcher; without one every invoke on the bridge
  // socket answers that remote commands are not available.
  ProxyDispatch dispatch;
  // The desktop preview that the bridge's preview listener polls; the
  // screen capture unless a test gives its own.
  PreviewCapture preview_capture;
  // How each port of the range is taken: net::bind_local_listener unless a
  // test hands over a socket of its own.
  std::function<Result<net::LocalListener>(std::string_view address, std::uint16_t port)> bind_listener;
};

// Starts the host, or answers the running one's status. Reads the
// configuration, may pause a second after clearing stale listeners: run it
// off the event loop. The server itself runs on `runtime`.
Result<RemoteHostStatus> start_remote_host(const std::shared_ptr<app::AppState>& state, Runtime& runtime,
                                           const RemoteHostOptions& options = {});

// Takes the handle out of the state and stops its server: it stops
// accepting, every session ends and every open socket closes.
void clear_remote_host_handle(app::AppState& state);

// Runs `change` on the shared record of every host running in this process
// (a password change on the desktop must reach it at once).
void for_each_running_host(const std::function<void(RemoteHostState&)>& change);

RemoteHostStatus remote_host_status(const RemoteHostHandle* handle);
json::Ordered to_json(const RemoteHostStatus& status);

// The machine's host name (gethostname), else "localhost".
std::string remote_host_name();

}  // namespace korvanel::remote
