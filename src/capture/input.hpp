#pragma once
// Mouse and keyboard input synthesised through the X server's XTEST
// extension: the events reach whatever window has the pointer or the focus,
// exactly as if a user had made them. Each success echoes its arguments with
// "ok": true and "native": true.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::capture {

inline constexpr std::uint32_t kDefaultDragSteps = 10;
inline constexpr std::uint32_t kMaxDragSteps = 64;
inline constexpr int kMaxScrollNotches = 10;

// "right" and "middle" (letter case ignored) name those buttons; anything
// else is the left button. Answers the echoed name.
std::string_view mouse_button_name(std::string_view button);
// Absent: 10; 0: 1; at most 64.
std::uint32_t drag_step_count(std::optional<std::uint32_t> steps);
// Point `step` of `steps` on the way from start to end, rounded half away
// from zero and held within 32 bits; the last step is the end point.
std::int32_t drag_coordinate(std::int32_t start, std::int32_t end, std::uint32_t step, std::uint32_t steps);

Result<json::Json> ui_move(std::int32_t x, std::int32_t y);
Result<json::Json> ui_click(std::int32_t x, std::int32_t y, std::string_view button, bool double_click);
Result<json::Json> ui_drag(std::int32_t start_x, std::int32_t start_y, std::int32_t end_x, std::int32_t end_y,
                           std::string_view button, std::optional<std::uint32_t> steps);
// Moves the pointer first only when both x and y are given; turns the wheel
// by deltaY notches held within -10..10 (positive scrolls up).
Result<json::Json> ui_scroll(std::optional<std::int32_t> x, std::optional<std::int32_t> y, std::int32_t delta_y);
// Types the text character by character; what cannot be typed (from the
// first character that fails on) is pasted through the clipboard, whose
// text comes back once the paste was fetched.
Result<json::Json> ui_type_text(std::string_view text);

// While one lives, typing counts as still going on: the spare keys stay
// bound, and the quiet period starts when the last one goes. For a reader
// that must look at the bindings at its own pace.
class TypingHold {
 public:
  TypingHold();
  ~TypingHold();
  TypingHold(const TypingHold&) = delete;
  TypingHold& operator=(const TypingHold&) = delete;
};
// A key of the key table ("enter", "ctrl", "f5", "a", ...), a chord
// ("ctrl+shift+t") or one character to type.
Result<json::Json> ui_press_key(std::string_view key);

// One key pressed or released and left so: a key of the table or one
// character (its whole code point, in Unicode lower case). Chords are
// refused. {"ok", "key" (as given), "native", "keyUp"}.
Result<json::Json> send_key_state(std::string_view key, bool key_up);
Result<json::Json> key_down(std::string_view key);
Result<json::Json> key_up(std::string_view key);
// The button pressed, respectively released, and left so: {"ok",
// "button" (the echoed name), "native"}.
Result<json::Json> mouse_button_down(std::string_view button);
Result<json::Json> mouse_button_state(std::string_view button);

}  // namespace korvanel::capture
