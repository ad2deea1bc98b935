#pragma once
// The host relay loop: while the workstation is signed in, one task keeps
// one relay connection alive after another, waiting longer while
// connections keep failing quickly and little after one that held, and
// signs the workstation out when the cloud has confirmed its unlink.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "relay/host.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::relay {

inline constexpr std::uint64_t kFirstRelayDelaySecs = 5;
inline constexpr std::uint64_t kMaxRelayDelaySecs = 60;
inline constexpr std::uint64_t kHeldConnectionSecs = 20;
inline constexpr std::uint64_t kDelayAfterHeldSecs = 2;
inline constexpr std::string_view kCloudSessionRevokedReason =
    "This device can no longer refresh its cloud identity. Sign in again to repair the existing workstation.";

// Registers the host relay with the cloud room's start-up and sign-in (the
// services are what every later connection uses).
void install_relay_host(RelayServices services);

void start_relay_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart);
void start_relay_loop_at_startup(Runtime& runtime, const std::shared_ptr<app::AppState>& state);
void restart_relay_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state);

void set_relay_backoff(app::AppState& state, std::optional<std::uint64_t> seconds);

// The wait after a connection that lasted `lasted_secs`: doubled (at most
// 60) after a quick failure, 2 after one that held for 20 s or more.
std::uint64_t next_relay_delay(std::uint64_t delay, std::uint64_t lasted_secs);

// The task body; ends only when the unlink is confirmed (or it is aborted).
asio::awaitable<void> relay_host_loop(Runtime& runtime, std::shared_ptr<app::AppState> state, RelayServices services,
                                      std::string instance_id);

}  // namespace korvanel::relay
