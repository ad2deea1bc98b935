// Frames of a monitor, a window and the whole desktop, each with its fixed
// chain of fallbacks, and the frame the remote-desktop video asks for.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"
#include "capture/frame_source.hpp"
#include "capture/internal.hpp"

namespace korvanel::capture {
namespace {

// Labels that tell the caller which path produced a frame. The monitor fallback label takes the
// joined failure list, so a failure text "a_b" gives "monitor_x11_region_a_b".
constexpr const char* kCompositeLabel = "desktop_monitor_composite_or_x11";
constexpr const char* kVirtualScreenLabel = "desktop_x11_virtual_screen";
constexpr const char* kWindowRegionLabel = "window_x11_region";
constexpr const char* kMonitorFallbackLabel = "monitor_x11_region_{}";

// Sizes are computed in 64 bits so right minus left cannot overflow int32. For example, right
// INT32_MAX and left -1 gives 2^31, which has_area still counts as positive.
std::int64_t width_of(const ScreenRect& r) { return static_cast<std::int64_t>(r.right) - r.left; }
std::int64_t height_of(const ScreenRect& r) { return static_cast<std::int64_t>(r.bottom) - r.top; }
bool has_area(const ScreenRect& r) { return width_of(r) > 0 && height_of(r) > 0; }

// "{label}_{code}" of every backend that failed, joined with "_".
struct FailureList {
  std::string text;
  // A separator goes only between entries: one failure gives "label_code", and two give
  // "label_code_label_code". capture_error_code turns the raw error text into the code part.
  void add(CaptureBackend backend, const std::string& error) {
    if (!text.empty()) text += '_';
    text += fmt::format("{}_{}", backend_label(backend), capture_error_code(error));
  }
};

// Masks with an identity map, so each frame pixel is taken as the screen pixel at (left + x, top +
// y). That holds only for frames that have not yet been scaled.
CaptureFrame masked(CaptureFrame frame, std::int32_t left, std::int32_t top) {
  mask_own_windows(left, top, frame.width, frame.height, frame.pixels);
  return frame;
}

// Chooses whether frame_of_rect blacks out this process's remote-desktop windows. Window captures
// pass Nothing.
enum class Mask { OwnWindows, Nothing };

// The X11 copy of a screen area at the size the limit gives it (what
// finish_video_frame makes of the full copy), our own windows masked when
// asked. Scaled as it is read: a frame per video tick is not worth a
// full-size copy first.
Result<CaptureFrame> frame_of_rect(const ScreenRect& r, std::string label, std::optional<std::uint32_t> max_width,
                                   Mask mask) {
  // Example: bounds 0,0,1920,1080 with max_width 1280 gives w=1920, h=1080 and a target of
  // 1280x720, so the copy is read straight into a 1280x720 buffer.
  const auto w = static_cast<std::int32_t>(width_of(r)), h = static_cast<std::int32_t>(height_of(r));
  const auto [new_width, new_height] =
      video_frame_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), max_width);
  auto pixels = gdi_capture_rect_scaled(r.left, r.top, w, h, new_width, new_height);
  if (!pixels) return fail(pixels.error());
  // width and height hold the scaled size, while the screen_* fields keep the covered screen area,
  // so later code can map frame pixels back to screen coordinates.
  CaptureFrame frame{std::move(*pixels), std::move(label), new_width, new_height, r.left, r.top, w, h};
  // The map goes from the screen size to the scaled size, so a window's screen rectangle becomes
  // the output pixels that sample it.
  if (mask == Mask::OwnWindows) {
    mask_own_windows(r.left, r.top,
                     ScaleMap(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), new_width, new_height),
                     frame.pixels);
  }
  return frame;
}

// Clamps at INT32_MAX so a frame at the far edge of the coordinate range still gets a positive
// right or bottom edge. For example, a=INT32_MAX-10 and b=100 gives INT32_MAX.
std::int32_t saturating_add(std::int32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(a) + b, INT32_MAX));
}

}  // namespace

