#pragma once
// TCP listeners for our loopback servers (the automation bridge, the remote
// host): address reuse on, not inherited by child processes (terminals and
// agent CLIs must not keep our ports open), backlog 128. The listener is a
// plain socket so this header stays free of the network library; a server
// adopts it into its acceptor.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::net {

inline constexpr int kListenBacklog = 128;

class LocalListener {
 public:
  LocalListener() = default;
  explicit LocalListener(int fd) : fd_(fd) {}
  ~LocalListener();
  LocalListener(LocalListener&& other) noexcept : fd_(other.release()) {}
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  int fd() const { return fd_; }
  // Hands the socket over (to an acceptor that will close it).
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Binds and listens on `address` (a numeric IPv4 or IPv6 address) and
// `port` (0: the system picks a free one).
Result<LocalListener> bind_local_listener(std::string_view address, std::uint16_t port);

// The port a listener is bound to.
Result<std::uint16_t> local_port(const LocalListener& listener);

}  // namespace korvanel::net
