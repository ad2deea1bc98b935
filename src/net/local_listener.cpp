/*
 * Turns a numeric IPv4 or IPv6 address and a port into a listening TCP socket held by
 * LocalListener, which closes the socket when destroyed unless it was released. local_port reads
 * back the bound port, so a caller that bound port 0 can learn the one the system picked. Each
 * failing system call comes back as a failure that carries its errno text.
 */
#include "net/local_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvanel::net {

namespace {
// Call this right after the failing call, before anything else can change errno; it gives text
// such as "bind: " followed by the system's message.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

LocalListener::~LocalListener() {
  if (fd_ >= 0) ::close(fd_);
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // The socket already held is closed before taking the other's; without this it would leak, and
    // the self-check keeps a self-move from closing its own socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int LocalListener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<LocalListener> bind_local_listener(std::string_view address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  const std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return fail("invalid listen address: " + text);
  }
  // Any early return below destroys `listener`, whose destructor closes the new socket.
  LocalListener listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(errno_text("socket"));
  const int on = 1;
  if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return fail(errno_text("setsockopt"));
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail(errno_text("bind"));
  if (::listen(listener.fd(), kListenBacklog) != 0) return fail(errno_text("listen"));
  return listener;
}

Result<std::uint16_t> local_port(const LocalListener& listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return fail(errno_text("getsockname"));
  }
  // Ports are stored in network byte order and turned back with ntohs.
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return fail("getsockname: not an internet socket");
}

}  // namespace korvanel::net