// ---- Backends ----------------------------------------------------------------

namespace detail {

// Uses this thread's kept X connection when there is one. Only when that lookup fails does it call
// the no-argument os::enum_monitors overload.
Result<std::vector<MonitorRecord>> kept_connection_monitors() {
  auto x = thread_connection();
  return x ? Result<std::vector<MonitorRecord>>(os::enum_monitors(**x)) : os::enum_monitors();
}

}  // namespace detail

// Always fails with its fixed error; the loops below record that failure and move on to the next
// backend.
Result<CaptureFrame> capture_monitor_wgc(const MonitorRecord&) { return fail(kWgcUnavailable); }

Result<CaptureFrame> capture_monitor_dxgi(const MonitorRecord&) { return fail(kDxgiUnavailable); }

// Any backend other than Dxgi is treated as WGC.
Result<CaptureFrame> monitor_backend_frame(const MonitorRecord& monitor, CaptureBackend backend) {
  return backend == CaptureBackend::Dxgi ? capture_monitor_dxgi(monitor) : capture_monitor_wgc(monitor);
}

// ---- Lookups -------------------------------------------------------------------

std::optional<PlainRect> monitor_rect_by_id(const std::string& monitor_id) {
  // An enumeration failure becomes nullopt. The first monitor with an exactly matching id decides
  // the result: if its bounds have no area, the search stops with nullopt.
  auto monitors = os::enum_monitors();
  if (!monitors) return std::nullopt;
  for (const auto& m : *monitors) {
    if (m.id != monitor_id) continue;
    if (!has_area(m.bounds)) return std::nullopt;
    return PlainRect{m.bounds.left, m.bounds.top, static_cast<std::int32_t>(width_of(m.bounds)),
                     static_cast<std::int32_t>(height_of(m.bounds))};
  }
  return std::nullopt;
}

// Uses the root window's rectangle on the kept connection. It is nullopt when there is no
// connection or the root has no area.
std::optional<PlainRect> virtual_screen_rect() {
  auto x = detail::thread_connection();
  if (!x) return std::nullopt;
  const ScreenRect root = detail::root_rect(**x);
  if (!has_area(root)) return std::nullopt;
  return PlainRect{root.left, root.top, root.right - root.left, root.bottom - root.top};
}

// ---- Composition -----------------------------------------------------------------

void mask_own_windows(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& pixels) {
  // Identity map: every output pixel samples the screen pixel at the same offset.
  mask_own_windows(left, top, ScaleMap(width, height, width, height), pixels);
}

// Masking is best effort and silent. It returns untouched for an empty map, a buffer shorter than
// width*height*4 bytes, or a thread without an X connection.
void mask_own_windows(std::int32_t left, std::int32_t top, const ScaleMap& map, std::vector<std::uint8_t>& pixels) {
  const auto width = static_cast<std::uint32_t>(map.columns.size());
  const auto height = static_cast<std::uint32_t>(map.rows.size());
  if (width == 0 || height == 0 || pixels.size() < static_cast<std::size_t>(width) * height * 4) return;
  auto x = detail::thread_connection();
  if (!x) return;
  // The buffer is tightly packed, so the stride is width*4.
  mask_own_windows(**x, left, top, map, pixels.data(), static_cast<std::size_t>(width) * 4);
}

