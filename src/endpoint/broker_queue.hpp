#pragma once
// The two executors of privileged requests: the service host's broker,
// which works through the queue folder once per round, and the runner, a
// process of its own started through the consent prompt for one request.
//
// The broker claims a request by renaming it (only one broker's rename
// succeeds) while holding a lock on the file, so a claim whose broker died
// is told from one in progress: such a file is receipted as interrupted and
// removed, never run, because its caller may already have given up.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel::endpoint {

// The number of requests executed (refused and stale ones not counted).
Result<std::size_t> process_broker_queue();

// None when the arguments select no runner (the option, any letter case,
// followed by the request path); else the exit code, 0 whatever became of
// the request (its errors go to the endpoint service log).
std::optional<int> run_privileged_action_runner(const std::vector<std::string>& args);

}  // namespace korvanel::endpoint
