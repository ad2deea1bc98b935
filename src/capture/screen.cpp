// The JPEG captures of the desktop, a monitor and a window, made of the
// composed frames.
#include <algorithm>

#include "base/encoding.hpp"
#include "capture/frame_source.hpp"
#include "capture/internal.hpp"
#include "model/command_args.hpp"

namespace korvanel::capture {
namespace {

// Capture labels of the JPEG paths that copy the whole root window.
constexpr const char* kDesktopLabel = "desktop_jpeg_native";
constexpr const char* kPreviewLabel = "desktop_jpeg_native_preview";

json::Json capture_result(const Jpeg& jpeg, const CaptureFrame& frame, std::int32_t left, std::int32_t top,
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

Result<Jpeg> encode(const CaptureFrame& frame, std::optional<std::int32_t> max_width, int quality,
                    const char* mismatch) {
  if (frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4) return fail(mismatch);
  return encode_jpeg_bgra(frame.pixels, frame.width, frame.height, max_width, quality);
}

json::Json desktop_result(const Jpeg& jpeg, const CaptureFrame& frame, std::int32_t left, std::int32_t top) {
  json::Json out = capture_result(jpeg, frame, left, top, "desktop");
  out["windowId"] = nullptr;
  out["processId"] = 0;
  out["title"] = nullptr;
  return out;
}

std::optional<std::uint32_t> frame_limit(std::optional<std::int32_t> max_width) {
  if (!max_width) return std::nullopt;
  return static_cast<std::uint32_t>(std::max<std::int32_t>(*max_width, 0));
}

// The frame's pixels go back to the copier once the JPEG is made.
Result<Jpeg> encode_and_recycle(CaptureFrame& frame, std::optional<std::int32_t> max_width, int quality,
                                const char* mismatch) {
  auto jpeg = encode(frame, max_width, quality, mismatch);
  detail::recycle_pixels(std::move(frame.pixels));
  return jpeg;
}

Result<json::Json> capture_desktop_jpeg(std::optional<std::int32_t> max_width, int quality, const char* label) {
  // On the capture thread's kept connection: a connection opened for every
  // capture costs the X server a client set up and torn down each time.
  if (auto monitors = detail::kept_connection_monitors(); monitors && !monitors->empty()) {
    if (!max_width) {
      // One monitor at its own size: encoded where the server copied it.
      if (auto in_place = single_monitor_desktop_jpeg(*monitors, quality)) {
        if (!*in_place) return fail((*in_place).error());
        const auto& m = monitors->front();
        return desktop_result((*in_place)->jpeg, (*in_place)->frame, m.bounds.left, m.bounds.top);
      }
    }
    if (auto frame = composite_desktop_frame(*monitors, frame_limit(max_width))) {
      std::int32_t left = monitors->front().bounds.left, top = monitors->front().bounds.top;
      for (const auto& m : *monitors) {
        left = std::min(left, m.bounds.left);
        top = std::min(top, m.bounds.top);
      }
      // Already limited: encoded as it is.
      auto jpeg = encode_and_recycle(*frame, std::nullopt, quality, "Failed to construct DXGI/WGC desktop image");
      if (!jpeg) return fail(jpeg.error());
      return desktop_result(*jpeg, *frame, left, top);
    }
  }
  const auto screen = virtual_screen_rect();
  if (!screen) {
    // No display at all says so, rather than that its size is unknown.
    if (auto x = detail::thread_connection(); !x) return fail(x.error());
    return fail("Virtual screen metrics are not available");
  }
  auto pixels = gdi_capture_rect(screen->left, screen->top, screen->width, screen->height);
  if (!pixels) return fail(pixels.error());
  CaptureFrame frame{std::move(*pixels), label, static_cast<std::uint32_t>(screen->width),
                     static_cast<std::uint32_t>(screen->height)};
  mask_own_windows(screen->left, screen->top, frame.width, frame.height, frame.pixels);
  auto jpeg = encode_and_recycle(frame, max_width, quality, "Failed to construct native desktop image");
  if (!jpeg) return fail(jpeg.error());
  return desktop_result(*jpeg, frame, screen->left, screen->top);
}

Result<json::Json> monitor_jpeg(const std::optional<std::string>& monitor_id) {
  auto monitors = detail::kept_connection_monitors();
  if (!monitors) return fail(monitors.error());
  const auto monitor = pick_monitor(*monitors, monitor_id);
  if (!monitor || !detail::has_area(monitor->bounds)) return capture_screen();
  auto frame = monitor_frame(monitor->id, std::nullopt);
  if (!frame) return fail(frame.error());
  auto jpeg = encode_and_recycle(*frame, std::nullopt, kCaptureQuality, "Failed to construct native monitor image");
  if (!jpeg) return fail(jpeg.error());
  json::Json out = capture_result(*jpeg, *frame, monitor->bounds.left, monitor->bounds.top, "monitor");
  out["monitorId"] = monitor->id;
  const json::Json device = monitor->device_name ? json::Json(*monitor->device_name) : json::Json(nullptr);
  out["deviceName"] = device;
  out["title"] = device;
  return out;
}

Result<json::Json> window_jpeg(const std::optional<std::string>& window_id,
                               const std::optional<std::string>& title_query) {
  auto listed_on = detail::thread_connection();
  if (!listed_on) return fail(listed_on.error());
  auto list = detail::list_windows(**listed_on);
  if (!list) return fail(list.error());
  const auto window = pick_window(*list, window_id, title_query);
  if (!window || !detail::has_area(window->rect)) return capture_screen();
  const WindowEntry& w = *window;
  auto frame = capture_window_wgc(detail::window_id_string(w.id), std::nullopt, std::nullopt);
  if (!frame) return fail(frame.error());
  auto jpeg = encode_and_recycle(*frame, std::nullopt, kCaptureQuality, "Failed to construct native window image");
  if (!jpeg) return fail(jpeg.error());
  // The part of a window beyond the screen's edge has no pixels: the copy
  // starts where the window meets the screen. The connection is asked for
  // again: the copy makes a new one when the server went away meanwhile.
  auto x = detail::thread_connection();
  if (!x) return fail(x.error());
  const ScreenRect area = detail::clip_to_root(**x, w.rect);
  json::Json out = capture_result(*jpeg, *frame, area.left, area.top, "window");
  out["windowId"] = detail::window_id_string(w.id);
  out["processId"] = w.process_id;
  const auto title = x11::window_title(**x, static_cast<Window>(w.id));
  (*x)->sync_error();
  out["title"] = title ? json::Json(*title) : json::Json(nullptr);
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

}  // namespace detail

Result<json::Json> capture_screen() {
  return detail::on_capture_thread([] { return capture_desktop_jpeg(std::nullopt, kCaptureQuality, kDesktopLabel); });
}

Result<json::Json> capture_screen_preview(std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality) {
  const auto size = model::resolve_preview_size(max_width, quality, model::CapturePreviewArgs::kDefaults);
  return detail::on_capture_thread([&] { return capture_desktop_jpeg(size.max_width, size.quality, kPreviewLabel); });
}

Result<json::Json> capture_monitor(const std::optional<std::string>& monitor_id) {
  return detail::on_capture_thread([&] { return monitor_jpeg(monitor_id); });
}

Result<json::Json> capture_window(const std::optional<std::string>& window_id,
                                  const std::optional<std::string>& title_query) {
  return detail::on_capture_thread([&] { return window_jpeg(window_id, title_query); });
}

}  // namespace korvanel::capture
