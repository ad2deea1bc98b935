/*
 * Frees the host's port range of listeners held by other running copies of this same program. It
 * reads the IPv4 and IPv6 TCP tables under the proc root for listening sockets on those ports and
 * collects their inodes. It then maps the inodes to processes through each process's fd links, and
 * sends SIGKILL to each owner whose executable matches this one, never to itself. After any kill
 * it sleeps for the configured pause; an empty own_executable means /proc/self/exe is read.
 */
#include "remote/port_cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace korvanel::remote {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Splits on runs of spaces and tabs, so leading padding and repeated gaps yield no empty fields: "
// 0: 0100007F:1F90" gives "0:" and "0100007F:1F90".
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// True only when all of `text` is a number in range: "12x", an empty text and an overflow all
// fail.
template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// An unreadable file reads as empty, which parses to no listeners.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The executable a process runs. A binary replaced since the process
// started (an update) reads as "<path> (deleted)"; it is still that program.
std::string executable_of(const fs::path& link) {
  std::error_code ec;
  std::string target = fs::read_symlink(link, ec).string();
  if (ec) return {};
  if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

// Process ids whose open files include one of the socket inodes.
std::set<pid_t> owners_of(const fs::path& proc_root, const std::set<std::uint64_t>& inodes) {
  std::set<pid_t> owners;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    pid_t pid = 0;
    if (!parse_number(entry.path().filename().string(), pid, 10) || pid <= 0) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      std::uint64_t inode = 0;
      // "socket:[12345]" has 14 characters; substr(8, 5) keeps the digits between the brackets.
      // The loop stops at the first match, since one matching socket is enough to make the process
      // an owner.
      if (parse_number(std::string_view(target).substr(8, target.size() - 9), inode, 10) && inodes.contains(inode)) {
        owners.insert(pid);
        break;
      }
    }
  }
  return owners;
}

}  // namespace

// The first line is the column header. The port is the hex text after the local address's last
// colon, so "0100007F:1F90" gives 8080. Lines with fewer than ten fields, another state or inode 0
// are skipped.
std::vector<ProcListener> parse_proc_net_listeners(std::string_view text) {
  std::vector<ProcListener> out;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    const auto fields = split_fields(line);
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    ProcListener listener;
    if (!parse_number(fields[1].substr(colon + 1), listener.port, 16)) continue;
    if (!parse_number(fields[9], listener.inode, 10) || listener.inode == 0) continue;
    out.push_back(listener);
  }
  return out;
}

std::size_t free_remote_ports(std::uint16_t first, const PortCleanupOptions& options) {
  // Computed as unsigned, so a first port near 65535 plus the count does not wrap back to low
  // ports.
  const unsigned last = static_cast<unsigned>(first) + kRemotePortCount - 1;
  std::set<std::uint64_t> inodes;
  for (const char* name : {"net/tcp", "net/tcp6"}) {
    for (const auto& listener : parse_proc_net_listeners(read_text(options.proc_root / name))) {
      if (listener.port >= first && listener.port <= last) inodes.insert(listener.inode);
    }
  }
  if (inodes.empty()) return 0;

  const std::string own = options.own_executable.empty() ? executable_of("/proc/self/exe")
                                                         : options.own_executable.string();
  // Without its own executable path nothing is killed: another process whose exe link cannot be
  // read also reads as empty and would match.
  if (own.empty()) return 0;
  const pid_t self = ::getpid();
  std::size_t killed = 0;
  for (const pid_t pid : owners_of(options.proc_root, inodes)) {
    if (pid == self) continue;
    if (executable_of(options.proc_root / std::to_string(pid) / "exe") != own) continue;
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  if (killed > 0) std::this_thread::sleep_for(options.release_pause);
  return killed;
}

}  // namespace korvanel::remote
