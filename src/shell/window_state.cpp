/*
 * Checks a saved main-window state against a minimum size and position, and reads or writes it
 * through the configuration.
 */
#include "shell/window_state.hpp"
#include "base/log.hpp"

#include <cstdio>

namespace korvanel::shell {

bool window_state_valid(const WindowState& state) {
  // Example: a width of 800 with no height makes has_size false, so the width is ignored and the
  // state can still be valid.
  const bool has_size = state.width.has_value() && state.height.has_value();
  const bool has_position = state.x.has_value() && state.y.has_value();
  const bool size_ok = !has_size || (*state.width >= kMinStoredWidth && *state.height >= kMinStoredHeight);
  const bool position_ok = !has_position || (*state.x >= kMinStoredCoordinate && *state.y >= kMinStoredCoordinate);
  return size_ok && position_ok;
}

std::optional<WindowState> load_window_state() { return config::load_config().window_state; }

void store_window_state(const std::optional<WindowState>& state) {
  // Stored as the window closes, when there is no page left to tell.
  if (auto saved = config::update_config([&](config::Config& c) { c.window_state = state; }); !saved) {
    // A failed save is only logged as a warning.
    log::warn("shell", "window position not saved: {}", saved.error());
  }
}

}  // namespace korvanel::shell
