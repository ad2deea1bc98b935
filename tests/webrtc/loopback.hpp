#pragma once
// The loopback address the socket tests bind to, any port.
#include <cstdint>

#include "webrtc/udp_socket.hpp"

namespace korvanel::webrtc::testing {

inline Endpoint loopback(std::uint8_t last = 1) { return {IpAddress::v4(127, 0, 0, last), 0}; }

}  // namespace korvanel::webrtc::testing
