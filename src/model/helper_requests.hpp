#pragma once
// Bodies of the session helper's POST routes and of the automation bridge's
// /rpc. They arrive as HTTP bodies, so a repeated member is refused (parse
// with Duplicates::Reject). The UI automation bodies carry the members of the
// matching command argument records under their own record names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "model/command_args.hpp"

namespace korvanel::model {

// POST /press-key: one key name, one character, or names joined by "+".
struct KeyRequest {
  static constexpr std::string_view kRecordName = "KeyRequest";
  std::string key;
  template <class V>
  void fields(V& v) {
    v.required("key", key);
  }
};

// POST /type.
struct TextRequest {
  static constexpr std::string_view kRecordName = "TextRequest";
  std::string text;
  template <class V>
  void fields(V& v) {
    v.required("text", text);
  }
};

// POST /move, /click, /drag, /scroll, /ui-at-point and the window routes.
struct MoveRequest : UiMoveArgs {
  static constexpr std::string_view kRecordName = "MoveRequest";
};
struct ClickRequest : UiClickArgs {
  static constexpr std::string_view kRecordName = "ClickRequest";
};
struct DragRequest : UiDragArgs {
  static constexpr std::string_view kRecordName = "DragRequest";
};
struct ScrollRequest : UiScrollArgs {
  static constexpr std::string_view kRecordName = "ScrollRequest";
};
struct PointRequest : UiPointSelector {
  static constexpr std::string_view kRecordName = "PointRequest";
};
struct WindowRequest : UiWindowSelector {
  static constexpr std::string_view kRecordName = "WindowRequest";
};

// POST /capture-monitor: an empty or unknown id is the capture's choice.
struct MonitorRequest {
  static constexpr std::string_view kRecordName = "MonitorRequest";
  std::optional<std::string> monitor_id;
  template <class V>
  void fields(V& v) {
    v.optional("monitorId", monitor_id);
  }
};

// The helper's preview settings once defaults and limits are applied.
struct PreviewSettings {
  std::int32_t max_width = 0;
  std::int32_t quality = 0;
  std::int64_t interval_ms = 0;
  bool operator==(const PreviewSettings&) const = default;
};

inline constexpr std::int64_t kPreviewMinIntervalMs = 40;
inline constexpr std::int64_t kPreviewMaxIntervalMs = 1000;

// POST /capture-screen-preview. The helper's defaults (1280, 60, 125 ms)
// differ from those of a preview the desktop process captures itself.
struct PreviewRequest {
  static constexpr std::string_view kRecordName = "PreviewRequest";
  static constexpr PreviewSize kDefaultSize{1280, 60};
  static constexpr std::int64_t kDefaultIntervalMs = 125;

  std::optional<std::int32_t> max_width;
  std::optional<std::int32_t> quality;
  std::optional<std::int64_t> interval_ms;

  PreviewSettings resolved() const;

  template <class V>
  void fields(V& v) {
    v.optional("maxWidth", max_width);
    v.optional("quality", quality);
    v.optional("intervalMs", interval_ms);
  }
};

// POST /rpc of the automation bridge; read before the bearer token is looked at.
struct AutomationRpcRequest {
  static constexpr std::string_view kRecordName = "AutomationRpcRequest";
  std::string method;
  json::Json params;  // handed to the page unchanged; null when absent
  template <class V>
  void fields(V& v) {
    v.required("method", method);
    v.optional("params", params);
  }
};

}  // namespace korvanel::model
