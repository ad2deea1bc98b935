// Copies of the desktop, a monitor or a window from the root window, and the
// JPEG capture results made of them.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.hpp"
#include "capture/internal.hpp"
#include "model/command_args.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace korvanel::capture {
namespace {

// Capture labels: which path produced the picture.
constexpr const char* kDesktopLabel = "desktop_jpeg_native";
constexpr const char* kPreviewLabel = "desktop_jpeg_native_preview";
constexpr const char* kMonitorLabel = "monitor_x11_region";
constexpr const char* kWindowLabel = "window_x11_region";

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

Frame frame_of(XImage* image, std::string label) {
  Frame frame;
  frame.width = static_cast<std::uint32_t>(image->width);
  frame.height = static_cast<std::uint32_t>(image->height);
  frame.label = std::move(label);
  frame.bgra.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
  const bool native = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                      image->green_mask == 0xff00 && image->blue_mask == 0xff;
  if (native) {
    // Blue, green, red and one unused byte per pixel already: copy the rows
    // and make the pixels opaque.
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::uint8_t* out = frame.bgra.data() + y * row;
      std::memcpy(out, image->data + static_cast<std::size_t>(y) * image->bytes_per_line, row);
      for (std::size_t i = 3; i < row; i += 4) out[i] = 255;
    }
    return frame;
  }
  const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
  std::uint8_t* out = frame.bgra.data();
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(image, x, y);
      out[0] = blue.read(pixel);
      out[1] = green.read(pixel);
      out[2] = red.read(pixel);
      out[3] = 255;
    }
  }
  return frame;
}

// Through a shared memory segment: one copy less than the protocol. None
// when the server cannot share memory with us (another host, another IPC
// namespace); the caller then asks through the protocol.
std::optional<Frame> grab_shared(x11::Connection& x, const ScreenRect& area, const std::string& label) {
  Display* d = x.get();
  if (!XShmQueryExtension(d)) return std::nullopt;
  const int screen = DefaultScreen(d);
  XShmSegmentInfo info{};
  ImagePtr image(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                 ZPixmap, nullptr, &info, static_cast<unsigned>(area.right - area.left),
                                 static_cast<unsigned>(area.bottom - area.top)));
  if (!image) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
  info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (info.shmid < 0) return std::nullopt;
  void* memory = shmat(info.shmid, nullptr, 0);
  std::optional<Frame> frame;
  if (memory != reinterpret_cast<void*>(-1)) {
    info.shmaddr = static_cast<char*>(memory);
    info.readOnly = False;
    image->data = info.shmaddr;
    if (XShmAttach(d, &info) && !x.sync_error()) {
      // Marked for removal once both sides hold it: the segment goes away
      // with the last detach, even if this process dies mid-way.
      shmctl(info.shmid, IPC_RMID, nullptr);
      const bool got = XShmGetImage(d, x.root(), image.get(), area.left, area.top, AllPlanes) != 0;
      if (got && !x.sync_error()) frame = frame_of(image.get(), label);
      XShmDetach(d, &info);
      x.sync_error();
    }
    image->data = nullptr;  // not Xlib's to free
    shmdt(memory);
  }
  shmctl(info.shmid, IPC_RMID, nullptr);
  return frame;
}

json::Json capture_result(const Jpeg& jpeg, const Frame& frame, std::int32_t left, std::int32_t top,
                          const char* mode) {
  return json::Json{{"mimeType", "image/jpeg"},
                    {"width", frame.width},
                    {"height", frame.height},
                    {"encodedWidth", jpeg.width},
                    {"encodedHeight", jpeg.height},
                    {"left", left},
                    {"top", top},
                    {"mode", mode},
                    {"captureMethod", frame.label},
                    {"inputDesktop", nullptr},
                    {"sessionLocked", nullptr},
                    {"base64", base64_encode(jpeg.bytes)}};
}

Result<Jpeg> encode(const Frame& frame, std::optional<std::int32_t> max_width, int quality) {
  return encode_jpeg_frame(bgra_to_rgb(frame.bgra), frame.width, frame.height, max_width, quality);
}

Result<json::Json> capture_desktop_jpeg(std::optional<std::int32_t> max_width, int quality, const char* label) {
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  const ScreenRect area = detail::root_rect(*x);
  if (!detail::has_area(area)) return fail("Virtual screen metrics are not available");
  auto frame = detail::grab_root_area(*x, area, label);
  if (!frame) return fail(frame.error());
  detail::mask_own_windows(*x, *frame, area.left, area.top);
  auto jpeg = encode(*frame, max_width, quality);
  if (!jpeg) return fail(jpeg.error());
  json::Json out = capture_result(*jpeg, *frame, area.left, area.top, "desktop");
  out["windowId"] = nullptr;
  out["processId"] = 0;
  out["title"] = nullptr;
  return out;
}

}  // namespace

