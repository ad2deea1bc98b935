// The X11 copy of a screen area: the fallback that always works. Each
// thread keeps one connection, one shared-memory segment and one image for
// the rectangle it copied last, so a video worker copying the same monitor
// frame after frame builds nothing again; without MIT-SHM (another host,
// another IPC namespace) the pixels come through XGetImage. The pointer is
// drawn in from XFixes, at its hotspot, as a user sees it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture/frame_source.hpp"
#include "capture/internal.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace korvanel::capture {
namespace {

// The most the server copies into the shared image in one request: under a
// tenth of a millisecond of its time, so a thread queued behind it waits no
// longer than that.
constexpr std::size_t kCopyBandBytes = std::size_t{256} << 10;

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// Where one colour channel sits in a pixel value, and how wide it is.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    while (((mask >> (shift + bits)) & 1UL) != 0) ++bits;
  }
  std::uint8_t read(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long value = (pixel >> shift) & ((1UL << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    return static_cast<std::uint8_t>(value * 255 / ((1UL << bits) - 1));
  }
};

// Blue, green, red and one unused byte per pixel, as frames hold them.
bool is_native(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// Fills `out`, which holds width x height x 4 bytes.
void pixels_of(XImage* image, std::vector<std::uint8_t>& out) {
  const auto width = static_cast<std::size_t>(image->width);
  const auto height = static_cast<std::size_t>(image->height);
  if (is_native(image)) {
    // Blue, green, red and one unused byte per pixel already: copy the rows
    // and make the pixels opaque in one pass (whole pixels, which the
    // compiler turns into vector code).
    for (std::size_t y = 0; y < height; ++y) {
      const char* in = image->data + y * static_cast<std::size_t>(image->bytes_per_line);
      std::uint8_t* line = out.data() + y * width * 4;
      for (std::size_t x = 0; x < width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, in + x * 4, 4);
        pixel |= 0xff000000u;
        std::memcpy(line + x * 4, &pixel, 4);
      }
    }
    return;
  }
  const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
  std::uint8_t* p = out.data();
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, p += 4) {
      const unsigned long pixel = XGetPixel(image, x, y);
      p[0] = blue.read(pixel);
      p[1] = green.read(pixel);
      p[2] = red.read(pixel);
      p[3] = 255;
    }
  }
}

// The image's pixels at the map's size, opaque, into `out` (which holds
// that many): read in place and scaled in one pass when the image is
// already blue, green, red, unused, so no full-size copy is made on the way.
void scaled_pixels_of(XImage* image, const ScaleMap& map, std::vector<std::uint8_t>& out) {
  const auto width = static_cast<std::uint32_t>(map.columns.size());
  const auto height = static_cast<std::uint32_t>(map.rows.size());
  if (width == map.width && height == map.height) return pixels_of(image, out);
  if (is_native(image)) {
    scale_into(reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line), map,
               out.data(), 0xff000000u);
  } else {
    std::vector<std::uint8_t> full(static_cast<std::size_t>(map.width) * map.height * 4);
    pixels_of(image, full);
    scale_into(full.data(), static_cast<std::size_t>(map.width) * 4, map, out.data(), 0);
  }
}

// The pointer's image (premultiplied ARGB) blended over the copy, which
// may be scaled: every pixel takes the pointer's pixel over the screen
// pixel it shows, as if the pointer had been drawn before scaling.
// `rows` lie `stride` bytes apart.
void draw_cursor(Display* d, const ScreenRect& area, const ScaleMap& map, std::uint8_t* rows, std::size_t stride) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (cursor == nullptr) return;
  const std::int64_t origin_x = static_cast<std::int64_t>(cursor->x) - cursor->xhot - area.left;
  const std::int64_t origin_y = static_cast<std::int64_t>(cursor->y) - cursor->yhot - area.top;
  const auto [x0, x1] = ScaleMap::showing(map.columns, origin_x, origin_x + cursor->width);
  const auto [y0, y1] = ScaleMap::showing(map.rows, origin_y, origin_y + cursor->height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const auto cy = static_cast<std::size_t>(map.rows[y] - origin_y);
    for (std::uint32_t x = x0; x < x1; ++x) {
      const auto cx = static_cast<std::size_t>(map.columns[x] - origin_x);
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const unsigned alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = rows + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const unsigned keep = 255 - alpha;
      p[0] = static_cast<std::uint8_t>(std::min(255u, (argb & 0xff) + p[0] * keep / 255));
      p[1] = static_cast<std::uint8_t>(std::min(255u, ((argb >> 8) & 0xff) + p[1] * keep / 255));
      p[2] = static_cast<std::uint8_t>(std::min(255u, ((argb >> 16) & 0xff) + p[2] * keep / 255));
      p[3] = 255;
    }
  }
  XFree(cursor);
}

