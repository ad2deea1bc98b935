// Stands in for `korvanel --session-helper --status-file PATH`: binds a
// loopback port, publishes the helper's status record there and keeps it
// fresh every 2 s, like the real helper, until it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "endpoint/session_helper.hpp"

int main(int argc, char** argv) {
  std::string status_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--status-file") status_path = argv[i + 1];
  }
  if (status_path.empty()) return 2;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 3;
  }
  const auto started = static_cast<std::int64_t>(korvanel::now_ms());
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::optional<std::string> binary = n > 0 ? std::optional<std::string>(std::string(exe, n)) : std::nullopt;
  for (;;) {
    auto written = korvanel::endpoint::write_session_helper_status(status_path, static_cast<std::uint32_t>(::getpid()),
                                                                   started, ntohs(addr.sin_port), binary);
    if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}
