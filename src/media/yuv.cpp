/*
 * Converts a packed BGRA frame into a newly allocated I420 frame. It checks the dimensions and the
 * buffer length first, then lets libyuv do the conversion.
 */
#include "media/yuv.hpp"

#include <fmt/format.h>
#include <libyuv/convert.h>

#include <limits>

namespace korvanel::media {

Result<I420Frame> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  // Odd sizes are rejected because each chroma plane is exactly half the size in each direction.
  if (width % 2 != 0 || height % 2 != 0) {
    return fail(fmt::format("BGRA frame has odd dimensions ({}x{}), cannot convert to YUV", width, height));
  }
  // Computed in 64 bits, so width × height cannot wrap before the overflow checks.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  // libyuv takes int strides and sizes: anything beyond them overflows.
  if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      pixels > std::numeric_limits<std::size_t>::max() / 4) {
    return fail("BGRA frame dimensions overflow");
  }
  // Example: 1280x720 needs 3,686,400 bytes, and any other length is refused.
  const std::size_t expected = static_cast<std::size_t>(pixels) * 4;
  if (bgra.size() != expected) {
    return fail(fmt::format("BGRA buffer length mismatch: expected {}, got {}", expected, bgra.size()));
  }
  I420Frame frame;
  frame.width = width;
  frame.height = height;
  frame.y.resize(static_cast<std::size_t>(pixels));
  // Each chroma plane holds a quarter of the pixels: 1280x720 gives 230,400 bytes per plane.
  frame.u.resize(static_cast<std::size_t>(pixels / 4));
  frame.v.resize(static_cast<std::size_t>(pixels / 4));
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // libyuv's "ARGB" is the little-endian word, which is B, G, R, A in memory.
  if (libyuv::ARGBToI420(bgra.data(), w * 4, frame.y.data(), w, frame.u.data(), w / 2, frame.v.data(), w / 2, w,
                         h) != 0) {
    return fail(fmt::format("libyuv ARGBToI420 rejected the {}x{} frame", width, height));
  }
  return frame;
}

}  // namespace korvanel::media
