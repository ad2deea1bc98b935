#include "capture/image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "capture/stb_resize.h"

namespace korvanel::capture {

std::vector<std::uint8_t> bgra_to_rgb(const std::vector<std::uint8_t>& bgra) {
  const std::size_t pixels = bgra.size() / 4;
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4];
  }
  return rgb;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(std::uint32_t width, std::uint32_t height,
                                                  std::optional<std::int32_t> max_width) {
  if (!max_width || width == 0) return {width, height};
  const std::int64_t limit = std::max<std::int32_t>(*max_width, 1);
  if (limit >= width) return {width, height};
  const double scaled = std::round(static_cast<double>(height) * static_cast<double>(limit) / width);
  const double held = std::clamp(scaled, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return {static_cast<std::uint32_t>(limit), static_cast<std::uint32_t>(held)};
}

namespace {

// One thread's encoder and its output buffer, kept between images: making
// them for every capture cost the encoder's set-up and an output buffer
// grown by doubling (each step a new allocation and a copy of what was
// written so far).
class ThreadEncoder {
 public:
  ThreadEncoder() : handle_(tjInitCompress(), &tjDestroy) {}
  ~ThreadEncoder() {
    if (buffer_) tjFree(buffer_);
  }
  ThreadEncoder(const ThreadEncoder&) = delete;
  ThreadEncoder& operator=(const ThreadEncoder&) = delete;

  // `pitch` 0: rows without padding.
  Result<Jpeg> compress(const std::uint8_t* pixels, std::uint32_t width, std::size_t pitch, std::uint32_t height,
                        int format, int quality) {
    if (!handle_) return fail(std::string("Failed to start the JPEG encoder: ") + tjGetErrorStr2(nullptr));
    // The largest a JPEG of this size can be, so the encoder never has to
    // grow the buffer; only the pages it writes are ever touched.
    const unsigned long bound = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return fail("Image is too large for JPEG encoding");
    if (bound > capacity_) {
      if (buffer_) tjFree(buffer_);
      capacity_ = 0;
      buffer_ = tjAlloc(static_cast<int>(std::min<unsigned long>(bound, std::numeric_limits<int>::max())));
      if (!buffer_) return fail("JPEG encoding failed: out of memory");
      capacity_ = bound;
    }
    unsigned long size = capacity_;
    const int status = tjCompress2(handle_.get(), pixels, static_cast<int>(width), static_cast<int>(pitch),
                                   static_cast<int>(height), format, &buffer_, &size, TJSAMP_420,
                                   std::clamp(quality, 1, 100), TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    if (status != 0) return fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle_.get()));
    return Jpeg{std::string(reinterpret_cast<const char*>(buffer_), size), width, height};
  }

 private:
  std::unique_ptr<void, decltype(&tjDestroy)> handle_;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

Result<Jpeg> compress(const std::uint8_t* pixels, std::uint32_t width, std::size_t pitch, std::uint32_t height,
                      int format, int quality) {
  thread_local ThreadEncoder encoder;
  return encoder.compress(pixels, width, pitch, height, format, quality);
}

constexpr std::uint32_t kMaxSide = std::numeric_limits<int>::max() / 4;

}  // namespace

Result<Jpeg> encode_jpeg_bgra(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                              std::optional<std::int32_t> max_width, int quality) {
  const auto [out_width, out_height] = jpeg_size(width, height, max_width);
  const bool direct = out_width == width && out_height == height && width > 0 && height > 0 && width <= kMaxSide &&
                      height <= kMaxSide && bgra.size() == static_cast<std::size_t>(width) * height * 4;
  // At its own size the encoder reads the captured pixels as they are;
  // only a downscale needs them as RGB first.
  if (direct) return compress(bgra.data(), width, 0, height, TJPF_BGRX, quality);
  return encode_jpeg_frame(bgra_to_rgb(bgra), width, height, max_width, quality);
}

Result<Jpeg> encode_jpeg_frame(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height,
                               std::optional<std::int32_t> max_width, int quality) {
  if (width == 0 || height == 0) return fail("Cannot encode an empty image as JPEG");
  if (rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    return fail("Invalid RGB image size for JPEG encoding");
  }
  if (width > kMaxSide || height > kMaxSide) return fail("Image is too large for JPEG encoding");

  const auto [out_width, out_height] = jpeg_size(width, height, max_width);
  const std::vector<std::uint8_t>* source = &rgb;
  std::vector<std::uint8_t> scaled;
  if (out_width != width || out_height != height) {
    scaled.resize(static_cast<std::size_t>(out_width) * out_height * 3);
    if (!korvanel_resize_rgb_triangle(rgb.data(), static_cast<int>(width), static_cast<int>(height), scaled.data(),
                                      static_cast<int>(out_width), static_cast<int>(out_height))) {
      return fail("Failed to scale the image for JPEG encoding");
    }
    source = &scaled;
  }

  return compress(source->data(), out_width, 0, out_height, TJPF_RGB, quality);
}

Result<Jpeg> encode_jpeg_bgrx_rows(const std::uint8_t* rows, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, int quality) {
  if (width == 0 || height == 0) return fail("Cannot encode an empty image as JPEG");
  if (width > kMaxSide || height > kMaxSide || stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("Image is too large for JPEG encoding");
  }
  if (stride < static_cast<std::size_t>(width) * 4) return fail("Invalid image rows for JPEG encoding");
  return compress(rows, width, stride, height, TJPF_BGRX, quality);
}

void black_out_rows(std::uint8_t* rows, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    const os::ScreenRect& area) {
  // In 64 bits, so areas near the edge of the coordinate range cannot wrap.
  const std::int64_t x0 = std::max<std::int64_t>(area.left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(area.top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(area.right, width);
  const std::int64_t y1 = std::min<std::int64_t>(area.bottom, height);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* line = rows + static_cast<std::size_t>(y) * stride;
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* p = line + static_cast<std::size_t>(x) * 4;
      p[0] = 0;
      p[1] = 0;
      p[2] = 0;
      p[3] = 255;
    }
  }
}

void black_out(CaptureFrame& frame, std::int32_t left, std::int32_t top, const os::ScreenRect& area) {
  if (frame.width == 0 || frame.height == 0) return;
  if (frame.pixels.size() < static_cast<std::size_t>(frame.width) * frame.height * 4) return;
  // The area in the frame's own pixels, in 64 bits and then held within it.
  const auto shift = [](std::int64_t value, std::int64_t by) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value - by, INT32_MIN, INT32_MAX));
  };
  black_out_rows(frame.pixels.data(), static_cast<std::size_t>(frame.width) * 4, frame.width, frame.height,
                 os::ScreenRect{shift(area.left, left), shift(area.top, top), shift(area.right, left),
                                shift(area.bottom, top)});
}

}  // namespace korvanel::capture