void mask_own_windows(x11::Connection& x, std::int32_t left, std::int32_t top, const ScaleMap& map,
                      std::uint8_t* rows, std::size_t stride) {
  const auto width = static_cast<std::uint32_t>(map.columns.size());
  const auto height = static_cast<std::uint32_t>(map.rows.size());
  if (width == 0 || height == 0) return;
  // Only our own windows can be masked: the others are not read whole.
  const auto own = detail::process_windows(x, static_cast<std::uint32_t>(::getpid()));
  // Only this process's windows (matched by getpid) are candidates.
  if (own.empty()) return;
  // map.width and map.height are the source sizes, so this is the screen area the frame was taken
  // from, not its scaled pixel count.
  const ScreenRect frame_area{left, top, saturating_add(left, map.width), saturating_add(top, map.height)};
  for (const auto& w : own) {
    // Only titled windows whose lower-cased title contains "remote desktop" are blacked out; this
    // process's other windows stay visible.
    if (!w.title) continue;
    if (lower_ascii(*w.title).find("remote desktop") == std::string::npos) continue;
    // Intersects the window with the frame's area. A window outside the frame gives no area and is
    // skipped.
    const ScreenRect r{std::max(w.rect.left, frame_area.left), std::max(w.rect.top, frame_area.top),
                       std::min(w.rect.right, frame_area.right), std::min(w.rect.bottom, frame_area.bottom)};
    if (!has_area(r)) continue;
    // The frame's pixels that show the covered screen pixels.
    const auto [x0, x1] = ScaleMap::showing(map.columns, static_cast<std::int64_t>(r.left) - left,
                                            static_cast<std::int64_t>(r.right) - left);
    const auto [y0, y1] = ScaleMap::showing(map.rows, static_cast<std::int64_t>(r.top) - top,
                                            static_cast<std::int64_t>(r.bottom) - top);
    // Offsets are relative to the frame's left and top. Example: halving 1920 gives columns
    // 0,2,4,…; a window over relative columns 100..300 maps to output columns 50..149, since 50 is
    // the first index sampling at least 100 and 150 the first sampling at least 300.
    black_out_rows(rows, stride, width, height,
                   ScreenRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                              static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1)});
  }
}

// Masking here depends on the kMaskSelfWindowsVariable switch, anchored at the monitor's top-left.
// It runs before scaling, while the frame is still screen-sized.
Result<CaptureFrame> mask_frame_if_enabled(CaptureFrame frame, const MonitorRecord& monitor,
                                           std::optional<std::uint32_t> max_width) {
  if (env_switch_on(kMaskSelfWindowsVariable)) {
    frame = masked(std::move(frame), monitor.bounds.left, monitor.bounds.top);
  }
  return finish_video_frame(std::move(frame), max_width, "monitor frame");
}

namespace {

// Tries the backends in capture_backend_order and returns the first frame. Each failure is kept
// for the fallback's label.
Result<CaptureFrame> frame_of_monitor(const MonitorRecord& monitor, std::optional<std::uint32_t> max_width) {
  FailureList failures;
  for (const CaptureBackend backend : capture_backend_order()) {
    auto frame = monitor_backend_frame(monitor, backend);
    if (frame) return mask_frame_if_enabled(std::move(*frame), monitor, max_width);
    // A WGC session that has not delivered yet will soon: falling back now
    // would flip the picture between mechanisms.
    if (backend == CaptureBackend::Wgc && is_wgc_no_frame_error(frame.error())) return fail(frame.error());
    failures.add(backend, frame.error());
  }
  // A monitor without area cannot be copied as a region, so the whole desktop is used instead.
  if (!has_area(monitor.bounds)) return gdi_desktop_frame(max_width);
  return frame_of_rect(monitor.bounds, fmt::format(kMonitorFallbackLabel, failures.text), max_width, Mask::OwnWindows);
}

}  // namespace

// find_monitor has three outcomes. An error fails the call, an empty answer falls back to the
// whole desktop, and a record captures that monitor.
Result<CaptureFrame> monitor_frame(const std::optional<std::string>& monitor_id,
                                   std::optional<std::uint32_t> max_width) {
  auto found = find_monitor(monitor_id);
  if (!found) return fail(found.error());
  if (!*found) return gdi_desktop_frame(max_width);
  return frame_of_monitor(**found, max_width);
}

