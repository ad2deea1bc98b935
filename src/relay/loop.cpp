/*
 * Keeps one relay host task per app state. start_relay_loop uses relay_loop_running to refuse a
 * duplicate start, loads the config and spawns relay_host_loop with the services that
 * install_relay_host stored. The loop fetches a device bearer token in a blocking job, runs one
 * host session with it, then sleeps. The sleep doubles up to kMaxRelayDelaySecs after quick
 * failures and drops to kDelayAfterHeldSecs after a session that held. Before each wait it
 * publishes the connected flag, last error and backoff on the state, and a confirmed unlink clears
 * the local cloud session and ends the loop.
 */
#include "relay/loop.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "base/guarded.hpp"
#include "base/runtime_asio.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/device_token.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/relay_log.hpp"
#include "config/config.hpp"
#include "relay/frame.hpp"

namespace korvanel::relay {

namespace {

// Copied into each loop when it is spawned, so services installed later reach only loops started
// afterwards.
Guarded<RelayServices> g_services;

// Ladder from the first delay: 5, 10, 20, 40, 60, then 60 again, because min(120, 60) caps it.
std::uint64_t doubled(std::uint64_t delay) { return std::min(delay * 2, kMaxRelayDelaySecs); }

// Marks the loop waiting and sleeps one rung of the ladder.
asio::awaitable<void> wait_rung(app::AppState& state, std::uint64_t delay) {
  state.relay_connected = false;
  // Sleeps delay units of relay_timing().second, the same unit the loop uses to measure how long a
  // session lasted.
  co_await sleep_for(relay_timing().second * static_cast<std::int64_t>(delay));
}

}  // namespace

void install_relay_host(RelayServices services) {
  g_services.set(std::move(services));
  // Lets the cloud code start or restart this loop, passing the restart flag straight through.
  cloud::set_relay_loop_starter(
      [](Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart) {
        start_relay_loop(runtime, state, restart);
      });
}

void set_relay_backoff(app::AppState& state, std::optional<std::uint64_t> seconds) {
  state.relay_backoff_secs.set(seconds);
}

std::uint64_t next_relay_delay(std::uint64_t delay, std::uint64_t lasted_secs) {
  // With delay 10, a 3 s session gives 20 and a 25 s session gives 2 whatever the delay was.
  // Doubling then resumes from 2 (4, 8, …), not from kFirstRelayDelaySecs.
  return lasted_secs < kHeldConnectionSecs ? doubled(delay) : kDelayAfterHeldSecs;
}

void start_relay_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart) {
  // A restart takes the task out of the slot and aborts it; exchange lets only one caller obtain
  // that task. A plain start sets the flag and reads its old value in one step, so a second start
  // returns here.
  if (restart) {
    state->relay_loop_running = false;
    if (auto task = state->relay_task.exchange(std::nullopt)) task->abort();
  } else if (state->relay_loop_running.exchange(true)) {
    cloud::relay_log(*state, "Relay loop already running; skipping duplicate start");
    return;
  }
  // These resets run before the credential check, so a skipped start still leaves the state
  // disconnected, with no error and no backoff.
  state->relay_connected = false;
  state->relay_last_error.set(std::nullopt);
  set_relay_backoff(*state, std::nullopt);
  const auto config = config::load_config();
  if (!cloud::cloud_credentials_configured(config)) {
    cloud::relay_log(*state, "Relay loop skipped because cloud credentials are not configured");
    // Clears the flag set above, so a start after credentials are configured is not refused as a
    // duplicate.
    state->relay_loop_running = false;
    return;
  }
  // The restart path cleared the flag earlier, so it is set again here.
  state->relay_loop_running = true;
  // A missing instance id becomes an empty string, and the URL then ends at the host socket path.
  std::string instance_id = config.cloud_instance_id.value_or(std::string());
  // runtime is captured by reference and must outlive the task; the state pointer is copied, which
  // keeps the AppState alive while the task runs.
  TaskHandle task = runtime.spawn("relay host loop", [&runtime, state, services = g_services.get(),
                                                      instance_id = std::move(instance_id)]() {
    return relay_host_loop(runtime, state, services, instance_id);
  });
  // A handle already in the slot is let go without aborting its task.
  state->relay_task.set(std::move(task));
}