// One thread's copying state. Dropping it detaches and frees the segment
// before the connection closes.
class ThreadCopier {
 public:
  ~ThreadCopier() { reset(); }

  Result<x11::Connection*> connection() {
    if (auto ready = connect(); !ready) return fail(ready.error());
    return x_.get();
  }

  // The area scaled along `map`.
  Result<std::vector<std::uint8_t>> copy(const ScreenRect& area, const ScaleMap& map) {
    ++calls_;
    if (auto ready = connect(); !ready) return fail(ready.error());
    share_image_of(area);
    std::vector<std::uint8_t> pixels = take_buffer(map.columns.size() * map.rows.size() * 4);
    bool copied = false;
    if (shm_image_ && copy_into_shared_image(area)) {
      scaled_pixels_of(shm_image_.get(), map, pixels);
      copied = true;
    }
    if (!copied) {
      ImagePtr image(XGetImage(x_->get(), x_->root(), area.left, area.top,
                               static_cast<unsigned>(area.right - area.left),
                               static_cast<unsigned>(area.bottom - area.top), AllPlanes, ZPixmap));
      const auto error = x_->sync_error();
      if (x_->lost()) {
        reset();
        return fail("The X server went away while copying the screen");
      }
      if (!image || error) return fail("The X server refused to copy the screen area");
      scaled_pixels_of(image.get(), map, pixels);
    }
    if (xfixes_) draw_cursor(x_->get(), area, map, pixels.data(), map.columns.size() * 4);
    return pixels;
  }

  // The area at its own size encoded in place (gdi_jpeg_of_rect).
  std::optional<Result<Jpeg>> jpeg(const ScreenRect& area, int quality) {
    ++calls_;
    if (auto ready = connect(); !ready) return Result<Jpeg>(fail(ready.error()));
    share_image_of(area);
    if (!shm_image_ || !is_native(shm_image_.get())) return std::nullopt;
    if (!copy_into_shared_image(area)) return std::nullopt;
    const auto width = static_cast<std::uint32_t>(area.right - area.left);
    const auto height = static_cast<std::uint32_t>(area.bottom - area.top);
    auto* rows = reinterpret_cast<std::uint8_t*>(shm_image_->data);
    const auto stride = static_cast<std::size_t>(shm_image_->bytes_per_line);
    const ScaleMap map(width, height, width, height);
    if (xfixes_) draw_cursor(x_->get(), area, map, rows, stride);
    // On this connection as it is: asking for the thread's connection could
    // find the server gone and free the image under the rows.
    mask_own_windows(*x_.get(), area.left, area.top, map, rows, stride);
    return encode_jpeg_bgrx_rows(rows, stride, width, height, quality);
  }

  // Takes back the pixels of a frame this thread has finished with, for
  // the next copy of the same size.
  void recycle(std::vector<std::uint8_t>&& pixels) { spare_ = std::move(pixels); }

 private:
  // The connection for DISPLAY as it is now; a server that went away or a
  // DISPLAY that changed gives a fresh one.
  Result<void> connect() {
    if (x_.stale()) reset();
    auto opened = x_.open();
    if (!opened) return fail(opened.error());
    if (*opened) {
      shm_available_ = XShmQueryExtension(x_.get()->get()) != 0;
      int event_base = 0, error_base = 0;
      xfixes_ = XFixesQueryExtension(x_.get()->get(), &event_base, &error_base) != 0;
    }
    return {};
  }

  // The shared-memory image sized for `area`, made again when the area
  // changed (none when the server has no shared memory).
  void share_image_of(const ScreenRect& area) {
    if (shm_image_ && area == area_) return;
    release_image();
    if (shm_available_) make_shared_image(area);
    area_ = area;
  }

  // The server's copy of `area` into the shared image; false when it refused.
  // Asked for in bands, each waited for before the next: the server copies
  // a whole request without a pause, and a thread of the interactive paths
  // woken on its processor meanwhile waits for the copy to end (a screen is
  // milliseconds of copying; the scheduler lets it run on to its next tick).
  // Between bands the server sleeps and such a thread runs at once. The
  // server is held for the bands, so no other client draws between them and
  // the copy is of one moment, as a single request's is.
  bool copy_into_shared_image(const ScreenRect& area) {
    Display* d = x_->get();
    XImage band = *shm_image_;
    const int rows_per_band =
        std::max(1, static_cast<int>(kCopyBandBytes / static_cast<std::size_t>(std::max(band.bytes_per_line, 1))));
    bool copied = true;
    XGrabServer(d);
    for (int top = 0; copied && top < shm_image_->height; top += rows_per_band) {
      // The band's rows of the segment: the request names its offset there.
      band.height = std::min(rows_per_band, shm_image_->height - top);
      band.data = shm_image_->data + static_cast<std::size_t>(top) * static_cast<std::size_t>(band.bytes_per_line);
      copied = XShmGetImage(d, x_->root(), &band, area.left, area.top + top, AllPlanes) != 0;
    }
    XUngrabServer(d);
    return !x_->sync_error() && copied;
  }