Result<CaptureFrame> composite_desktop_frame(const std::vector<MonitorRecord>& monitors,
                                             std::optional<std::uint32_t> max_width) {
  if (monitors.empty()) return fail("No active monitors available");
  // With one monitor no canvas is built. The backend frame, or else the X11 monitor copy, is
  // masked every time rather than only under the environment switch.
  if (monitors.size() == 1) {
    const MonitorRecord& monitor = monitors.front();
    FailureList failures;
    for (const CaptureBackend backend : capture_backend_order()) {
      auto frame = monitor_backend_frame(monitor, backend);
      if (frame) {
        return finish_video_frame(masked(std::move(*frame), monitor.bounds.left, monitor.bounds.top), max_width,
                                  "desktop frame");
      }
      failures.add(backend, frame.error());
    }
    auto copy = gdi_monitor_frame(monitor);
    if (!copy) return fail(copy.error());
    // The failure list is appended to the copy's own label, e.g. "L" with failures "a_b" becomes
    // "L_a_b".
    copy->label = fmt::format("{}_{}", copy->label, failures.text);
    return finish_video_frame(masked(std::move(*copy), monitor.bounds.left, monitor.bounds.top), max_width,
                              "desktop frame");
  }
  // The canvas is the bounding box of all monitors. Example: 0,0,1920,1080 and 1920,0,3200,1024
  // give a 3200x1080 canvas, and the strip under the second monitor (rows 1024..1080) stays black.
  ScreenRect canvas = monitors.front().bounds;
  for (const auto& m : monitors) {
    canvas.left = std::min(canvas.left, m.bounds.left);
    canvas.top = std::min(canvas.top, m.bounds.top);
    canvas.right = std::max(canvas.right, m.bounds.right);
    canvas.bottom = std::max(canvas.bottom, m.bounds.bottom);
  }
  if (!has_area(canvas)) return fail("Virtual monitor bounds are invalid");
  const auto canvas_width = static_cast<std::size_t>(width_of(canvas));
  const auto canvas_height = static_cast<std::size_t>(height_of(canvas));
  // Zero-filled: the parts no monitor covers stay black.
  std::vector<std::uint8_t> pixels(canvas_width * canvas_height * 4);
  for (const auto& m : monitors) {
    std::optional<CaptureFrame> frame;
    // No failure list is kept here: backend failures only decide whether the X11 copy is taken,
    // and a failed copy aborts the whole composite.
    for (const CaptureBackend backend : capture_backend_order()) {
      if (auto got = monitor_backend_frame(m, backend)) {
        frame = std::move(*got);
        break;
      }
    }
    if (!frame) {
      auto copy = gdi_monitor_frame(m);
      if (!copy) return fail(copy.error());
      frame = std::move(*copy);
    }
    // Rows are copied at the monitor's offset (dx, dy) into the canvas, frame->width pixels at a
    // time.
    const std::size_t row = static_cast<std::size_t>(frame->width) * 4;
    const std::int64_t dx = static_cast<std::int64_t>(m.bounds.left) - canvas.left;
    const std::int64_t dy = static_cast<std::int64_t>(m.bounds.top) - canvas.top;
    for (std::uint32_t y = 0; y < frame->height; ++y) {
      const std::size_t from = y * row;
      const std::size_t to = ((static_cast<std::size_t>(dy) + y) * canvas_width + static_cast<std::size_t>(dx)) * 4;
      // Any source, destination or row-width overrun fails the whole composite rather than
      // clipping.
      if (from + row > frame->pixels.size() || to + row > pixels.size() ||
          static_cast<std::size_t>(dx) + frame->width > canvas_width) {
        return fail("Composited monitor frame exceeds desktop bounds");
      }
      std::memcpy(pixels.data() + to, frame->pixels.data() + from, row);
    }
  }
  // The screen geometry equals the canvas. It is masked at the canvas origin before
  // finish_video_frame scales it.
  CaptureFrame out{std::move(pixels),
                   kCompositeLabel,
                   static_cast<std::uint32_t>(canvas_width),
                   static_cast<std::uint32_t>(canvas_height),
                   canvas.left,
                   canvas.top,
                   static_cast<std::int32_t>(canvas_width),
                   static_cast<std::int32_t>(canvas_height)};
  return finish_video_frame(masked(std::move(out), canvas.left, canvas.top), max_width, "desktop frame");
}

