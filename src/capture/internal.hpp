#pragma once
// Inside src/capture only: the steps the captures, the window operations and
// the input code share over one open connection.
#include <string>

#include "capture/capture.hpp"
#include "capture/image.hpp"
#include "capture/x11.hpp"

namespace korvanel::capture::detail {

Result<WindowList> list_windows(x11::Connection& x);

// The root window's own rectangle: the whole desktop.
ScreenRect root_rect(x11::Connection& x);
// `area` clipped to the root window; empty (zero width or height) when they
// do not overlap.
ScreenRect clip_to_root(x11::Connection& x, const ScreenRect& area);
bool has_area(const ScreenRect& rect);

// Copies an area of the root window (already clipped to it): through shared
// memory when the server offers it, else through the protocol.
Result<Frame> grab_root_area(x11::Connection& x, const ScreenRect& area, std::string label);

// Our own remote-desktop windows would show themselves inside the remote
// picture, endlessly; they are painted black in desktop and monitor
// captures. `left`, `top` is where the frame's first pixel sits.
void mask_own_windows(x11::Connection& x, Frame& frame, std::int32_t left, std::int32_t top);

std::string window_id_string(std::uint64_t id);
// Only ASCII letters change: titles and key names are compared that way.
std::string lower_ascii(std::string_view text);

}  // namespace korvanel::capture::detail
