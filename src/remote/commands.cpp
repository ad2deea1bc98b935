/*
 * Implements the desktop's remote-host and remote-password commands. Each password change is saved
 * to the configuration first and is pushed to running hosts only once the save has succeeded, so
 * the running host and the next start agree. Host start and stop go through the remote_host
 * module, and every command answers with JSON: true, the auth info, or the host status.
 */
#include "remote/commands.hpp"

#include "app/app_state.hpp"
#include "base/runtime_asio.hpp"
#include "config/config.hpp"
#include "remote/password.hpp"

namespace korvanel::remote {

namespace {

json::Json status_json(const RemoteHostStatus& status) { return json::Json(to_json(status)); }

}  // namespace

Result<json::Json> set_remote_password(const std::string& password) {
  // An empty password is rejected before any hashing is done.
  if (password.empty()) return fail(std::string(kEmptyPasswordError));
  auto hash = hash_remote_password(password);
  if (!hash) return fail(hash.error());
  // The running host follows only a saved password: otherwise the password
  // in force would differ from the one the next start reads back.
  auto saved = config::update_config([&](config::Config& config) { config.remote_password = *hash; });
  if (!saved) return fail(saved.error());
  // replace_password also clears every session and closes every open socket on that host, so
  // clients logged in with the old password are cut off.
  for_each_running_host([&](RemoteHostState& host) { host.replace_password(*hash); });
  return json::Json(true);
}

Result<json::Json> clear_remote_password() {
  // A clear that is not saved would bring the password back at the next
  // start, so the running host keeps it too.
  auto saved = config::update_config([](config::Config& config) { config.remote_password.reset(); });
  if (!saved) return fail(saved.error());
  for_each_running_host([](RemoteHostState& host) { host.replace_password(std::nullopt); });
  return json::Json(true);
}

Result<json::Json> get_remote_auth_info() {
  // The configuration is read again on every call. Only whether a hash exists is reported, never
  // the hash itself.
  const config::Config config = config::load_config();
  return json::Json{{"hasPassword", config.remote_password.has_value()},
                    {"sessionExpiry", config.remote_session_expiry}};
}

Result<json::Json> start_remote_host_command(const std::shared_ptr<app::AppState>& state, Runtime& runtime,
                                             const RemoteHostOptions& options) {
  auto status = start_remote_host(state, runtime, options);
  if (!status) return fail(status.error());
  return status_json(*status);
}

asio::awaitable<Result<json::Json>> start_remote_host_cmd(const app::AppHandle& app,
                                                          std::shared_ptr<app::AppState> state,
                                                          RemoteHostOptions options) {
  Runtime& runtime = *app.runtime;
  // The runtime is captured by reference, so the AppHandle's runtime must outlive the blocking
  // job. The options are moved into the closure so the job owns its own copy.
  auto start = [state, &runtime, options = std::move(options)] {
    return start_remote_host_command(state, runtime, options);
  };
  co_return co_await runtime.run_blocking(std::move(start));
}

Result<json::Json> get_remote_host_status(app::AppState& state) {
  auto handle = state.remote_host.get();
  return status_json(remote_host_status(handle.get()));
}

Result<json::Json> stop_remote_host(app::AppState& state) {
  // The status is read after the handle has been cleared, so the answer describes the stopped
  // host.
  clear_remote_host_handle(state);
  return get_remote_host_status(state);
}

}  // namespace korvanel::remote