// nullopt means "no shortcut, use the frame path"; a Result means the JPEG case was handled. The
// shortcut needs exactly one monitor with even, positive, int32-sized bounds, no working backend,
// and a value from gdi_jpeg_of_rect.
std::optional<Result<DesktopJpeg>> single_monitor_desktop_jpeg(const std::vector<MonitorRecord>& monitors,
                                                               int quality) {
  if (monitors.size() != 1) return std::nullopt;
  const MonitorRecord& monitor = monitors.front();
  const std::int64_t w = width_of(monitor.bounds), h = height_of(monitor.bounds);
  // An odd size is made even on the way to a frame (video_frame_size).
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  FailureList failures;
  for (const CaptureBackend backend : capture_backend_order()) {
    auto frame = monitor_backend_frame(monitor, backend);
    // A working backend means the frame path should produce this picture.
    if (frame) return std::nullopt;
    failures.add(backend, frame.error());
  }
  auto jpeg = gdi_jpeg_of_rect(monitor.bounds, quality);
  // An empty outer result declines the shortcut; an inner error is returned as the failure.
  if (!jpeg) return std::nullopt;
  if (!*jpeg) return fail(jpeg->error());
  const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
  // The frame carries no pixels, since the image is the JPEG. Its size equals the monitor's,
  // because nothing was scaled.
  return DesktopJpeg{std::move(**jpeg),
                     CaptureFrame{{},
                                  fmt::format("{}_{}", kMonitorRegionLabel, failures.text),
                                  width,
                                  height,
                                  monitor.bounds.left,
                                  monitor.bounds.top,
                                  static_cast<std::int32_t>(w),
                                  static_cast<std::int32_t>(h)}};
}

// Tries the composite of all monitors first and ignores its error. Then it copies the root
// window's area.
Result<CaptureFrame> gdi_desktop_frame(std::optional<std::uint32_t> max_width) {
  if (auto monitors = os::enum_monitors()) {
    if (auto frame = composite_desktop_frame(*monitors, max_width)) return frame;
  }
  const auto screen = virtual_screen_rect();
  if (!screen) return fail("Virtual screen metrics are not available");
  const ScreenRect r{screen->left, screen->top, screen->left + screen->width, screen->top + screen->height};
  return frame_of_rect(r, kVirtualScreenLabel, max_width, Mask::OwnWindows);
}

Result<CaptureFrame> capture_window_wgc(const std::optional<std::string>& window_id,
                                        const std::optional<std::string>& title_query,
                                        std::optional<std::uint32_t> max_width) {
  // A resolver error fails the call, and no selected window means the whole desktop.
  auto window = resolve_window_selector(window_id, title_query);
  if (!window) return fail(window.error());
  if (!*window) return gdi_desktop_frame(max_width);
  // X11 has no capture of a window's own contents: what shows is what
  // covers its place on the screen, less the part beyond the screen's edge.
  auto x = detail::thread_connection();
  if (!x) return fail(x.error());
  const ScreenRect area = detail::clip_to_root(**x, (*window)->rect);
  // A window lying wholly off the screen gives no area, so the whole desktop is shown instead.
  if (!has_area(area)) return gdi_desktop_frame(max_width);
  return frame_of_rect(area, kWindowRegionLabel, max_width, Mask::Nothing);
}

// ---- The remote-desktop video -----------------------------------------------------

