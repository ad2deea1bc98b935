/*
 * Parses, formats and classifies IPv4 and IPv6 addresses held as 16 bytes plus a family flag,
 * using the system inet_pton and inet_ntop. Endpoint adds a port and brackets IPv6 hosts when
 * printed.
 */
#include "webrtc/address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace korvanel::webrtc {

Result<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  // IPv4 syntax is tried first; the v6 flag is only set once it fails.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return fail("invalid IP address syntax");
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // INET6_ADDRSTRLEN is large enough for either family's text form.
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_unspecified() const {
  // Only the bytes of the address's own family are inspected.
  std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool IpAddress::is_loopback() const {
  // Any 127.x.x.x counts for IPv4, but for IPv6 only ::1 does.
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string Endpoint::to_string() const {
  if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace korvanel::webrtc
