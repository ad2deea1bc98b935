#pragma once
// Transport addresses as plain values, so the sans-IO parts of the stack
// (STUN, ICE, TURN) never see a socket structure.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::webrtc {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static Result<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::string to_string() const;
  bool is_unspecified() const;
  bool is_loopback() const;
  auto operator<=>(const IpAddress&) const = default;
};

struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  auto operator<=>(const Endpoint&) const = default;
};

}  // namespace korvanel::webrtc