std::optional<MonitorRecord> default_video_monitor_for(const std::vector<MonitorRecord>& monitors,
                                                       const std::optional<ForegroundWindow>& foreground) {
  if (foreground) {
    const ScreenRect& w = foreground->rect;
    if (foreground->own) {
      // Our own window in front: show a monitor it does not cover, so the
      // viewer does not film itself.
      for (const auto& m : monitors) {
        const ScreenRect& b = m.bounds;
        // Returns the first monitor wholly disjoint from our window. Example: window 0,0,800,600
        // with monitors 0,0,1920,1080 and 1920,0,3840,1080 picks the second; if every monitor
        // overlaps, the primary rule below applies.
        if (w.left >= b.right || b.left >= w.right || w.top >= b.bottom || b.top >= w.bottom) return m;
      }
    } else {
      const MonitorRecord* best = nullptr;
      std::int64_t best_area = 0;
      for (const auto& m : monitors) {
        // Overlap width and height in 64 bits; a non-positive one means no overlap.
        const std::int64_t ow = std::min<std::int64_t>(w.right, m.bounds.right) - std::max(w.left, m.bounds.left);
        const std::int64_t oh = std::min<std::int64_t>(w.bottom, m.bounds.bottom) - std::max(w.top, m.bounds.top);
        if (ow <= 0 || oh <= 0) continue;
        const std::int64_t area = ow * oh;
        if (area >= best_area) {  // equal areas: the later monitor
          best_area = area;
          best = &m;
        }
      }
      if (best) return *best;
    }
  }
  // Falls back to the primary monitor, then the first listed; an empty list gives nullopt.
  for (const auto& m : monitors) {
    if (m.is_primary) return m;
  }
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

std::optional<MonitorRecord> default_video_monitor(const std::vector<MonitorRecord>& monitors) {
  std::optional<ForegroundWindow> foreground;
  if (auto x = detail::thread_connection()) {
    if (const auto w = detail::foreground_entry(**x)) {
      // The window counts as ours when its process id equals getpid. Without a connection or
      // foreground entry, only the primary and first-monitor rule applies.
      foreground = ForegroundWindow{w->rect, w->process_id == static_cast<std::uint32_t>(::getpid())};
    }
  }
  return default_video_monitor_for(monitors, foreground);
}

std::pair<int, std::string> monitor_sort_key(const MonitorRecord& monitor,
                                             const std::optional<std::string>& preferred_id) {
  // Rank 0 is the preferred monitor, 1 the primary and 2 the rest; ties are ordered by id string.
  // Example: "b" primary, "a", and preferred "c" sort as c, b, a.
  const int rank = preferred_id && monitor.id == *preferred_id ? 0 : monitor.is_primary ? 1 : 2;
  return {rank, monitor.id};
}

Result<CaptureFrame> video_capture_frame(std::optional<std::uint32_t> max_width) {
  // Asked every frame: the monitors are listed on this thread's kept
  // connection rather than a new one.
  auto monitors = detail::kept_connection_monitors();
  if (!monitors) return fail(monitors.error());
  const auto order = capture_backend_order();
  const auto preferred = default_video_monitor(*monitors);
  const std::optional<std::string> preferred_id = preferred ? std::optional(preferred->id) : std::nullopt;
  // The sort works on a copy, so *monitors keeps enumeration order for the composite fallback
  // below.
  std::vector<MonitorRecord> sorted = *monitors;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const MonitorRecord& a, const MonitorRecord& b) {
    return monitor_sort_key(a, preferred_id) < monitor_sort_key(b, preferred_id);
  });
  for (const auto& m : sorted) {
    for (const CaptureBackend backend : order) {
      auto frame = monitor_backend_frame(m, backend);
      if (frame) return mask_frame_if_enabled(std::move(*frame), m, max_width);
      // The same rule as frame_of_monitor: a WGC "no frame yet" stops the whole search.
      if (backend == CaptureBackend::Wgc && is_wgc_no_frame_error(frame.error())) return fail(frame.error());
    }
  }
  // The same as monitor_frame for its id, without listing the monitors again.
  if (preferred) return frame_of_monitor(*preferred, max_width);
  // gdi_desktop_frame lists the monitors again and retries the composite before copying the root
  // window.
  if (auto frame = composite_desktop_frame(*monitors, max_width)) return frame;
  return gdi_desktop_frame(max_width);
}

}  // namespace korvanel::capture
