#pragma once
// Inside src/capture only: the steps the captures, the window operations and
// the input code share over one open connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/frame.hpp"
#include "capture/image.hpp"
#include "os/x11.hpp"

namespace korvanel::capture {
namespace x11 = os::x11;
}  // namespace korvanel::capture

namespace korvanel::capture::detail {

// A connection kept between requests to the display DISPLAY names now.
// Opening one costs a connect, the extension queries and round trips, more
// than most requests do themselves.
class KeptConnection {
 public:
  // Whether the kept connection no longer serves: DISPLAY names another
  // display now, or the server went away. What the server sent meanwhile
  // is read first (keyboard map changes applied, other events dropped).
  bool stale();
  // Opens one when none is kept: true when it was opened now.
  Result<bool> open();
  void close() { x_.reset(); }
  x11::Connection* get() { return x_ ? &*x_ : nullptr; }
  explicit operator bool() const { return x_.has_value(); }
  x11::Connection* operator->() { return &*x_; }

 private:
  std::optional<x11::Connection> x_;
  std::string display_;
};

Result<WindowList> list_windows(x11::Connection& x);
// The entries list_windows would give for the windows of process `pid`
// only; other windows cost one property read each.
std::vector<WindowEntry> process_windows(x11::Connection& x, std::uint32_t pid);

// The root window's own rectangle: the whole desktop.
ScreenRect root_rect(x11::Connection& x);
// `area` clipped to the root window; empty (zero width or height) when they
// do not overlap.
ScreenRect clip_to_root(x11::Connection& x, const ScreenRect& area);
bool has_area(const ScreenRect& rect);

// This thread's connection to the display DISPLAY names now, kept between
// requests (a server that went away or another DISPLAY gives a fresh one).
Result<x11::Connection*> thread_connection();

// Hands the pixels of a frame this thread copied and has finished with
// back to its copier, which fills them again on the next copy of the same
// size rather than making a new screen-sized buffer.
void recycle_pixels(std::vector<std::uint8_t>&& pixels);

// The monitors, listed on this thread's kept connection (without one, on
// a connection of their own, which reports why there is no display).
Result<std::vector<MonitorRecord>> kept_connection_monitors();

}  // namespace korvanel::capture::detail

namespace korvanel::capture {
// mask_own_windows (capture/frame_source.hpp) on rows `stride` bytes apart,
// listing the windows on `x`.
void mask_own_windows(x11::Connection& x, std::int32_t left, std::int32_t top, const ScaleMap& map,
                      std::uint8_t* rows, std::size_t stride);
}  // namespace korvanel::capture

namespace korvanel::capture::detail {

// Runs `work` on the one thread that makes the JPEG captures and answers
// what it answered (at once when called there), so that every capture
// copies through the same kept connection and shared-memory image.
Result<json::Json> on_capture_thread(const std::function<Result<json::Json>()>& work);

// The foreground window (listed or not) with its rectangle and owner.
std::optional<WindowEntry> foreground_entry(x11::Connection& x);

std::string window_id_string(std::uint64_t id);

}  // namespace korvanel::capture::detail
