#pragma once
// The monitors of the current desktop, as the X server's RandR extension
// reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel::os {

// Screen coordinates in pixels of the whole desktop; right and bottom are
// exclusive.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct MonitorRecord {
  // The 1-based position in the enumeration as decimal text: "1", "2", ...
  std::string id;
  // The RandR monitor name (for example "DP-1"); absent when it is empty.
  std::optional<std::string> device_name;
  ScreenRect bounds;
  // The bounds less the panels and docks the window manager reserves.
  ScreenRect work_area;
  bool is_primary = false;
};

// Every active monitor in the order the X server lists them. Fails with
// "EnumDisplayMonitors failed" when the display cannot be reached.
Result<std::vector<MonitorRecord>> enum_monitors();

namespace x11 {
class Connection;
}
// The same on a connection the caller keeps (a capture loop asks every
// frame; opening a connection costs more than the question).
std::vector<MonitorRecord> enum_monitors(x11::Connection& x);

}  // namespace korvanel::os
