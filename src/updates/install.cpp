/*
 * Runs the desktop update and the install repair as tracked operations.
 * download_and_install_update and repair_endpoint_install first claim the app's update slot; a
 * remote start goes straight to continue_desktop_update with an id supplied by the caller. Each
 * phase record goes out through an Operation that keeps one id, kind and request time, and end
 * phases are also saved. An update checks for a newer release, validates the version, resolves and
 * downloads the asset, and passes it to hand_off. The *_cmd wrappers run this blocking work
 * through the runtime.
 */
#include "updates/install.hpp"

#include <mutex>
#include <thread>

#include "app/command_texts.hpp"
#include "base/clock.hpp"
#include "base/runtime_asio.hpp"
#include "base/utf8.hpp"
#include "endpoint/runtime_status.hpp"
#include "updates/asset.hpp"
#include "updates/check.hpp"
#include "updates/handoff.hpp"
#include "updates/operation.hpp"

namespace korvanel::updates {
namespace {

// One operation's records: the same identifier, requestedAt and kind.
class Operation {
 public:
  // Only a reference to app is kept, so an Operation must not outlive the handle it was given.
  Operation(const app::AppHandle& app, std::string_view kind, std::string id, std::uint64_t requested_at)
      : app_(app), kind_(kind), id_(std::move(id)), requested_at_(requested_at) {}

  model::UpdateOperationState record(std::string_view phase, std::optional<std::string> target,
                                     std::string message) const {
    return new_update_operation_state(kind_, id_, phase, std::move(target), std::move(message), requested_at_);
  }
  // Publishing only sends the record; end also saves it. observe saves a pending-update entry made
  // of the id, the version, the request time and the current time.
  model::UpdateOperationState publish(std::string_view phase, std::optional<std::string> target,
                                      std::string message) const {
    auto r = record(phase, std::move(target), std::move(message));
    publish_update_operation(app_, r);
    return r;
  }
  // An end phase, published and stored.
  void end(std::string_view phase, std::optional<std::string> target, std::string message) const {
    save_update_operation(publish(phase, std::move(target), std::move(message)));
  }
  // Every failure path goes through here, so each failure is recorded as the end phase and
  // returned with the same text.
  Result<json::Json> failed(std::optional<std::string> target, const std::string& text) const {
    end("failed", std::move(target), text);
    return fail(text);
  }
  void observe(const std::string& version) const {
    save_update_operation_state(model::PendingUpdateObservation{id_, version, requested_at_, now_ms()});
  }

