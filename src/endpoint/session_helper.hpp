#pragma once
// The session helper's life seen from outside: its status file, whether it
// runs, starting it as a child of the caller or into the console session as
// the signed-in user, stopping it, and the supervision the service host
// runs each round. The helper process itself (its loopback API) lives
// elsewhere; it publishes `SessionHelperStatus` with
// `write_session_helper_status` once its server has bound its port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/liveness.hpp"

namespace korvanel::endpoint {

struct SessionHelperStatus {
  static constexpr std::string_view kRecordName = "SessionHelperStatus";
  bool ok = true;
  std::uint32_t pid = 0;
  std::string mode = "session_helper";
  std::int64_t started_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> helper_binary;
  std::uint16_t port = 0;
  std::string helper_endpoint;
  bool ready = true;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("pid", pid);
    v.required("mode", mode);
    v.required("startedAt", started_at);
    v.required("updatedAt", updated_at);
    v.optional("helperBinary", helper_binary);
    v.required("port", port);
    v.required("helperEndpoint", helper_endpoint);
    v.required("ready", ready);
  }
};

// A status read is polled this often while a launch waits for the child's
// first heartbeat, at most this many times.
inline constexpr int kHelperLaunchPollMs = 200;
inline constexpr int kHelperLaunchPolls = 30;

// The accounts whose status and token files are believed: root, this one
// and, for the service host, the user signed in at the console.
std::vector<uid_t> session_helper_file_owners();

// A fresh record (updatedAt now) of the helper on `port`.
SessionHelperStatus session_helper_status_record(std::uint32_t pid, std::int64_t started_at, std::uint16_t port,
                                                 const std::optional<std::string>& helper_binary);
// The same record written whole over `path`.
Status write_session_helper_status(const std::filesystem::path& path, std::uint32_t pid, std::int64_t started_at,
                                   std::uint16_t port, const std::optional<std::string>& helper_binary);

// {ok, present: false, running: false} without a file (or with one nobody
// trusted wrote); else the file's object with `present`, `running` and
// `statusFile` set.
Result<json::Json> get_session_helper_status();

bool session_helper_pid_alive(const ProcessClaim& claim);

Result<json::Json> launch_session_helper();
Result<json::Json> stop_session_helper();

struct HelperEndpoint {
  std::string endpoint;
  json::Json status;
};
Result<HelperEndpoint> session_helper_endpoint();
std::optional<std::string> session_helper_endpoint_if_ready();

Result<json::Json> ensure_supervised_session_helper();

}  // namespace korvanel::endpoint
