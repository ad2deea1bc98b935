/*
 * Runs the heartbeat task and counts the unlink signals that decide when a linked workstation
 * drops its cloud session. start_heartbeat_loop spawns heartbeat_loop. Each round, the loop posts
 * one heartbeat through post_heartbeat on a blocking job, then sleeps for the success or failure
 * wait read fresh from g_timing. A device-unlinked error goes to register_unlink_signal, whose
 * counter lives in AppState: reaching the threshold clears the session and ends the task, while a
 * lower count emits a warning event. push_heartbeat_soon adds rate-limited extra posts, and
 * record_update_outcome turns a pending update observation in the config into a completed outcome.
 */
#include "cloud/heartbeat.hpp"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/runtime_asio.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/device_token.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/heartbeat_payload.hpp"
#include "cloud/relay_metrics.hpp"
#include "base/guarded.hpp"
#include "config/config.hpp"
#include "base/version.hpp"

namespace korvanel::cloud {
namespace {

constexpr std::string_view kHeartbeatPath = "/api/instances/{}/heartbeat";
constexpr std::string_view kWarningReason =
    "Cloud heartbeat returned an unlink signal, but Desktop is waiting for confirmation before clearing the local "
    "session.";
constexpr std::string_view kRevokedReason = "This device was unlinked from the cloud dashboard.";

Guarded<HeartbeatTiming> g_timing;

// Without a sink the event is dropped; the payload travels as compact JSON text.
void emit_to(const std::shared_ptr<app::EventSink>& sink, std::string_view event, const json::Json& payload) {
  if (sink) sink->emit(event, json::dump_compact(payload));
}

asio::awaitable<void> heartbeat_loop(Runtime& runtime, std::shared_ptr<app::AppState> state,
                                     std::shared_ptr<app::EventSink> sink) {
  for (;;) {
    auto send = [state] { return post_heartbeat(*state); };
    // post_heartbeat does blocking network I/O, so it is handed to run_blocking and awaited
    // instead of running on the coroutine itself.
    const Status sent = co_await runtime.run_blocking(std::move(send));
    // Read after each post, so a set_heartbeat_timing call made during the request already applies
    // to this sleep.
    const auto timing = heartbeat_timing();
    if (sent) {
      co_await sleep_for(timing.after_success);
      continue;
    }
    // Only the exact unlink text counts; any other failure just waits after_failure and leaves the
    // counter alone.
    if (sent.error() == kDeviceUnlinked) {
      // Signals at 0 s, 60 s and 120 s give counts 1, 2 and 3; the third is confirmed and the
      // first two only warn.
      const auto [count, confirmed] = register_unlink_signal(*state);
      if (confirmed) {
        // Clearing aborts this task too; everything it does after that is
        // in this one blocking job, which the abort does not interrupt.
        auto revoke = [state, sink] {
          clear_local_cloud_session(*state, true);
          emit_to(sink, kCloudSessionRevoked, {{"reason", kRevokedReason}});
          // Cleared inside the same job, so a later start without restart is free to spawn a new
          // task.
          state->heartbeat_started = false;
        };
        co_await runtime.run_blocking(std::move(revoke));
        // After revocation the loop ends; the warning path instead falls through to the failure
        // wait.
        co_return;
      }
      emit_to(sink, kCloudSessionWarning, {{"attempt", count}, {"reason", kWarningReason}, {"threshold", kUnlinkThreshold}});
    }
    co_await sleep_for(timing.after_failure);
  }
}

struct ParsedVersion {
  std::vector<std::uint32_t> parts;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts surrounding whitespace and any number of leading 'v'/'V', then dot-separated unsigned
// decimals: " v1.10.2\n" gives {1,10,2}. An empty part, a sign, a suffix like "-beta" or a value
// beyond uint32 makes the whole text unparsable.
std::optional<ParsedVersion> parse_version(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  ParsedVersion version;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    version.parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

// Negative when a < b; missing parts count as 0.
int compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
  // Parts compare as numbers and short lists are padded with zeros, so 1.10 is newer than 1.9 and
  // 1.2 equals 1.2.0.
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint32_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

HeartbeatTiming heartbeat_timing() { return g_timing.get(); }
void set_heartbeat_timing(HeartbeatTiming timing) { g_timing.set(timing); }

void start_heartbeat_loop(Runtime& runtime, const std::shared_ptr<app::AppState>& state, bool restart) {
  // With restart, any old task is aborted whatever the flag says. Without it, exchange(true) tests
  // and claims the flag in one step, so two concurrent callers cannot both spawn a task.
  if (restart) {
    state->heartbeat_started = false;
    if (auto task = state->heartbeat_task.exchange(std::nullopt)) task->abort();
  } else if (state->heartbeat_started.exchange(true)) {
    return;
  }
  // The claim is released when credentials are missing, so a call made after sign-in can still
  // start the loop.
  if (!cloud_credentials_configured(config::load_config())) {
    state->heartbeat_started = false;
    return;
  }
  state->heartbeat_started = true;
  auto sink = state->app_handle.get();
  // runtime is captured by reference and must outlive the task; state and sink are shared pointers
  // held by it.
  TaskHandle task = runtime.spawn("cloud heartbeat", [&runtime, state, sink]() {
    return heartbeat_loop(runtime, state, sink);
  });
  // Stores the new handle and aborts any handle another caller stored meanwhile, so only the
  // newest task keeps running.
  if (auto replaced = state->heartbeat_task.exchange(std::move(task))) replaced->abort();
}

void start_heartbeat_loop_at_startup(Runtime& runtime, const std::shared_ptr<app::AppState>& state) {
  start_heartbeat_loop(runtime, state, false);
}

Status post_heartbeat(app::AppState& state) {
  const auto config = config::load_config();
  // Success with nothing sent, so the loop waits the success interval and no unlink counting
  // happens.
  if (!cloud_credentials_configured(config) || !config.cloud_instance_id || config.cloud_instance_id->empty()) {
    return {};
  }
  const auto endpoints = cloud_endpoints();
  auto url = cloud_url(endpoints.relay_base, kHeartbeatPath, {*config.cloud_instance_id});
  if (!url) return fail("Failed to build cloud heartbeat client: " + url.error());
  const json::Json body = build_heartbeat_payload(state, config);
  // If building the authentication headers fails, its error is returned unchanged and is not
  // recorded as a heartbeat failure.
  auto headers = send_device_authenticated_request(state, "POST", *url);
  if (!headers) return fail(headers.error());
  CloudRequest request{.method = "POST", .url = *url, .headers = std::move(*headers),
                       .body = json::dump_compact(body), .timeouts = kHeartbeatTimeouts};
  auto response = cloud_http_send(endpoints, request);
  if (!response) {
    // Transport errors are recorded as failures but never become unlink signals.
    record_heartbeat_failure(state);
    return fail("Heartbeat failed: " + response.error());
  }
  if (response->status >= 200 && response->status <= 299) {
    // Any 2xx answer ends a run of unlink signals, so signals on either side of a success start
    // again at 1.
    reset_unlink_signals(state);
    return {};
  }
  record_heartbeat_failure(state);
  // Only 401 and 404 produce the exact kDeviceUnlinked text that heartbeat_loop compares against.
  if (response->status == 401 || response->status == 404) return fail(std::string(kDeviceUnlinked));
  return fail("Heartbeat failed (" + http_status_text(response->status) + ")");
}

void push_heartbeat_soon(Runtime& runtime, const std::shared_ptr<app::AppState>& state) {
  const std::uint64_t now = now_ms();
  const bool accepted = state->last_heartbeat_push_at.with([&](std::optional<std::uint64_t>& last) {
    // Check and update happen under one lock. With a 15 s spacing, requests at 0 s and 10 s send
    // only the first, and one at 16 s is accepted; a clock that went backward always accepts.
    if (last && now >= *last && now - *last < kHeartbeatPushSpacingMs) return false;
    last = now;
    return true;
  });
  if (!accepted) return;
  // The result is discarded, so an extra push can reset the unlink counter on success but never
  // advance it.
  runtime.post_blocking([state] { (void)post_heartbeat(*state); });
}

std::pair<std::uint32_t, bool> register_unlink_signal(app::AppState& state) {
  const std::uint64_t now = now_ms();
  return state.unlink_signals.with([&](app::UnlinkSignals& signals) {
    // A run continues only within 300 s of the previous signal and while the clock has not gone
    // backward; otherwise counting restarts at 1.
    const bool in_run = signals.count > 0 && now >= signals.last_signal_ms &&
                        now - signals.last_signal_ms <= kUnlinkSignalWindowMs;
    signals.count = in_run ? signals.count + 1 : 1;
    signals.last_signal_ms = now;
    const std::uint32_t count = signals.count;
    // Emptied on reaching the threshold, so signals after a clear start a fresh run.
    if (count >= kUnlinkThreshold) signals = app::UnlinkSignals{};
    return std::pair{count, count >= kUnlinkThreshold};
  });
}

void reset_unlink_signals(app::AppState& state) { state.unlink_signals.set(app::UnlinkSignals{}); }

void record_update_outcome_at_startup() { record_update_outcome(kProgramVersion); }

void record_update_outcome(std::string_view running_version) {
  auto config = config::load_config();
  if (!config.pending_update_observation) return;
  const auto& observation = *config.pending_update_observation;
  // With no recorded target, the running version becomes the target and completion is recorded
  // without a comparison.
  const std::string target = observation.target_version.value_or(std::string(running_version));
  if (observation.target_version) {
    const auto running = parse_version(running_version);
    const auto wanted = parse_version(*observation.target_version);
    // Waiting continues only when both versions parse and the running one is older; if either
    // fails to parse, completion is recorded anyway.
    if (running && wanted && compare_versions(*running, *wanted) < 0) return;
  }
  model::UpdateOperationState outcome;
  outcome.operation_id = observation.operation_id;
  outcome.kind = "desktop_update";
  outcome.phase = "completed";
  outcome.target_version = target;
  // A target of "2.4.0" gives "Updated to v2.4.0.".
  outcome.message = "Updated to v" + target + ".";
  outcome.requested_at = observation.requested_at;
  outcome.updated_at = now_ms();
  outcome.restart_managed_by_installer = true;
  config.last_update_outcome = std::move(outcome);
  config.pending_update_observation.reset();
  // Errors are the start-up's to swallow: the observation then waits for
  // the next start.
  (void)config::save_config(config);
}

}  // namespace korvanel::cloud
