#pragma once
// Network byte order for the packet formats of the stack (STUN, RTP, RTCP,
// DCEP): callers check the length before they read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanel::webrtc::wire {

inline std::uint16_t read_u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint8_t(s[at]) << 8) | std::uint8_t(s[at + 1]));
}
inline std::uint32_t read_u32(std::string_view s, std::size_t at) {
  return (std::uint32_t(read_u16(s, at)) << 16) | read_u16(s, at + 2);
}
inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, std::uint16_t(v >> 16));
  put_u16(out, std::uint16_t(v & 0xffff));
}

}  // namespace korvanel::webrtc::wire