  void make_shared_image(const ScreenRect& area) {
    Display* d = x_->get();
    const int screen = DefaultScreen(d);
    ImagePtr image(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                   ZPixmap, nullptr, &info_, static_cast<unsigned>(area.right - area.left),
                                   static_cast<unsigned>(area.bottom - area.top)));
    if (!image) return;
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* memory = shmat(info_.shmid, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      return;
    }
    info_.shmaddr = static_cast<char*>(memory);
    info_.readOnly = False;
    image->data = info_.shmaddr;
    const bool attached = XShmAttach(d, &info_) && !x_->sync_error();
    // Marked for removal once both sides hold it: the segment goes away with
    // the last detach, even if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      // The server cannot reach our memory: the protocol it is, for good.
      shm_available_ = false;
      image->data = nullptr;
      shmdt(memory);
      return;
    }
    shm_image_ = std::move(image);
  }

  // A buffer of `bytes` bytes whose contents are about to be overwritten:
  // the one given back after the last copy when it has that size. A
  // screen-sized buffer made anew for every capture costs an allocation,
  // the zeroing of every byte and, once the allocator hands the memory
  // back, page faults on the next one.
  std::vector<std::uint8_t> take_buffer(std::size_t bytes) {
    std::vector<std::uint8_t> out = std::move(spare_);
    spare_ = {};
    if (out.size() != bytes) {
      out = {};
      out.resize(bytes);
    }
    return out;
  }

  void release_image() {
    if (!shm_image_) return;
    if (x_ && !x_->lost()) {
      XShmDetach(x_->get(), &info_);
      x_->sync_error();
    }
    shm_image_->data = nullptr;  // not Xlib's to free
    shm_image_.reset();
    shmdt(info_.shmaddr);
    info_ = {};
  }

  void reset() {
    release_image();
    x_.close();
    area_ = {};
  }

  detail::KeptConnection x_;
  bool shm_available_ = false;
  bool xfixes_ = false;
  XShmSegmentInfo info_{};
  ImagePtr shm_image_;
  ScreenRect area_;
  std::uint64_t calls_ = 0;
  std::vector<std::uint8_t> spare_;
};

thread_local ThreadCopier copier;

}  // namespace

namespace detail {
Result<x11::Connection*> thread_connection() { return copier.connection(); }
void recycle_pixels(std::vector<std::uint8_t>&& pixels) { copier.recycle(std::move(pixels)); }
}  // namespace detail

Result<std::vector<std::uint8_t>> gdi_capture_rect(std::int32_t x, std::int32_t y, std::int32_t width,
                                                   std::int32_t height) {
  if (width <= 0 || height <= 0) return fail("The capture area is empty");
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  return gdi_capture_rect_scaled(x, y, width, height, w, h);
}

Result<std::vector<std::uint8_t>> gdi_capture_rect_scaled(std::int32_t x, std::int32_t y, std::int32_t width,
                                                          std::int32_t height, std::uint32_t new_width,
                                                          std::uint32_t new_height) {
  if (width <= 0 || height <= 0 || new_width == 0 || new_height == 0) return fail("The capture area is empty");
  const std::int64_t right = static_cast<std::int64_t>(x) + width;
  const std::int64_t bottom = static_cast<std::int64_t>(y) + height;
  if (right > INT32_MAX || bottom > INT32_MAX) return fail("X11 frame dimensions overflow");
  const ScaleMap map(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), new_width, new_height);
  return copier.copy(ScreenRect{x, y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)}, map);
}

std::optional<Result<Jpeg>> gdi_jpeg_of_rect(const ScreenRect& area, int quality) {
  if (area.right <= area.left || area.bottom <= area.top) return Result<Jpeg>(fail("The capture area is empty"));
  return copier.jpeg(area, quality);
}

Result<CaptureFrame> gdi_monitor_frame(const MonitorRecord& monitor) {
  const std::int64_t width = static_cast<std::int64_t>(monitor.bounds.right) - monitor.bounds.left;
  const std::int64_t height = static_cast<std::int64_t>(monitor.bounds.bottom) - monitor.bounds.top;
  if (width <= 0 || height <= 0) return fail("Monitor bounds are invalid");
  auto pixels = gdi_capture_rect(monitor.bounds.left, monitor.bounds.top, static_cast<std::int32_t>(width),
                                 static_cast<std::int32_t>(height));
  if (!pixels) return fail(pixels.error());
  return CaptureFrame{std::move(*pixels),
                      kMonitorRegionLabel,
                      static_cast<std::uint32_t>(width),
                      static_cast<std::uint32_t>(height),
                      monitor.bounds.left,
                      monitor.bounds.top,
                      static_cast<std::int32_t>(width),
                      static_cast<std::int32_t>(height)};
}

}  // namespace korvanel::capture
