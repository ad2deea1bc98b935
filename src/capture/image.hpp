#pragma once
// Raw captured frames and their JPEG encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "capture/frame.hpp"
#include "os/monitors.hpp"

namespace korvanel::capture {


// Red, green, blue for every complete pixel; the alpha byte is dropped.
std::vector<std::uint8_t> bgra_to_rgb(const std::vector<std::uint8_t>& bgra);

// The size a JPEG of `width` x `height` gets under the width limit: the
// limit is at least 1; when it is below the width, the height follows the
// same ratio (rounded half away from zero, at least 1).
std::pair<std::uint32_t, std::uint32_t> jpeg_size(std::uint32_t width, std::uint32_t height,
                                                  std::optional<std::int32_t> max_width);

struct Jpeg {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Encodes an RGB image at `quality`, first scaled down with a triangle
// filter when the limit asks for it.
Result<Jpeg> encode_jpeg_frame(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height,
                               std::optional<std::int32_t> max_width, int quality);

// The same from BGRA pixels (alpha ignored).
Result<Jpeg> encode_jpeg_bgra(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                              std::optional<std::int32_t> max_width, int quality);

// Encodes `height` rows of `width` pixels in the order blue, green, red and
// one byte that is ignored, `stride` bytes apart, as they are (no scaling).
Result<Jpeg> encode_jpeg_bgrx_rows(const std::uint8_t* rows, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, int quality);

// Paints the part of an image of `width` x `height` blue, green, red, alpha
// pixels whose rows lie `stride` bytes apart that `area` (in the image's own
// pixels) covers opaque black.
void black_out_rows(std::uint8_t* rows, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    const os::ScreenRect& area);

// Paints the part of the frame (whose top-left pixel sits at `left`, `top`
// on the screen) that `area` covers opaque black.
void black_out(CaptureFrame& frame, std::int32_t left, std::int32_t top, const os::ScreenRect& area);

}  // namespace korvanel::capture
