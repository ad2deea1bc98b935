#pragma once
// BGRA to I420, the one colour conversion of the encoders (software and
// the NV12 hardware input), done by libyuv.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace korvanel::media {

struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;  // width x height
  std::vector<std::uint8_t> u;  // (width / 2) x (height / 2)
  std::vector<std::uint8_t> v;
};

// Width and height must be even and the buffer exactly width x height x 4
// bytes; the error texts name which rule failed.
Result<I420Frame> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

}  // namespace korvanel::media
