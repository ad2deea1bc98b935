#pragma once
// Raw captured frames: the record every capture path produces, the size
// rule and nearest-neighbour scaling every frame goes through, the order
// of the monitor backends and the short codes that name their failures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace korvanel::capture {

// 4 bytes per pixel in the order blue, green, red, alpha; rows top-down,
// no padding: pixels.size() == width * height * 4.
struct CaptureFrame {
  std::vector<std::uint8_t> pixels;
  // Which mechanism produced it; becomes a capture's "captureMethod".
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The part of the screen it shows, in root-window pixels, whatever the
  // frame was scaled to; a width of 0 when that is not known.
  std::int32_t screen_left = 0, screen_top = 0, screen_width = 0, screen_height = 0;
};

// The size a frame gets under an optional width limit: the limit (at least
// 2) scales the height in proportion when it is below the width; then every
// odd dimension is made even (1 and 3 become 2), so encoders take the frame
// as it is.
std::pair<std::uint32_t, std::uint32_t> video_frame_size(std::uint32_t width, std::uint32_t height,
                                                         std::optional<std::uint32_t> max_width);

// Which source column and row each pixel of a frame scaled from
// width x height to new_width x new_height shows, nearest neighbour: column
// i takes i * width / new_width, rows likewise (an exact halving takes every
// second pixel of every second row). Both lists never go down, so the
// output pixels showing a stretch of the source are one stretch too.
struct ScaleMap {
  ScaleMap(std::uint32_t width, std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height);
  // The output indices [first, second) whose source index lies in
  // [from, to) along `axis` (columns or rows); empty when none does.
  static std::pair<std::uint32_t, std::uint32_t> showing(const std::vector<std::uint32_t>& axis, std::int64_t from,
                                                         std::int64_t to);
  std::uint32_t width, height;  // of the source
  std::vector<std::uint32_t> columns, rows;
};

// Fills map.columns.size() x map.rows.size() BGRA pixels at `out` from
// source rows `stride` bytes apart, OR-ing `set_bits` into every pixel (an
// alpha mask to make the pixels opaque, or 0); rows on a small pool of
// threads.
void scale_into(const std::uint8_t* source, std::size_t stride, const ScaleMap& map, std::uint8_t* out,
                std::uint32_t set_bits);

// Nearest-neighbour resampling along a ScaleMap. `context` names the frame
// in the errors.
Result<CaptureFrame> scale_bgra(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                                std::string label, std::uint32_t new_width, std::uint32_t new_height,
                                std::string_view context);

// Applies video_frame_size and scales when the size changes; a frame that
// keeps its size is handed back unchanged (its buffer is not checked).
Result<CaptureFrame> finish_video_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                                        std::string label, std::optional<std::uint32_t> max_width,
                                        std::string_view context);
Result<CaptureFrame> finish_video_frame(CaptureFrame frame, std::optional<std::uint32_t> max_width,
                                        std::string_view context);
// The same on pixels that stay with their owner (a frame shared with a
// capture thread): they are copied.
Result<CaptureFrame> finish_wgc_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                                      std::string label, std::optional<std::uint32_t> max_width,
                                      std::string_view context);

// The two accelerated monitor backends; the X11 copy is never in the order,
// it is the fixed last resort.
enum class CaptureBackend { Wgc, Dxgi };

inline constexpr const char* kForceWgcVariable = "KORVANEL_REMOTE_CAPTURE_FORCE_WGC";
inline constexpr const char* kMonitorBackendVariable = "KORVANEL_REMOTE_CAPTURE_MONITOR_BACKEND";

// Read from the environment at every call, so a switch flipped while the
// program runs takes effect with the next frame.
std::vector<CaptureBackend> capture_backend_order();
// "monitor_wgc" or "monitor_dxgi".
const char* backend_label(CaptureBackend backend);

// A short code for a backend's error text, for capture labels.
std::string capture_error_code(std::string_view error);
// The one failure that must not fall back: a WGC session that has not yet
// delivered its first frame.
bool is_wgc_no_frame_error(std::string_view error);

// "1", "true", "yes" or "on" after trimming, in any letter case.
bool env_switch_on(const char* name);

}  // namespace korvanel::capture
