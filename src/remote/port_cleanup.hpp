#pragma once
// Clearing the host's ports of listeners that an earlier copy of this
// program left behind (one that did not exit cleanly). Listeners are read
// from /proc/net/tcp and /proc/net/tcp6; only a process running our own
// executable is ever killed, so another program's server on one of these
// ports is left alone and the host simply binds the next free port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace korvanel::remote {

// Number of ports the host may use, from the first one up.
inline constexpr std::uint16_t kRemotePortCount = 6;

struct ProcListener {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};

// The listening sockets (state 0A) of one /proc/net/tcp or tcp6 text.
std::vector<ProcListener> parse_proc_net_listeners(std::string_view text);

struct PortCleanupOptions {
  std::filesystem::path proc_root = "/proc";
  // The executable whose processes may be killed; our own when empty.
  std::filesystem::path own_executable;
  std::chrono::milliseconds release_pause{1000};
};

// Kills every process of our executable other than this one that listens
// on first .. first+5, then pauses so the system releases the ports. Answers
// how many processes were killed. Never fails: what cannot be read is skipped.
std::size_t free_remote_ports(std::uint16_t first, const PortCleanupOptions& options = {});

}  // namespace korvanel::remote
