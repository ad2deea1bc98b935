#include "endpoint/liveness.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

// /proc gives a start time in clock ticks, turned into wall time through
// the boot clock; the result may be off by a tick and by clock steps, so a
// process that started this much after its recorded start still passes.
constexpr std::uint64_t kStartToleranceMs = 1000;

// What /proc/<pid>/stat says: state and start (ticks since boot).
struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

std::optional<ProcStat> read_stat(std::uint32_t pid) {
  auto text = read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name is in parentheses and may itself hold ") ".
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(*text);
  rest.remove_prefix(close + 2);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // state is field 3 of the file, starttime field 22.
  constexpr std::size_t kStartIndex = 22 - 3;
  if (fields.size() <= kStartIndex || fields[0].empty()) return std::nullopt;
  ProcStat out;
  out.state = fields[0][0];
  for (char c : fields[kStartIndex]) {
    if (c < '0' || c > '9') return std::nullopt;
    out.start_ticks = out.start_ticks * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

std::uint64_t start_unix_ms(std::uint64_t start_ticks) {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto boot_ms = static_cast<std::uint64_t>(boot.tv_sec) * 1000 + static_cast<std::uint64_t>(boot.tv_nsec) / 1'000'000;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t since_boot_ms = start_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
  // Wall time of the real clock: /proc knows nothing of a test's clock.
  const std::uint64_t wall_ms = to_unix_ms(std::chrono::system_clock::now());
  const std::uint64_t age_ms = boot_ms > since_boot_ms ? boot_ms - since_boot_ms : 0;
  return wall_ms > age_ms ? wall_ms - age_ms : 0;
}

std::string without_deleted_mark(std::string path) {
  // A binary replaced on disk (an update) still runs under its old name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool runs_binary(std::uint32_t pid, const std::string& binary) {
  const fs::path wanted = fs::path(binary).lexically_normal();
  std::error_code ec;
  const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec) return fs::path(without_deleted_mark(exe.string())).lexically_normal() == wanted;
  // Another account's process hides its exe link; its command line shows.
  auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline || cmdline->empty()) return false;
  const fs::path first(cmdline->substr(0, cmdline->find('\0')));
  if (first.lexically_normal() == wanted) return true;
  return !first.has_parent_path() && first.filename() == wanted.filename();
}

// Through syscall(): this C library's header declares the wrappers
// without C linkage.
int open_pidfd(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

bool send_signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

bool exited(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

ProcessClaim claim_from_status(const json::Json& status, std::string_view binary_key) {
  ProcessClaim claim;
  if (!status.is_object()) return claim;
  if (const auto it = status.find("pid"); it != status.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) {
      claim.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffu);
    }
  }
  if (const auto it = status.find("startedAt"); it != status.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) claim.started_at_ms = it->get<std::uint64_t>();
  }
  if (const auto it = status.find(binary_key); it != status.end() && it->is_string()) {
    claim.binary = it->get<std::string>();
  }
  return claim;
}

bool claim_holds(const ProcessClaim& claim) {
  if (claim.pid == 0) return false;
  const auto stat = read_stat(claim.pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return false;
  if (claim.started_at_ms && start_unix_ms(stat->start_ticks) > *claim.started_at_ms + kStartToleranceMs) {
    return false;
  }
  if (claim.binary && !runs_binary(claim.pid, *claim.binary)) return false;
  return true;
}

ProcessClaim own_claim(std::uint64_t started_at_ms) {
  ProcessClaim claim{static_cast<std::uint32_t>(::getpid()), started_at_ms, std::nullopt};
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) claim.binary = exe.string();
  return claim;
}

bool stop_claimed_process(const ProcessClaim& claim) {
  if (claim.pid == 0) return false;
  const int pidfd = open_pidfd(claim.pid);
  if (pidfd < 0) return false;
  // The descriptor pins this very process: from here on the pid cannot
  // come to mean another one.
  bool signalled = false;
  if (claim_holds(claim) && send_signal(pidfd, SIGTERM)) {
    signalled = true;
    if (!exited(pidfd, kStopGraceMs) && claim_holds(claim)) {
      send_signal(pidfd, SIGKILL);
      exited(pidfd, kStopGraceMs);
    }
  }
  ::close(pidfd);
  return signalled;
}

}  // namespace korvanel::endpoint
