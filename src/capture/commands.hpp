#pragma once
// The command bodies through which the desktop page (and the automation
// bridge) reads the screen and drives the mouse and keyboard. They unpack
// the argument records, fill in the defaults and forward; results and
// errors are those of the capture and input operations, unchanged.
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "model/command_args.hpp"

namespace korvanel::capture {

Result<json::Json> ui_click_cmd(model::UiClickArgs args);
Result<json::Json> ui_move_cmd(model::UiMoveArgs args);
Result<json::Json> ui_drag_cmd(model::UiDragArgs args);
Result<json::Json> ui_scroll_cmd(model::UiScrollArgs args);
Result<json::Json> ui_press_key_cmd(std::string key);
Result<json::Json> ui_type_text_cmd(std::string text);
Result<json::Json> read_window_ui_cmd(std::optional<model::UiWindowSelector> selector);
Result<json::Json> read_ui_at_point_cmd(model::UiPointSelector args);
Result<json::Json> activate_window_cmd(std::optional<model::UiWindowSelector> selector);
Result<json::Json> capture_window_cmd(std::optional<model::UiWindowSelector> selector);
Result<json::Json> capture_monitor_cmd(std::optional<std::string> monitor_id);
Result<json::Json> capture_screen_preview_cmd(std::optional<model::CapturePreviewArgs> args);

// The session helper process (the copy of the program that serves capture
// inside the user's session) as far as a preview asks it.
struct PreviewHelper {
  // The loopback base address of a running and ready helper, or why there
  // is none.
  std::function<Result<std::string>()> endpoint;
  // POST /capture-screen-preview with `body`: the helper's frame, or why
  // there is none.
  std::function<Result<json::Json>(const std::string& endpoint, const json::Json& body)> request_preview;
};

// No session helper: there is never an endpoint, so every preview is
// captured in this process (the program's own commands use the helper's
// client instead).
PreviewHelper no_session_helper();

// Offers the preview to the helper first ({maxWidth, quality}, null for an
// empty member; the helper's client waits on this thread for the answer);
// any failure there, which is not reported, falls back to capturing here
// with the same values.
Result<json::Json> capture_screen_preview_with(const PreviewHelper& helper, const model::CapturePreviewArgs& args);

}  // namespace korvanel::capture
