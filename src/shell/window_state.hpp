#pragma once
// The saved size and place of the main window, kept in the configuration
// under `windowState`. Sizes are the client area and positions the outer
// top-left corner, both in physical pixels.
#include <cstdint>
#include <functional>
#include <optional>

namespace korvanel::shell {

struct WindowState {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

inline constexpr std::uint32_t kMinStoredWidth = 600;
inline constexpr std::uint32_t kMinStoredHeight = 400;
inline constexpr std::int32_t kMinStoredCoordinate = -29999;

// A pair with one of its two values missing counts as absent; a present size
// must be at least 600 x 400 and a present position at least -29999 on both
// axes (anything further off-screen is a minimised window's parking spot).
bool window_state_valid(const WindowState& state);

// Where the state is kept. Every call reads or writes the configuration anew.
struct WindowStateStore {
  // The stored state; none when the configuration holds none.
  std::function<std::optional<WindowState>()> load;
  // Stores the state; none removes it.
  std::function<void(const std::optional<WindowState>&)> save;
};

}  // namespace korvanel::shell
