/*
 * Wraps a nonblocking UDP socket for the session loop and finds the source address the kernel
 * would route from toward a target. `bind` asks the kernel for packet info on each datagram, so
 * `receive` can report the local address a datagram was sent to rather than only the bound one.
 * `receive` retries and polls until a datagram arrives or one overall deadline passes, and it
 * drops and counts truncated datagrams. `send_to` treats a full send buffer as a lost datagram.
 * The two helpers convert an Endpoint to and from a sockaddr for either family.
 */
#include "webrtc/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace korvanel::webrtc {
namespace {

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Zeroes the whole storage so fields the Endpoint does not carry stay zero. It returns the size of
// the family's struct, which the socket calls need as the address length.
socklen_t to_sockaddr(const Endpoint& e, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (e.ip.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.ip.bytes.data(), 16);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(e.port);
  std::memcpy(&a->sin_addr, e.ip.bytes.data(), 4);
  return sizeof *a;
}

// Any family other than AF_INET6 is read as sockaddr_in.
Endpoint from_sockaddr(const sockaddr_storage& s) {
  Endpoint e;
  if (s.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    e.ip.v6 = true;
    std::memcpy(e.ip.bytes.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
    std::memcpy(e.ip.bytes.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  }
  return e;
}

}  // namespace

// Connecting a UDP socket sends nothing; it only fixes a route. `getsockname` then reports the
// local address the kernel picked for `target`, together with a port it assigned.
Result<Endpoint> route_source_address(const Endpoint& target) {
  int fd = ::socket(target.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error("Failed to create the UDP socket"));
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(target, sa);
  // `out` starts as a failure and each branch overwrites it, so the single `close` below covers
  // every outcome after the socket exists.
  Result<Endpoint> out = fail("");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    out = fail(system_error("Failed to connect the UDP socket to " + target.to_string()));
  } else {
    sockaddr_storage local;
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
      out = fail(system_error("Failed to read the UDP socket's local address"));
    else
      out = from_sockaddr(local);
  }
  ::close(fd);
  return out;
}

Result<UdpSocket> UdpSocket::bind(const Endpoint& address) {
  int family = address.ip.v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(system_error("Failed to create the UDP socket"));
  // Wrapping the descriptor at once lets the destructor of `s` close it on each early failure
  // return below.
  UdpSocket s(fd, address.ip.v6);
  int on = 1;
  if (address.ip.v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Without packet info `receive` could only report the bound address, which may be a wildcard.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
      return fail(system_error("Failed to ask for IPV6_PKTINFO"));
  } else if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return fail(system_error("Failed to ask for IP_PKTINFO"));
  }
  // A burst the session loop has not read yet (a peer's congestion window
  // of data-channel packets) waits in the kernel instead of being dropped
  // and resent after a timeout. The system caps this at net.core.rmem_max
  // and wmem_max; a refusal leaves its default.
  int buffer = kSocketBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(address, sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return fail(system_error("Failed to bind the UDP socket to " + address.to_string()));
  return s;
}

// The moved-from socket keeps -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), v6_(o.v6_), truncated_(o.truncated_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // Swapping hands this socket's old descriptor to `o`, and the destructor of `o` closes it.
  std::swap(fd_, o.fd_);
  v6_ = o.v6_;
  truncated_ = o.truncated_;
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Endpoint> UdpSocket::local_endpoint() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail(system_error("Failed to read the socket's local address"));
  return from_sockaddr(sa);
}

Status UdpSocket::send_to(std::string_view data, const Endpoint& destination) {
  // An IPv4 destination on an IPv6 socket, or the reverse, fails before any send.
  if (destination.ip.v6 != v6_) return fail("Address family of " + destination.to_string() + " does not match the socket");
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(destination, sa);
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // A full send buffer loses this datagram as the network could; the
    // protocols above retransmit what matters.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return fail(system_error("Failed to send a UDP datagram to " + destination.to_string()));
  }
}

Result<std::optional<ReceivedDatagram>> UdpSocket::receive(std::span<char> buffer, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The bound endpoint is the default local address. Packet info replaces only its IP, so the port
  // is always the bound one.
  auto bound = local_endpoint();
  if (!bound) return fail(bound.error());
  for (;;) {
    sockaddr_storage from{};
    // The buffer has room for either kind of packet info, whichever family the socket has.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error("Failed to receive a UDP datagram"));
      // The time left is recomputed from the one deadline on each pass. For example, with a 250 ms
      // timeout and a wake-up at 100 ms that brings only a truncated datagram, the next poll waits
      // about 150 ms, not 250 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<ReceivedDatagram>{};
      pollfd p{fd_, POLLIN, 0};
      // An interrupted poll goes back to `recvmsg`, and the time left is recomputed there.
      int r = ::poll(&p, 1, int(left.count()));
      if (r < 0 && errno != EINTR) return fail(system_error("Failed to wait for a UDP datagram"));
      if (r == 0) return std::optional<ReceivedDatagram>{};
      continue;
    }
    // A datagram larger than `buffer` is discarded and counted in `truncated_`. The loop then
    // keeps waiting within the same deadline.
    if (msg.msg_flags & MSG_TRUNC) {
      ++truncated_;
      continue;
    }
    ReceivedDatagram d;
    d.size = std::size_t(n);
    d.from = from_sockaddr(from);
    d.local = *bound;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::memcpy(d.local.ip.bytes.data(), &info.ipi_addr, 4);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::memcpy(d.local.ip.bytes.data(), &info.ipi6_addr, 16);
      }
    }
    return std::optional<ReceivedDatagram>{d};
  }
}

}  // namespace korvanel::webrtc
