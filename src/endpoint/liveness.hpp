#pragma once
// Whether the process a status file names is still the one that wrote it.
//
// A pid alone proves nothing: the writer may have ended and the number been
// handed to any other program since, and a stop that trusted it would
// signal a stranger (from root, anyone). A claim holds only while the pid
// lives, is no zombie, started no later than the recorded start of its
// role, and runs the recorded binary. Everything here reads /proc; nothing
// starts a process.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvanel::endpoint {

struct ProcessClaim {
  std::uint32_t pid = 0;
  // Milliseconds since the epoch when the role started.
  std::optional<std::uint64_t> started_at_ms;
  // The executable the writer recorded as its own.
  std::optional<std::string> binary;
};

// Reads `pid` (a non-negative integer, taken as its low 32 bits), `startedAt`
// and the string member `binary_key` of a status object; anything unusable
// is left out (an unusable pid is 0, which never holds).
ProcessClaim claim_from_status(const json::Json& status, std::string_view binary_key);

bool claim_holds(const ProcessClaim& claim);

// The claim with this process's own pid, start and executable.
ProcessClaim own_claim(std::uint64_t started_at_ms);

// How long a stopped process gets to end after SIGTERM before SIGKILL.
inline constexpr int kStopGraceMs = 2000;

// SIGTERM, then SIGKILL after the grace time, each sent only while the
// claim holds (the process is pinned first, so a pid reused in between is
// never signalled). Answers whether the process was signalled.
bool stop_claimed_process(const ProcessClaim& claim);

}  // namespace korvanel::endpoint
