/*
 * Starts and stops the loopback remote host, and keeps a process-wide list of running hosts for
 * code that has no AppState to look in. start_remote_host returns the stored host's status when
 * one is running. Otherwise it checks the configuration, frees stale listeners, binds the first
 * free port of the range, builds the shared host state and starts the server. The handle's
 * ShutdownSender takes the host off the list and then stops the server, whether
 * clear_remote_host_handle fires it or a later start drops it by replacing the handle.
 */
#include "remote/remote_host.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/guarded.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "net/local_listener.hpp"
#include "os/paths.hpp"
#include "remote/port_cleanup.hpp"
#include "remote/server.hpp"
#include "tunnel/tunnel.hpp"

namespace korvanel::remote {

namespace {

// The hosts of this process, for the password commands, which have no
// application state to find them in.
Guarded<std::vector<std::weak_ptr<RemoteHostState>>>& running_hosts() {
  static Guarded<std::vector<std::weak_ptr<RemoteHostState>>> hosts;
  return hosts;
}

// Expired entries are pruned on every add, so hosts that ended without being removed do not pile
// up.
void add_running_host(const std::shared_ptr<RemoteHostState>& host) {
  running_hosts().with([&](auto& hosts) {
    std::erase_if(hosts, [](const auto& weak) { return weak.expired(); });
    hosts.push_back(host);
  });
}

// Takes a raw pointer because the shutdown closure holds only that; any expired entries are
// dropped in the same pass.
void remove_running_host(const RemoteHostState* host) {
  running_hosts().with([&](auto& hosts) {
    std::erase_if(hosts, [&](const auto& weak) {
      auto strong = weak.lock();
      return !strong || strong.get() == host;
    });
  });
}

}  // namespace

void for_each_running_host(const std::function<void(RemoteHostState&)>& change) {
  // Strong pointers are taken under the lock and `change` runs after the lock is released, so each
  // host stays alive for its call and a change never runs while the list is locked.
  std::vector<std::shared_ptr<RemoteHostState>> hosts = running_hosts().with([](auto& weak_hosts) {
    std::vector<std::shared_ptr<RemoteHostState>> out;
    for (const auto& weak : weak_hosts) {
      if (auto host = weak.lock()) out.push_back(std::move(host));
    }
    return out;
  });
  for (const auto& host : hosts) change(*host);
}

std::string remote_host_name() {
  // Shells set HOSTNAME without exporting it, so the environment rarely has
  // the name; the kernel always does.
  auto name = os::host_name();
  // A missing name, an empty name or one that is not valid UTF-8 all fall back to "localhost".
  if (!name || name->empty() || !is_valid_utf8(*name)) return "localhost";
  return *name;
}

RemoteHostStatus remote_host_status(const RemoteHostHandle* handle) {
  RemoteHostStatus status;
  // No handle gives the default status: running false, no port, no host name, no URLs.
  if (handle == nullptr) return status;
  status.running = true;
  status.port = handle->port;
  status.host_name = handle->host_name;
  status.urls.push_back(fmt::format("http://localhost:{}/", handle->port));
  if (handle->host_name != "localhost") status.urls.push_back(fmt::format("http://{}:{}/", handle->host_name, handle->port));
  return status;
}

json::Ordered to_json(const RemoteHostStatus& status) { return json::write_record(status); }

Result<RemoteHostStatus> start_remote_host(const std::shared_ptr<app::AppState>& state, Runtime& runtime,
                                           const RemoteHostOptions& options) {
  {
    // Scoped so the pointer to the running handle is released before the slow start steps.
    auto running = state->remote_host.get();
    if (running) return remote_host_status(running.get());
  }

  const config::Config config = config::load_config();
  if (!config.remote_password) return fail(std::string(kNoPasswordError));
  if (config.remote_exposure_mode == config::RemoteExposureMode::Lan) return fail(std::string(kLanDisabledError));

  const std::string host_name = remote_host_name();
  PortCleanupOptions cleanup;
  cleanup.release_pause = options.port_release_pause;
  free_remote_ports(options.first_port, cleanup);

  // Computed in unsigned so the inclusive end of the range does not wrap in a 16-bit value; ports
  // are tried in order and the first that binds wins.
  const unsigned last_port = static_cast<unsigned>(options.first_port) + kRemotePortCount - 1;
  std::optional<net::LocalListener> listener;
  std::uint16_t port = 0;
  for (unsigned p = options.first_port; p <= last_port && !listener; ++p) {
    auto bound = options.bind_listener ? options.bind_listener(kRemoteListenAddress, static_cast<std::uint16_t>(p))
                                       : net::bind_local_listener(kRemoteListenAddress, static_cast<std::uint16_t>(p));
    if (bound) {
      listener = std::move(*bound);
      port = static_cast<std::uint16_t>(p);
    }
  }
  if (!listener) {
    return fail(fmt::format("Ports {}-{} all in use. Restart your PC to clear zombie sockets.", options.first_port,
                            last_port));
  }

  RemoteHostState::Settings settings;
  settings.host_name = host_name;
  settings.password_hash = config.remote_password;
  settings.allowed_origins = config.remote_allowed_origins;
  settings.session_lifetime_secs = config.remote_session_expiry;
  settings.port = port;
  settings.secure_cookie = config.remote_exposure_mode == config::RemoteExposureMode::TunnelOnly;
  // Holds AppState weakly so the host does not keep the application alive; it answers none once
  // the application is gone or the tunnel has no URL yet.
  settings.tunnel_url = [weak = std::weak_ptr<app::AppState>(state)]() -> std::optional<std::string> {
    auto app = weak.lock();
    if (!app) return std::nullopt;
    auto tunnel = app->tunnel.get();
    if (!tunnel || tunnel->url.empty()) return std::nullopt;
    return tunnel->url;
  };
  auto host = std::make_shared<RemoteHostState>(state, std::move(settings), options.clock);

  // A host whose server could not take its socket is not listening: it
  // answers the reason and leaves no handle behind.
  auto stop = serve_remote_host(runtime, std::move(*listener), host, options.assets,
                                BridgeServices{options.dispatch, options.preview_capture});
  // On failure nothing is registered and no handle is stored.
  if (!stop) return fail(stop.error());

  auto handle = std::make_shared<RemoteHostHandle>();
  handle->port = port;
  handle->host_name = host_name;
  handle->host = host;
  add_running_host(host);
  // Removal comes before the stop, so a password change no longer reaches a host that is being
  // torn down.
  handle->shutdown = ShutdownSender([stop = std::move(*stop), raw = host.get()] {
    remove_running_host(raw);
    stop();
  });

  const RemoteHostStatus status = remote_host_status(handle.get());
  // A start that raced this one and stored its handle first is replaced;
  // dropping its handle stops its server (outside the lock).
  auto replaced = state->remote_host.exchange(std::move(handle));
  replaced.reset();
  return status;
}

void clear_remote_host_handle(app::AppState& state) {
  // Exchanging with null means a second clear finds nothing; fire runs the stop once, and the
  // handle's later destruction does nothing more.
  auto handle = state.remote_host.exchange(nullptr);
  if (handle) handle->shutdown.fire();
}

}  // namespace korvanel::remote