 private:
  const app::AppHandle& app_;
  std::string_view kind_;
  std::string id_;
  std::uint64_t requested_at_;
};

std::mutex hand_off_mutex;
HandOff hand_off_override;

Status hand_off(const app::AppHandle& app, const ResolvedAsset& asset, const std::filesystem::path& path,
                const std::string& version) {
  // The override is copied out under the mutex and called after the lock is released, so a slow
  // hand-off does not block set_update_handoff.
  HandOff custom;
  {
    std::lock_guard lock(hand_off_mutex);
    custom = hand_off_override;
  }
  if (custom) return custom(app, asset.kind, path, version);
  // Without an override, only kKindPortableZip takes the portable path; every other kind is run as
  // an installer.
  if (asset.kind == kKindPortableZip) return apply_portable_update(app, path, version);
  return run_update_installer(app, path, version);
}

// Update and repair share this answer; the repair removes installed and adds its own fields.
json::Json handed_off_answer(const ResolvedAsset& asset, const std::filesystem::path& path) {
  return json::Json{{"downloadUrl", asset.url},     {"fallbackInstaller", true},
                    {"fallbackKind", asset.kind},   {"installed", true},
                    {"installerPath", path.string()}, {"restartManagedByInstaller", true}};
}

}  // namespace

void set_update_handoff(HandOff custom) {
  std::lock_guard lock(hand_off_mutex);
  hand_off_override = std::move(custom);
}

Result<json::Json> continue_desktop_update(const app::AppHandle& app, const std::string& operation_id,
                                           std::uint64_t requested_at) {
  const Operation op(app, kDesktopUpdate, operation_id, requested_at);
  const std::string running(running_version());
  auto checker = update_check_headers();
  if (!checker) return op.failed(std::nullopt, checker.error());
  auto found = check_for_update(*checker);
  if (!found) return op.failed(std::nullopt, found.error());
  // When nothing is newer, the operation ends as completed with the running version as its target.
  if (!*found) {
    op.end("completed", running, "Already on the latest version.");
    return json::Json{{"installed", false}, {"restartManagedByInstaller", false}, {"upToDate", true},
                      {"version", running}};
  }
  const std::string version = (*found)->version;
  op.publish("running", version, "Downloading v" + version);
  // The observation is saved before the download and saved again once the hand-off has started.
  op.observe(version);
  // A version that could name another file is refused before any request.
  if (auto checked = check_update_version(version); !checked) return op.failed(std::nullopt, checked.error());
  // The record's url is passed here, whereas the repair passes an empty one.
  auto asset = resolve_update_asset(version, (*found)->download_url);
  if (!asset) return op.failed(std::nullopt, asset.error());
  auto path = download_update_asset(asset->url, asset->kind, version);
  if (!path) return op.failed(std::nullopt, path.error());
  if (auto started = hand_off(app, *asset, *path, version); !started) return op.failed(std::nullopt, started.error());
  op.publish("awaiting_restart", version, "Portable updater is applying v" + version + " and will relaunch Korvanel.");
  op.observe(version);
  auto answer = handed_off_answer(*asset, *path);
  answer["version"] = version;
  return answer;
}

Result<json::Json> download_and_install_update(const app::AppHandle& app) {
  const std::uint64_t requested_at = now_ms();
  const std::string id = operation_id_for(kDesktopUpdate, requested_at);
  const auto accepted = desktop_update_operation(id, "accepted", std::nullopt, "Preparing local update.", requested_at);
  // When another operation holds the slot, this fails with kUpdateInProgress and publishes
  // nothing; accepted is published only after a successful claim.
  if (!claim_update_slot(*app.state, accepted).claimed) return fail(std::string(kUpdateInProgress));
  publish_update_operation(app, accepted);
  return continue_desktop_update(app, id, requested_at);
}

void start_remote_desktop_update(const app::AppHandle& app, std::string operation_id, std::uint64_t requested_at) {
  // The result is discarded because the operation reports through its published and saved records.
  // The id and app are captured by value because the work runs after this call returns.
  auto work = [app, operation_id = std::move(operation_id), requested_at] {
    (void)continue_desktop_update(app, operation_id, requested_at);
  };
  // With a runtime, the work goes to its blocking pool; without one, it runs on a detached thread.
  if (app.runtime != nullptr) {
    app.runtime->post_blocking(std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

Result<json::Json> read_endpoint_runtime_status() { return endpoint::get_endpoint_runtime_status(); }

Result<json::Json> repair_endpoint_install(const app::AppHandle& app,
                                           const std::optional<model::RepairEndpointInstallArgs>& args,
                                           const RuntimeStatusReader& read_status) {
  // Forced only when args, its force and that value are all present and true; missing args mean
  // the repair is not forced.
  const bool forced = args && args->force && *args->force;
  const std::string running(running_version());
  const std::uint64_t requested_at = now_ms();
  const Operation op(app, kDesktopRepair, operation_id_for(kDesktopRepair, requested_at), requested_at);
  const auto accepted = op.record("accepted", running, "Preparing desktop install repair.");
  if (!claim_update_slot(*app.state, accepted).claimed) return fail(std::string(kUpdateInProgress));
  publish_update_operation(app, accepted);

  auto runtime = read_status();
  if (!runtime) return op.failed(running, runtime.error());
  // Health starts as {"status":"unknown"} and is replaced by installHealth when present; status
  // stays "unknown" unless the health holds a string status.
  json::Json health = json::Json{{"status", "unknown"}};
  if (runtime->is_object() && runtime->contains("installHealth")) health = (*runtime)["installHealth"];
  const std::string status = (health.is_object() && health.contains("status") && health["status"].is_string())
                                 ? health["status"].get<std::string>()
                                 : "unknown";
  // Only a healthy status, in any ASCII case and without force, ends the repair early; any other
  // status, including unknown, goes on to repair.
  if (!forced && equals_ignoring_ascii_case(status, "healthy")) {
    op.end("completed", running, "Desktop install bundle is already healthy.");
    return json::Json{{"installHealth", health},   {"reason", "install_already_healthy"},
                      {"repaired", false},         {"restartManagedByInstaller", false},
                      {"runtime", *runtime},       {"upToDate", true},
                      {"version", running}};
  }
  op.publish("running", running, "Repairing desktop install bundle from " + status + " state.");
  // The repair reinstalls the running version, so the asset is resolved for that version with an
  // empty download url.
  auto asset = resolve_update_asset(running, "");
  if (!asset) return op.failed(running, asset.error());
  auto path = download_update_asset(asset->url, asset->kind, running);
  if (!path) return op.failed(running, path.error());
  if (auto started = hand_off(app, *asset, *path, running); !started) return op.failed(running, started.error());
  op.publish("awaiting_restart", running, "Repair handoff is applying v" + running + " and will relaunch Korvanel.");
  auto answer = handed_off_answer(*asset, *path);
  answer.erase("installed");
  answer["forced"] = forced;
  answer["installHealthBefore"] = health;
  answer["repaired"] = true;
  answer["runtimeBefore"] = *runtime;
  answer["version"] = running;
  return answer;
}

asio::awaitable<Result<json::Json>> check_for_updates_cmd(app::AppHandle app) {
  auto work = [] { return check_for_updates(); };
  // These wrappers dereference app.runtime, so they need a handle that has a runtime; each passes
  // its work to run_blocking and returns that work's result.
  co_return co_await app.runtime->run_blocking(std::move(work));
}

asio::awaitable<Result<json::Json>> download_and_install_update_cmd(app::AppHandle app) {
  auto work = [app] { return download_and_install_update(app); };
  co_return co_await app.runtime->run_blocking(std::move(work));
}

json::Json start_update_install_cmd(const app::AppHandle& app) {
  // Passes start_remote_desktop_update to remote_update_request as the function that begins the
  // work.
  return remote_update_request(app, &start_remote_desktop_update);
}

asio::awaitable<Result<json::Json>> repair_endpoint_install_cmd(app::AppHandle app,
                                                                std::optional<model::RepairEndpointInstallArgs> args) {
  auto work = [app, args] { return repair_endpoint_install(app, args, &read_endpoint_runtime_status); };
  co_return co_await app.runtime->run_blocking(std::move(work));
}

}  // namespace korvanel::updates
