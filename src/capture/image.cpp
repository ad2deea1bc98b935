#include "capture/image.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>

// After <cstdio>: the library's header needs FILE.
#include <jpeglib.h>

#include "base/background.hpp"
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

// Rows the encoder takes before it lets another thread have the processor:
// about a twentieth of a millisecond of a 1920-pixel-wide screen.
constexpr JDIMENSION kRowsPerYield = 16;
// The output buffer's first size; it doubles while an image needs more and
// stays that large for the next one.
constexpr std::size_t kFirstOutputBytes = std::size_t{256} << 10;

// The encoder's output straight into a buffer that outlives the image.
struct Destination {
  jpeg_destination_mgr manager{};
  std::vector<unsigned char>* buffer = nullptr;

  static void start(j_compress_ptr c) {
    auto& self = *reinterpret_cast<Destination*>(c->dest);
    if (self.buffer->empty()) self.buffer->resize(kFirstOutputBytes);
    self.manager.next_output_byte = self.buffer->data();
    self.manager.free_in_buffer = self.buffer->size();
  }
  static boolean grow(j_compress_ptr c) {
    auto& self = *reinterpret_cast<Destination*>(c->dest);
    // Called with the whole buffer full.
    const std::size_t used = self.buffer->size();
    self.buffer->resize(used * 2);
    self.manager.next_output_byte = self.buffer->data() + used;
    self.manager.free_in_buffer = self.buffer->size() - used;
    return TRUE;
  }
  static void finish(j_compress_ptr) {}
};

// The library's errors end the image: its message is kept and the stack is
// unwound to the setjmp in encode_rows (which holds nothing to destroy).
struct Errors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};

  static void exit(j_common_ptr c) {
    auto& self = *reinterpret_cast<Errors*>(c->err);
    (*c->err->format_message)(c, self.message);
    std::longjmp(self.jump, 1);
  }
};

// What one image is made of: rows `pitch` bytes apart, of pixels whose
// bytes `format` names (JCS_EXT_BGRX, JCS_RGB).
struct Rows {
  const std::uint8_t* pixels = nullptr;
  std::size_t pitch = 0;
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  J_COLOR_SPACE format = JCS_RGB;

  int components() const { return format == JCS_EXT_BGRX ? 4 : 3; }
};

// The image into `c`'s destination; false (with the library's message in
// `errors`) when it gave up. Encoding a screen is milliseconds of work: the
// encoder lets waiting threads run every few rows.
bool encode_rows(jpeg_compress_struct& c, Errors& errors, const Rows& image, int quality) {
  if (setjmp(errors.jump) != 0) {
    jpeg_abort_compress(&c);
    return false;
  }
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = image.components();
  c.in_color_space = image.format;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.dct_method = JDCT_IFAST;
  // Chroma at half the size both ways (4:2:0).
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  JSAMPROW rows[kRowsPerYield];
  while (c.next_scanline < image.height) {
    const JDIMENSION count = std::min(kRowsPerYield, image.height - c.next_scanline);
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(image.pixels + static_cast<std::size_t>(c.next_scanline + i) * image.pitch);
    }
    jpeg_write_scanlines(&c, rows, count);
    let_waiting_threads_run();
  }
  jpeg_finish_compress(&c);
  return true;
}

// One thread's encoder and its output buffer, kept between images: making
// them for every capture cost the encoder's set-up and an output buffer
// grown by doubling (each step a new allocation and a copy of what was
// written so far).
class ThreadEncoder {
 public:
  ThreadEncoder() {
    compressor_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = &Errors::exit;
    jpeg_create_compress(&compressor_);
    destination_.manager.init_destination = &Destination::start;
    destination_.manager.empty_output_buffer = &Destination::grow;
    destination_.manager.term_destination = &Destination::finish;
    destination_.buffer = &buffer_;
    compressor_.dest = &destination_.manager;
  }
  ~ThreadEncoder() { jpeg_destroy_compress(&compressor_); }
  ThreadEncoder(const ThreadEncoder&) = delete;
  ThreadEncoder& operator=(const ThreadEncoder&) = delete;

  // `pitch` 0: rows without padding. `format` names the pixels' bytes
  // (JCS_EXT_BGRX, JCS_RGB).
  Result<Jpeg> compress(const std::uint8_t* pixels, std::uint32_t width, std::size_t pitch, std::uint32_t height,
                        J_COLOR_SPACE format, int quality) {
    Rows image{pixels, pitch, width, height, format};
    if (image.pitch == 0) image.pitch = static_cast<std::size_t>(width) * image.components();
    if (!encode_rows(compressor_, errors_, image, std::clamp(quality, 1, 100))) {
      return fail(std::string("JPEG encoding failed: ") + errors_.message);
    }
    const std::size_t size = buffer_.size() - destination_.manager.free_in_buffer;
    return Jpeg{std::string(reinterpret_cast<const char*>(buffer_.data()), size), width, height};
  }

 private:
  jpeg_compress_struct compressor_{};
  Errors errors_;
  Destination destination_;
  std::vector<unsigned char> buffer_;
};

Result<Jpeg> compress(const std::uint8_t* pixels, std::uint32_t width, std::size_t pitch, std::uint32_t height,
                      J_COLOR_SPACE format, int quality) {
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
  if (direct) return compress(bgra.data(), width, 0, height, JCS_EXT_BGRX, quality);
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

  return compress(source->data(), out_width, 0, out_height, JCS_RGB, quality);
}

Result<Jpeg> encode_jpeg_bgrx_rows(const std::uint8_t* rows, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, int quality) {
  if (width == 0 || height == 0) return fail("Cannot encode an empty image as JPEG");
  if (width > kMaxSide || height > kMaxSide || stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("Image is too large for JPEG encoding");
  }
  if (stride < static_cast<std::size_t>(width) * 4) return fail("Invalid image rows for JPEG encoding");
  return compress(rows, width, stride, height, JCS_EXT_BGRX, quality);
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
