#pragma once
// The UDP socket a session runs on. This room is the backend of its sockets
// and includes the system headers for them (in udp_socket.cpp only).
//
// Each datagram reports the local address it reached (IP_PKTINFO), so a
// socket bound to the unspecified address still knows which of its
// addresses the peer used; a datagram longer than the buffer is dropped,
// never handed on cut short.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "webrtc/address.hpp"

namespace korvanel::webrtc {

// What each socket asks the kernel to buffer either way.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

struct ReceivedDatagram {
  std::size_t size = 0;
  Endpoint from;
  Endpoint local;
};

// The local address the system would send from toward `target`: a fresh
// socket bound to the unspecified address and connected (no packet goes).
Result<Endpoint> route_source_address(const Endpoint& target);

class UdpSocket {
 public:
  static Result<UdpSocket> bind(const Endpoint& address);
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Result<Endpoint> local_endpoint() const;
  Status send_to(std::string_view data, const Endpoint& destination);
  // Waits up to `timeout` for one datagram. Nothing when the time ran out.
  // Truncated datagrams are counted and skipped, and the wait goes on.
  Result<std::optional<ReceivedDatagram>> receive(std::span<char> buffer, std::chrono::milliseconds timeout);
  std::uint64_t truncated_dropped() const { return truncated_; }

 private:
  explicit UdpSocket(int fd, bool v6) : fd_(fd), v6_(v6) {}
  int fd_ = -1;
  bool v6_ = false;
  std::uint64_t truncated_ = 0;
};

}  // namespace korvanel::webrtc
