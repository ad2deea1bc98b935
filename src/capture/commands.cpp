#include "capture/commands.hpp"

#include <exception>
#include <utility>

#include "capture/capture.hpp"
#include "capture/input.hpp"

namespace korvanel::capture {
namespace {

model::UiWindowSelector or_empty(std::optional<model::UiWindowSelector> selector) {
  return selector ? std::move(*selector) : model::UiWindowSelector{};
}

json::Json optional_number(const std::optional<std::int32_t>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The helper's answer. This already runs on the blocking pool, so the
// request is made here; a request that throws counts as a failed one.
Result<json::Json> ask_helper(const PreviewHelper& helper, const std::string& endpoint, const json::Json& body) {
  if (!helper.request_preview) return fail("Session helper request thread terminated unexpectedly");
  try {
    return helper.request_preview(endpoint, body);
  } catch (const std::exception&) {
    return fail("Session helper request thread terminated unexpectedly");
  }
}

}  // namespace

Result<json::Json> ui_click_cmd(model::UiClickArgs args) {
  return ui_click(args.x, args.y, args.button_or_default(), args.double_click_or_default());
}

Result<json::Json> ui_move_cmd(model::UiMoveArgs args) { return ui_move(args.x, args.y); }

Result<json::Json> ui_drag_cmd(model::UiDragArgs args) {
  return ui_drag(args.start_x, args.start_y, args.end_x, args.end_y, args.button_or_default(), args.steps);
}

Result<json::Json> ui_scroll_cmd(model::UiScrollArgs args) { return ui_scroll(args.x, args.y, args.delta_y); }

Result<json::Json> ui_press_key_cmd(std::string key) { return ui_press_key(key); }

Result<json::Json> ui_type_text_cmd(std::string text) { return ui_type_text(text); }

Result<json::Json> read_window_ui_cmd(std::optional<model::UiWindowSelector> selector) {
  const auto s = or_empty(std::move(selector));
  return read_window_ui(s.window_id, s.title_query);
}

Result<json::Json> read_ui_at_point_cmd(model::UiPointSelector args) {
  return read_ui_at_point(args.x, args.y, args.window_id, args.title_query);
}

Result<json::Json> activate_window_cmd(std::optional<model::UiWindowSelector> selector) {
  const auto s = or_empty(std::move(selector));
  return activate_window(s.window_id, s.title_query);
}

Result<json::Json> capture_window_cmd(std::optional<model::UiWindowSelector> selector) {
  const auto s = or_empty(std::move(selector));
  return capture_window(s.window_id, s.title_query);
}

Result<json::Json> capture_monitor_cmd(std::optional<std::string> monitor_id) { return capture_monitor(monitor_id); }

PreviewHelper no_session_helper() {
  return PreviewHelper{
      .endpoint = []() -> Result<std::string> { return fail("Session helper endpoint is not available"); },
      .request_preview = nullptr,
  };
}

Result<json::Json> capture_screen_preview_with(const PreviewHelper& helper, const model::CapturePreviewArgs& args) {
  const json::Json body{{"maxWidth", optional_number(args.max_width)}, {"quality", optional_number(args.quality)}};
  if (auto endpoint = helper.endpoint ? helper.endpoint() : Result<std::string>(fail("no helper"))) {
    auto answer = ask_helper(helper, *endpoint, body);
    // {"ok": false, "error": ...} is the helper's way of saying it has no frame.
    const bool refused = answer && answer->is_object() && answer->contains("ok") && (*answer)["ok"] == false;
    if (answer && !refused) return answer;
  }
  return capture_screen_preview(args.max_width, args.quality);
}

Result<json::Json> capture_screen_preview_cmd(std::optional<model::CapturePreviewArgs> args) {
  return capture_screen_preview_with(no_session_helper(), args.value_or(model::CapturePreviewArgs{}));
}

}  // namespace korvanel::capture
