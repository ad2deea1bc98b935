#pragma once
// The desktop's commands for the remote host and its password, as plain
// functions that the command table (and the remote dispatcher) call.
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "app/app_handle.hpp"
#include "remote/remote_host.hpp"

namespace korvanel::remote {

inline constexpr std::string_view kEmptyPasswordError = "Password cannot be empty";

// Stores the bcrypt hash of `password` (cost 10) as remotePassword. A host
// that is running takes the new hash at once and ends every session and
// open socket, so the old password opens nothing any more.
Result<json::Json> set_remote_password(const std::string& password);
// Removes remotePassword; a running host then lets nobody in.
Result<json::Json> clear_remote_password();
// {hasPassword, sessionExpiry} from the configuration.
Result<json::Json> get_remote_auth_info();

Result<json::Json> start_remote_host_command(const std::shared_ptr<app::AppState>& state, Runtime& runtime,
                                             const RemoteHostOptions& options = {});
// The same as the desktop's asynchronous command: the start (which reads the
// configuration and may pause after clearing stale listeners) runs on the
// blocking pool.
asio::awaitable<Result<json::Json>> start_remote_host_cmd(const app::AppHandle& app,
                                                          std::shared_ptr<app::AppState> state,
                                                          RemoteHostOptions options = {});
Result<json::Json> get_remote_host_status(app::AppState& state);
// Always succeeds; the answer is the stopped status.
Result<json::Json> stop_remote_host(app::AppState& state);

}  // namespace korvanel::remote
