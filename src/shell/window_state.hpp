#pragma once
// The saved size and place of the main window, kept in the configuration
// under `windowState`. Sizes are the client area and positions the outer
// top-left corner, both in physical pixels.
#include <cstdint>
#include <optional>

#include "config/config.hpp"

namespace korvanel::shell {

using WindowState = config::WindowStateConfig;

inline constexpr std::uint32_t kMinStoredWidth = 600;
inline constexpr std::uint32_t kMinStoredHeight = 400;
inline constexpr std::int32_t kMinStoredCoordinate = -29999;

// A pair with one of its two values missing counts as absent; a present size
// must be at least 600 x 400 and a present position at least -29999 on both
// axes (anything further off-screen is a minimised window's parking spot).
bool window_state_valid(const WindowState& state);

// The stored state, read from the configuration anew.
std::optional<WindowState> load_window_state();
// Stores the state, or removes it when none; a failed save is ignored.
void store_window_state(const std::optional<WindowState>& state);

}  // namespace korvanel::shell
