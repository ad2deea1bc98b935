#pragma once
// Raw frames of monitors, windows and the whole desktop, with their
// fallbacks, for the JPEG captures and the remote-desktop video.
//
// The accelerated monitor backends (WGC, DXGI) do not exist on X11: they
// fail at once with their texts, so every frame comes from the X11 copy in
// the end, labelled with what was tried ("monitor_x11_region_{failures}").
// The copy keeps per thread one connection and one shared-memory image
// while the rectangle stays the same, and draws the pointer in.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "capture/frame.hpp"
#include "capture/image.hpp"

namespace korvanel::capture {

inline constexpr const char* kWgcUnavailable = "Windows Graphics Capture is not available on this platform";
inline constexpr const char* kDxgiUnavailable = "DXGI desktop duplication is not available on this platform";
inline constexpr const char* kMaskSelfWindowsVariable = "KORVANEL_REMOTE_VIDEO_MASK_SELF_WINDOWS";

// ---- Backends --------------------------------------------------------------

Result<CaptureFrame> capture_monitor_wgc(const MonitorRecord& monitor);
Result<CaptureFrame> capture_monitor_dxgi(const MonitorRecord& monitor);
Result<CaptureFrame> monitor_backend_frame(const MonitorRecord& monitor, CaptureBackend backend);

// BGRA bytes (width x height x 4) of that area of the screen, pointer drawn
// in at its hotspot.
Result<std::vector<std::uint8_t>> gdi_capture_rect(std::int32_t x, std::int32_t y, std::int32_t width,
                                                   std::int32_t height);
// The same area at new_width x new_height, as scale_bgra would scale the
// full copy (the pointer drawn in before scaling, so to speak), read
// straight out of the shared-memory image: no full-size copy is made.
Result<std::vector<std::uint8_t>> gdi_capture_rect_scaled(std::int32_t x, std::int32_t y, std::int32_t width,
                                                          std::int32_t height, std::uint32_t new_width,
                                                          std::uint32_t new_height);
inline constexpr const char* kMonitorRegionLabel = "monitor_x11_region";

// The area at its own size as a JPEG made straight from the shared-memory
// image the server copied it into: the pointer is drawn in and our own
// remote-desktop windows are painted black there, in place (the next copy
// overwrites all of it), and the encoder reads the rows where the server
// put them, so no screen-sized copy is made. None when there is no shared
// image in the frames' pixel layout; then the copy serves.
std::optional<Result<Jpeg>> gdi_jpeg_of_rect(const ScreenRect& area, int quality);

// The monitor's bounds, labelled "monitor_x11_region".
Result<CaptureFrame> gdi_monitor_frame(const MonitorRecord& monitor);

// ---- Lookups ---------------------------------------------------------------

struct PlainRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const PlainRect&) const = default;
};
// The monitor whose id is exactly `monitor_id` (no trimming); none when
// nothing matches or its size is not positive.
std::optional<PlainRect> monitor_rect_by_id(const std::string& monitor_id);
// The root window, which spans every monitor; none without a display.
std::optional<PlainRect> virtual_screen_rect();

// ---- Composition -----------------------------------------------------------

// Paints this process's own remote-desktop windows black in a frame whose
// first pixel sits at `left`, `top`.
void mask_own_windows(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& pixels);
// The same in a frame scaled along `map` from the screen area at `left`,
// `top`: black where the screen pixel shown is covered.
void mask_own_windows(std::int32_t left, std::int32_t top, const ScaleMap& map, std::vector<std::uint8_t>& pixels);
// Masks only when KORVANEL_REMOTE_VIDEO_MASK_SELF_WINDOWS is on; then
// finishes the frame with the limit.
Result<CaptureFrame> mask_frame_if_enabled(CaptureFrame frame, const MonitorRecord& monitor,
                                           std::optional<std::uint32_t> max_width);

// One monitor through the backends, then the X11 copy; an unknown id gives
// the desktop frame.
Result<CaptureFrame> monitor_frame(const std::optional<std::string>& monitor_id,
                                   std::optional<std::uint32_t> max_width);
// Every monitor on one canvas (gaps black); one monitor is its own frame.
Result<CaptureFrame> composite_desktop_frame(const std::vector<MonitorRecord>& monitors,
                                             std::optional<std::uint32_t> max_width);
struct DesktopJpeg {
  Jpeg jpeg;
  CaptureFrame frame;  // what was encoded, without its pixels
};
// What composite_desktop_frame would encode at its own size for one
// monitor, encoded in place (gdi_jpeg_of_rect); none for several monitors,
// a size that is not even, a backend's frame or no shared image.
std::optional<Result<DesktopJpeg>> single_monitor_desktop_jpeg(const std::vector<MonitorRecord>& monitors,
                                                               int quality);
// The composite, else one copy of the whole root window.
Result<CaptureFrame> gdi_desktop_frame(std::optional<std::uint32_t> max_width);
// The window's own capture, which X11 does not have: its area on the screen
// ("window_x11_region"); no window found gives the desktop frame.
Result<CaptureFrame> capture_window_wgc(const std::optional<std::string>& window_id,
                                        const std::optional<std::string>& title_query,
                                        std::optional<std::uint32_t> max_width);

// ---- The remote-desktop video ---------------------------------------------

struct ForegroundWindow {
  ScreenRect rect;
  bool own = false;  // belongs to this process
};
// The monitor the video shows by default: away from our own window, else
// the monitor holding most of the foreground window, else the primary.
std::optional<MonitorRecord> default_video_monitor_for(const std::vector<MonitorRecord>& monitors,
                                                       const std::optional<ForegroundWindow>& foreground);
std::optional<MonitorRecord> default_video_monitor(const std::vector<MonitorRecord>& monitors);
// (0 the default monitor, 1 the primary, 2 the rest; then the id text).
std::pair<int, std::string> monitor_sort_key(const MonitorRecord& monitor,
                                             const std::optional<std::string>& preferred_id);
Result<CaptureFrame> video_capture_frame(std::optional<std::uint32_t> max_width);

}  // namespace korvanel::capture
