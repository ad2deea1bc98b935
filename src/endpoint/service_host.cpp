/*
 * Runs the service host role. Started by systemd with a notification socket, it reports READY,
 * loops supervision rounds until SIGTERM or SIGINT arrives, then reports STOPPING and publishes a
 * stopped status. Without that socket it runs a console fallback that repeats the same rounds
 * forever with a sleep between them. Each round drains the privileged broker queue, launches the
 * session helper when an interactive session lacks a running one, launches the maintenance host
 * when it is not running, then rewrites the service host and broker status. HostIdentity is
 * captured once per run and written with every status.
 */
#include "endpoint/service_host.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/broker_queue.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_host_status.hpp"
#include "endpoint/session_helper.hpp"

namespace korvanel::endpoint {

namespace {

constexpr std::string_view kModeService = "service_host";
constexpr std::string_view kModeConsole = "service_host_console";

// The log texts of one variant.
struct RoundTexts {
  const char* helper_launched;
  const char* helper_failed;
  const char* maintenance_launched;
  const char* maintenance_failed;
  const char* processed;
};

constexpr RoundTexts kServiceTexts{
    "service-host supervised helper launch: {}", "service-host helper launch failed: {}",
    "service-host supervised maintenance host: {}", "service-host maintenance host launch failed: {}",
    "service-host processed {} privileged broker request(s)"};
constexpr RoundTexts kConsoleTexts{
    "service-host console supervised helper launch: {}", "service-host console helper launch failed: {}",
    "service-host console supervised maintenance host: {}", "service-host console maintenance host launch failed: {}",
    "service-host console processed {} privileged broker request(s)"};

// fmt::runtime is needed because the format is a runtime pointer, not a literal, so it is checked
// only when formatted.
void log_text(const char* format, std::string_view value) {
  append_endpoint_service_log(fmt::format(fmt::runtime(format), value));
}

struct HostIdentity {
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;
  std::optional<std::string> executable;
};

// The start time is taken at capture; when the executable path cannot be read, executable stays
// empty.
HostIdentity remember_identity() {
  HostIdentity id;
  id.pid = static_cast<std::uint32_t>(::getpid());
  id.started_at = now_ms();
  if (auto exe = current_exe_string()) id.executable = *exe;
  return id;
}

void publish_broker_status(std::string_view mode, bool running) {
  const bool elevated = is_process_elevated();
  auto runtime = get_service_host_runtime_status();
  // When the service host status cannot be read, a minimal record with the given mode and running
  // flag is published; otherwise the read record is used and running is ignored.
  const json::Json record = runtime ? *runtime
                                    : json::Json{{"mode", std::string(mode)}, {"ok", true}, {"present", true},
                                                 {"running", running}};
  (void)write_privileged_broker_status(mode, elevated, record);
}

bool member_true(const json::Json& value, const char* name) {
  if (!value.is_object()) return false;
  const auto it = value.find(name);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

void supervision_round(std::string_view mode, const HostIdentity& id, const RoundTexts& texts) {
  auto executed = process_broker_queue();
  // A failed queue run counts as zero processed requests and the round goes on.
  const std::size_t count = executed ? *executed : 0;

  const json::Json probe = probe_interactive_session();
  const auto helper = probe.find("sessionHelper");
  // The helper is launched only when the probe reports an interactive session whose sessionHelper
  // member is missing or not running; without an interactive session nothing is launched.
  if (member_true(probe, "interactiveSessionPresent") &&
      !(helper != probe.end() && member_true(*helper, "running"))) {
    if (auto launched = ensure_supervised_session_helper()) {
      log_text(texts.helper_launched, json::dump_compact(*launched));
    } else {
      log_text(texts.helper_failed, launched.error());
    }
  }

  auto maintenance = get_maintenance_host_status();
  // A failed status read is treated like a stopped host, so a launch is attempted.
  if (!(maintenance && member_true(*maintenance, "running"))) {
    if (auto launched = ensure_supervised_maintenance_host()) {
      log_text(texts.maintenance_launched, json::dump_compact(*launched));
    } else {
      log_text(texts.maintenance_failed, launched.error());
    }
  }

  // Only nonzero counts are logged, keeping idle rounds out of the log.
  if (count > 0) log_text(texts.processed, std::to_string(count));
  (void)write_service_host_status(mode, id.pid, id.started_at, id.executable, true);
  // The round's write results are ignored, so a failed status write does not stop supervision.
  publish_broker_status(mode, true);
}

// One datagram to the service manager's notification socket (a path, or
// an abstract name written with a leading '@').
Status notify_service_manager(std::string_view state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (!socket_name || !*socket_name) return fail("NOTIFY_SOCKET is not set");
  const std::string_view name(socket_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room in sun_path; a name as long as sun_path is refused.
  if (name.size() >= sizeof(address.sun_path)) return fail("NOTIFY_SOCKET is too long");
  std::memcpy(address.sun_path, name.data(), name.size());
  // For an abstract name the leading @ becomes the zero byte that marks the abstract namespace,
  // and the length below counts only the name's bytes.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // SOCK_CLOEXEC keeps this descriptor out of processes launched by other threads.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("Failed to notify the service manager: {}", std::strerror(errno)));
  // MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE in the host.
  const auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                             length);
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  if (sent < 0) return fail(fmt::format("Failed to notify the service manager: {}", std::strerror(error)));
  return {};
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for a stop control for at most one round wait.
bool stop_requested() {
  const sigset_t set = stop_signals();
  const auto wait = kServiceHostRoundWait;
  // The round wait is split into seconds and nanoseconds, e.g. 2500 ms gives 2 s and 500000000 ns.
  timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000000)};
  for (;;) {
    // The signals are only taken here because they are blocked; a timeout returns false to start a
    // round, and an interruption waits again with the full timeout.
    const int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

Status serve(const HostIdentity& id) {
  // A failed READY notification ends the service with that error before anything else runs.
  if (auto ready = notify_service_manager("READY=1"); !ready) return ready;
  append_endpoint_service_log("service-host running");
  if (auto written = write_service_host_status(kModeService, id.pid, id.started_at, id.executable, true); !written) {
    return written;
  }
  publish_broker_status(kModeService, true);
  // A stop that arrives during a round is seen at the next wait.
  while (!stop_requested()) supervision_round(kModeService, id, kServiceTexts);
  // A failed STOPPING notification returns at once, before the stopped status is written.
  if (auto stopping = notify_service_manager("STOPPING=1"); !stopping) return stopping;
  (void)write_service_host_status(kModeService, id.pid, id.started_at, id.executable, false);
  publish_broker_status(kModeService, false);
  append_endpoint_service_log("service-host stopped");
  return {};
}

// Once its first status write succeeds it never returns; the stop signals are not blocked here, so
// they end the process by their default action.
Status run_console_fallback() {
  append_endpoint_service_log("service-host console fallback running");
  const HostIdentity id = remember_identity();
  if (auto written = write_service_host_status(kModeConsole, id.pid, id.started_at, id.executable, true); !written) {
    append_endpoint_service_log(fmt::format("service-host console fallback failed: {}", written.error()));
    return fail(written.error());
  }
  publish_broker_status(kModeConsole, true);
  for (;;) {
    supervision_round(kModeConsole, id, kConsoleTexts);
    std::this_thread::sleep_for(kServiceHostRoundWait);
  }
}

}  // namespace

Status service_host_service_main(const std::vector<std::string>&) {
  // The stop controls are taken synchronously by the loop; blocked before
  // any thread starts, so none of them sees the signal either.
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const HostIdentity id = remember_identity();
  auto served = serve(id);
  if (!served) append_endpoint_service_log(fmt::format("service-host error: {}", served.error()));
  return served;
}

std::optional<Status> run_service_host(const std::vector<std::string>& args) {
  // Returns nullopt when the service host argument is absent (matched ignoring case), leaving the
  // command line to other roles.
  if (!has_arg_ignoring_case(args, kServiceHostArg)) return std::nullopt;
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  // A set NOTIFY_SOCKET marks a start by the service manager; otherwise the failure is logged and
  // the console fallback runs.
  if (socket_name && *socket_name) return service_host_service_main(args);
  append_endpoint_service_log("service dispatcher start failed: not started by the service manager");
  return run_console_fallback();
}

}  // namespace korvanel::endpoint
