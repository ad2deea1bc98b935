#pragma once
// The desktop update and the install repair as operations: each step
// published as a record, the outcome stored, and a second operation refused
// while one is under way (local commands and remote requests alike).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "model/command_args.hpp"

namespace korvanel::updates {

// The local desktop update, blocking: checks, downloads, verifies, hands
// off. Fails with "Update already in progress" while another operation runs.
Result<json::Json> download_and_install_update(const app::AppHandle& app);
// The same body for an operation whose "accepted" record is already current.
Result<json::Json> continue_desktop_update(const app::AppHandle& app, const std::string& operation_id,
                                           std::uint64_t requested_at);
// The remote form: runs detached on the blocking pool; nobody waits for it.
void start_remote_desktop_update(const app::AppHandle& app, std::string operation_id, std::uint64_t requested_at);

// What starts the hand-off of a verified download (kind, path, version);
// the platform's scripts unless a test put something else in.
using HandOff = std::function<Status(const app::AppHandle&, const std::string& kind, const std::filesystem::path&,
                                     const std::string& version)>;
void set_update_handoff(HandOff hand_off);

// Reads the endpoint runtime status report.
using RuntimeStatusReader = std::function<Result<json::Json>()>;
Result<json::Json> repair_endpoint_install(const app::AppHandle& app,
                                           const std::optional<model::RepairEndpointInstallArgs>& args,
                                           const RuntimeStatusReader& read_status);
// The reader the command uses.
Result<json::Json> read_endpoint_runtime_status();

// Command bodies.
asio::awaitable<Result<json::Json>> check_for_updates_cmd(app::AppHandle app);
asio::awaitable<Result<json::Json>> download_and_install_update_cmd(app::AppHandle app);
json::Json start_update_install_cmd(const app::AppHandle& app);
asio::awaitable<Result<json::Json>> repair_endpoint_install_cmd(app::AppHandle app,
                                                                std::optional<model::RepairEndpointInstallArgs> args);

}  // namespace korvanel::updates
