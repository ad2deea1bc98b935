#pragma once
// The commands that arrive from outside the desktop window: invokes of the
// browsers on the bridge socket and of relay clients. A second dispatcher
// beside the desktop's, with its own table: it serves most of the desktop's
// commands, refuses those that would change the remote access itself, and
// adds a few of its own. Arguments are members at the top level of `args`.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "app/app_handle.hpp"
#include "proxy/helper.hpp"
#include "settings/host_commands.hpp"

namespace korvanel::proxy {

inline constexpr std::string_view kNotInRemoteMode = "Not available in remote mode";

// The status source of a program without a session helper: never ready.
Result<json::Json> no_session_helper_status();

struct ProxyOptions {
  // Where capture and automation may be forwarded; read anew for each call.
  SessionHelperStatusSource session_helper_status = no_session_helper_status;
  // The helper's token, sent with every forwarded call.
  SessionHelperTokenSource session_helper_token;
  // The program `open_new_window` starts; empty: the running program's own.
  settings::ExecutableLocator executable;
};

// Runs one remote command to its answer. Called on the blocking pool; may
// block its thread (a capture, a git run, a request to the session helper).
Result<json::Json> dispatch_proxy_command(const std::string& cmd, const json::Json& args,
                                          const app::AppHandle& app);
Result<json::Json> dispatch_proxy_command(const std::string& cmd, const json::Json& args,
                                          const app::AppHandle& app, const ProxyOptions& options);

// Every name the remote dispatcher knows, in its table order.
std::vector<std::string_view> proxy_command_names();

}  // namespace korvanel::proxy