namespace detail {

ScreenRect root_rect(x11::Connection& x) { return ScreenRect{0, 0, x.root_width(), x.root_height()}; }

bool has_area(const ScreenRect& rect) { return rect.right > rect.left && rect.bottom > rect.top; }

ScreenRect clip_to_root(x11::Connection& x, const ScreenRect& area) {
  const ScreenRect root = root_rect(x);
  ScreenRect out{std::max(area.left, root.left), std::max(area.top, root.top), std::min(area.right, root.right),
                 std::min(area.bottom, root.bottom)};
  if (out.right < out.left) out.right = out.left;
  if (out.bottom < out.top) out.bottom = out.top;
  return out;
}

Result<Frame> grab_root_area(x11::Connection& x, const ScreenRect& area, std::string label) {
  if (!has_area(area)) return fail("The capture area is empty");
  if (auto frame = grab_shared(x, area, label)) return std::move(*frame);
  ImagePtr image(XGetImage(x.get(), x.root(), area.left, area.top, static_cast<unsigned>(area.right - area.left),
                           static_cast<unsigned>(area.bottom - area.top), AllPlanes, ZPixmap));
  const auto error = x.sync_error();
  if (!image || error) return fail("The X server refused to copy the screen area");
  return frame_of(image.get(), std::move(label));
}

void mask_own_windows(x11::Connection& x, Frame& frame, std::int32_t left, std::int32_t top) {
  auto list = list_windows(x);
  if (!list) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& w : list->windows) {
    if (w.process_id != self || !w.title) continue;
    if (lower_ascii(*w.title).find("remote desktop") != std::string::npos) black_out(frame, left, top, w.rect);
  }
}

}  // namespace detail

Result<json::Json> capture_screen() { return capture_desktop_jpeg(std::nullopt, kCaptureQuality, kDesktopLabel); }

Result<json::Json> capture_screen_preview(std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality) {
  const auto size = model::resolve_preview_size(max_width, quality, model::CapturePreviewArgs::kDefaults);
  return capture_desktop_jpeg(size.max_width, size.quality, kPreviewLabel);
}

Result<json::Json> capture_monitor(const std::optional<std::string>& monitor_id) {
  auto monitor = find_monitor(monitor_id);
  if (!monitor) return fail(monitor.error());
  if (!*monitor || !detail::has_area((*monitor)->bounds)) return capture_screen();
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  const ScreenRect area = detail::clip_to_root(*x, (*monitor)->bounds);
  if (!detail::has_area(area)) return capture_screen();
  auto frame = detail::grab_root_area(*x, area, kMonitorLabel);
  if (!frame) return fail(frame.error());
  detail::mask_own_windows(*x, *frame, area.left, area.top);
  auto jpeg = encode(*frame, std::nullopt, kCaptureQuality);
  if (!jpeg) return fail(jpeg.error());
  json::Json out = capture_result(*jpeg, *frame, area.left, area.top, "monitor");
  out["monitorId"] = (*monitor)->id;
  const json::Json device = (*monitor)->device_name ? json::Json(*(*monitor)->device_name) : json::Json(nullptr);
  out["deviceName"] = device;
  out["title"] = device;
  return out;
}

Result<json::Json> capture_window(const std::optional<std::string>& window_id,
                                  const std::optional<std::string>& title_query) {
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  auto list = detail::list_windows(*x);
  if (!list) return fail(list.error());
  const auto window = pick_window(*list, window_id, title_query);
  if (!window || !detail::has_area(window->rect)) return capture_screen();
  // What the window shows is what covers its place on the screen; the part
  // of it beyond the screen's edges has no pixels to copy.
  const ScreenRect area = detail::clip_to_root(*x, window->rect);
  if (!detail::has_area(area)) return capture_screen();
  auto frame = detail::grab_root_area(*x, area, kWindowLabel);
  if (!frame) return fail(frame.error());
  auto jpeg = encode(*frame, std::nullopt, kCaptureQuality);
  if (!jpeg) return fail(jpeg.error());
  json::Json out = capture_result(*jpeg, *frame, area.left, area.top, "window");
  out["windowId"] = detail::window_id_string(window->id);
  out["processId"] = window->process_id;
  const auto title = x11::window_title(*x, static_cast<Window>(window->id));
  out["title"] = title ? json::Json(*title) : json::Json(nullptr);
  return out;
}

Result<json::Json> read_window_ui(const std::optional<std::string>&, const std::optional<std::string>&) {
  return fail(kUiTreesUnavailable);
}

Result<json::Json> read_focused_ui() { return fail(kUiTreesUnavailable); }

Result<json::Json> read_ui_at_point(std::int32_t, std::int32_t, const std::optional<std::string>&,
                                    const std::optional<std::string>&) {
  return fail(kUiTreesUnavailable);
}

}  // namespace korvanel::capture
