#pragma once
// Inside src/capture only: the accessibility-tree form of the element
// queries, kept apart so GLib and AT-SPI stay in one file.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "capture/capture.hpp"

namespace korvanel::capture::detail {

// The top-level window a query is about, as the X11 list has it.
struct UiaTarget {
  std::uint64_t window_id = 0;
  std::uint32_t process_id = 0;
  std::optional<std::string> title;
  ScreenRect rect;
};

// {"focusedElement", "windowElement"} from the accessibility bus; none when
// no bus answers or no accessible stands for the window (the X11 form is
// answered then).
std::optional<json::Json> uia_window_tree(const UiaTarget& window);
// {"element", "windowElement"}: the deepest accessible at the point inside
// the window's, else the window's own; none as above.
std::optional<json::Json> uia_point(const UiaTarget& window, std::int32_t x, std::int32_t y);

}  // namespace korvanel::capture::detail