void start_relay_loop_at_startup(Runtime& runtime, const std::shared_ptr<app::AppState>& state) {
  start_relay_loop(runtime, state, false);
}

void restart_relay_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state) {
  start_relay_loop(runtime, state, true);
}

asio::awaitable<void> relay_host_loop(Runtime& runtime, std::shared_ptr<app::AppState> state, RelayServices services,
                                      std::string instance_id) {
  const auto endpoints = cloud::cloud_endpoints();
  // If the placeholder cannot be filled, the raw id is appended to kHostSocketPath instead.
  auto built = cloud::cloud_url(cloud::relay_socket_base(endpoints), "/ws/host/{}", {instance_id});
  const std::string socket_url = built ? *built : cloud::relay_socket_base(endpoints) + std::string(kHostSocketPath) + instance_id;
  // delay carries across iterations and is only lowered after a session that held.
  std::uint64_t delay = kFirstRelayDelaySecs;
  cloud::relay_log(*state, "Starting relay loop for " + socket_url);
  for (;;) {
    auto fetch = [state] { return cloud::get_device_access_token(*state); };
    // Fetching the token blocks, so it runs off the coroutine in a blocking job.
    Result<std::string> token = co_await runtime.run_blocking(std::move(fetch));
    if (!token && token.error() == cloud::kDeviceUnlinked) {
      // An unconfirmed unlink signal takes the ordinary backoff path, so one unlink answer alone
      // does not sign the workstation out.
      const auto [count, confirmed] = cloud::register_unlink_signal(*state);
      if (confirmed) {
        cloud::relay_log(*state, "Relay bearer refresh failed: DEVICE_UNLINKED confirmed after " +
                                     std::to_string(count) + " signals; clearing local cloud session");
        // Clearing aborts this task too; what follows it is in this one
        // blocking job, which the abort does not interrupt.
        auto revoke = [state] {
          cloud::clear_local_cloud_session(*state, true);
          state->emit(cloud::kCloudSessionRevoked,
                      json::dump_compact(json::Json{{"reason", kCloudSessionRevokedReason}}));
          state->relay_loop_running = false;
        };
        co_await runtime.run_blocking(std::move(revoke));
        // Ends the loop after the session is revoked.
        co_return;
      }
      state->relay_last_error.set("Relay bearer refresh returned an unlink signal; waiting for confirmation");
      set_relay_backoff(*state, delay);
      cloud::relay_log(*state, "Relay bearer refresh returned DEVICE_UNLINKED (" + std::to_string(count) +
                                   "/3); retrying in " + std::to_string(delay) + "s");
      co_await wait_rung(*state, delay);
      delay = doubled(delay);
      continue;
    }
    if (!token) {
      const std::string error = "Relay bearer refresh failed: " + token.error();
      state->relay_last_error.set(error);
      set_relay_backoff(*state, delay);
      cloud::relay_log(*state, error + "; retrying in " + std::to_string(delay) + "s");
      co_await wait_rung(*state, delay);
      delay = doubled(delay);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    // The session returns a reason whenever it ends, so every end is logged as a failure.
    std::string reason = co_await relay_host_session(runtime, state, services, socket_url, *token, instance_id);
    cloud::relay_log(*state, "Relay connection failed: " + reason);
    state->relay_last_error.set(reason);
    const auto lasted = std::chrono::steady_clock::now() - started;
    // The unit is clamped to at least 1 so the division cannot be by zero. Elapsed milliseconds
    // are divided by the unit's count: with a unit of 1000, a 25 400 ms session gives 25, which
    // reaches kHeldConnectionSecs, so the next delay is 2.
    const auto second = std::max<std::int64_t>(relay_timing().second.count(), 1);
    const auto lasted_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count() / second);
    delay = next_relay_delay(delay, lasted_secs);
    if (lasted_secs >= kHeldConnectionSecs) {
      cloud::relay_log(*state, "Relay session lasted " + std::to_string(lasted_secs) +
                                   "s before dropping; resetting reconnect delay to " +
                                   std::to_string(kDelayAfterHeldSecs) + "s");
    }
    // The flag is cleared after every session, before the sleep.
    state->relay_connected = false;
    set_relay_backoff(*state, delay);
    cloud::relay_log(*state, "Relay marked disconnected; next retry in " + std::to_string(delay) + "s");
    co_await wait_rung(*state, delay);
  }
}

}  // namespace korvanel::relay
