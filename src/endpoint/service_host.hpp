#pragma once
// The service host role: the executable with "--service-host", run by
// systemd as the endpoint service (a notify-type unit: NOTIFY_SOCKET is
// set, READY=1 tells it is running, SIGTERM or SIGINT is the stop control,
// STOPPING=1 starts the stop sequence), or by hand from a terminal, where
// it runs the same supervision round for as long as the process lives.
//
// A round, about once a second: the broker queue, the console session
// probe, the session helper and maintenance host kept running, and the two
// status files rewritten.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel::endpoint {

// The wait between rounds.
inline constexpr std::chrono::milliseconds kServiceHostRoundWait{1000};

// None without "--service-host" (any letter case); else runs the role to
// its end: an error when it could not run (its state folder unwritable, the
// service manager unreachable).
std::optional<Status> run_service_host(const std::vector<std::string>& args);

// The role under the service manager; the arguments are not used. Ends
// after a stop control.
Status service_host_service_main(const std::vector<std::string>& args);

}  // namespace korvanel::endpoint
