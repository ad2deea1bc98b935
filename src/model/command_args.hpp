#pragma once
// Records carried as one object-valued argument of a command from the page:
// UI automation, the endpoint host processes and the endpoint operations.
// They are only read (invoke arguments are parsed with the last of a
// repeated key winning); an empty optional member is what the command body
// or the routine it calls fills with its default. A command that takes one
// of them as an optional argument reads std::optional<T> and uses an empty
// record for an absent or null argument.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::model {

// Mouse button used when a click or drag names none.
inline constexpr std::string_view kDefaultMouseButton = "left";

struct UiPointSelector {
  static constexpr std::string_view kRecordName = "UiPointSelector";

  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> window_id;  // decimal window handle, as the window list reports it
  std::optional<std::string> title_query;

  template <class V>
  void fields(V& v) {
    v.required("x", x);
    v.required("y", y);
    v.optional("windowId", window_id);
    v.optional("titleQuery", title_query);
  }
};

struct UiWindowSelector {
  static constexpr std::string_view kRecordName = "UiWindowSelector";

  std::optional<std::string> window_id;
  std::optional<std::string> title_query;  // part of the title, ASCII case ignored

  template <class V>
  void fields(V& v) {
    v.optional("windowId", window_id);
    v.optional("titleQuery", title_query);
  }
};

struct UiClickArgs {
  static constexpr std::string_view kRecordName = "UiClickArgs";

  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> button;
  std::optional<bool> double_click;

  std::string button_or_default() const { return button.value_or(std::string(kDefaultMouseButton)); }
  bool double_click_or_default() const { return double_click.value_or(false); }

  template <class V>
  void fields(V& v) {
    v.required("x", x);
    v.required("y", y);
    v.optional("button", button);
    v.optional("doubleClick", double_click);
  }
};

struct UiMoveArgs {
  static constexpr std::string_view kRecordName = "UiMoveArgs";

  std::int32_t x = 0;
  std::int32_t y = 0;

  template <class V>
  void fields(V& v) {
    v.required("x", x);
    v.required("y", y);
  }
};

struct UiDragArgs {
  static constexpr std::string_view kRecordName = "UiDragArgs";

  std::int32_t start_x = 0;
  std::int32_t start_y = 0;
  std::int32_t end_x = 0;
  std::int32_t end_y = 0;
  std::optional<std::string> button;
  std::optional<std::uint32_t> steps;  // the drag routine defaults, raises and caps it

  std::string button_or_default() const { return button.value_or(std::string(kDefaultMouseButton)); }

  template <class V>
  void fields(V& v) {
    v.required("startX", start_x);
    v.required("startY", start_y);
    v.required("endX", end_x);
    v.required("endY", end_y);
    v.optional("button", button);
    v.optional("steps", steps);
  }
};

struct UiScrollArgs {
  static constexpr std::string_view kRecordName = "UiScrollArgs";

  // The cursor moves first only when both are given.
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::int32_t delta_y = 0;

  template <class V>
  void fields(V& v) {
    v.optional("x", x);
    v.optional("y", y);
    v.required("deltaY", delta_y);
  }
};

// Width and quality of a preview once defaults and limits are applied.
struct PreviewSize {
  std::int32_t max_width = 0;
  std::int32_t quality = 0;
};

inline constexpr std::int32_t kPreviewMinWidth = 320;
inline constexpr std::int32_t kPreviewMinQuality = 30;
inline constexpr std::int32_t kPreviewMaxQuality = 90;

// A given width below the minimum is raised to it; a given quality is
// clamped; an empty member takes the default of whoever captures.
PreviewSize resolve_preview_size(std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality,
                                 PreviewSize defaults);

struct CapturePreviewArgs {
  static constexpr std::string_view kRecordName = "CapturePreviewArgs";
  // Used when the desktop process captures the preview itself.
  static constexpr PreviewSize kDefaults{1600, 70};

  std::optional<std::int32_t> max_width;
  std::optional<std::int32_t> quality;

  PreviewSize resolved() const { return resolve_preview_size(max_width, quality, kDefaults); }

  template <class V>
  void fields(V& v) {
    v.optional("maxWidth", max_width);
    v.optional("quality", quality);
  }
};

// The host-process commands take these so an argument can be sent; whatever
// members arrive are ignored.
struct SessionHelperArgs {
  static constexpr std::string_view kRecordName = "SessionHelperArgs";
  template <class V>
  void fields(V&) {}
};

struct MaintenanceHostArgs {
  static constexpr std::string_view kRecordName = "MaintenanceHostArgs";
  template <class V>
  void fields(V&) {}
};

inline constexpr std::string_view kDefaultServiceName = "KorvanelEndpointHost";
inline constexpr std::string_view kDefaultServiceDisplayName = "Korvanel Endpoint Host";
inline constexpr std::string_view kDefaultServiceDescription =
    "Provides the unattended Korvanel endpoint runtime and supervises interactive session helpers and maintenance "
    "hosts.";

// The service options with every default in place.
struct EndpointServiceOptions {
  std::string service_name;
  std::string display_name;
  std::string description;
  bool start_after_install = false;
};

struct EndpointServiceArgs {
  static constexpr std::string_view kRecordName = "EndpointServiceArgs";

  std::optional<std::string> service_name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<bool> start_after_install;

  EndpointServiceOptions resolved() const;

  template <class V>
  void fields(V& v) {
    v.optional("serviceName", service_name);
    v.optional("displayName", display_name);
    v.optional("description", description);
    v.optional("startAfterInstall", start_after_install);
  }
};

inline constexpr std::string_view kDefaultAutostartTaskName = "Korvanel Interactive Autostart";
inline constexpr std::string_view kDefaultAutostartTaskPath = "\\";
inline constexpr std::string_view kAutostartBackgroundDescription =
    "Starts Korvanel Desktop at logon in unattended background-host mode.";
inline constexpr std::string_view kAutostartInteractiveDescription =
    "Starts Korvanel Desktop at logon for interactive endpoint management bootstrap.";

struct InteractiveAutostartOptions {
  std::string task_name;
  std::string task_path;
  std::string description;
  bool background_host = false;
};

struct InteractiveAutostartArgs {
  static constexpr std::string_view kRecordName = "InteractiveAutostartArgs";

  std::optional<std::string> task_name;
  std::optional<std::string> task_path;
  std::optional<std::string> description;
  std::optional<bool> background_host;

  InteractiveAutostartOptions resolved() const;

  template <class V>
  void fields(V& v) {
    v.optional("taskName", task_name);
    v.optional("taskPath", task_path);
    v.optional("description", description);
    v.optional("backgroundHost", background_host);
  }
};

// The options an endpoint action carries besides its verb or key.
struct EndpointActionOptions {
  std::optional<std::string> service_name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<bool> start_after_install;
  // The service binary installation stages; empty or blank means the one in
  // the install folder.
  std::optional<std::string> executable_path;
  std::optional<bool> force;  // repair even when the install looks healthy

  template <class V>
  void option_fields(V& v) {
    v.optional("serviceName", service_name);
    v.optional("displayName", display_name);
    v.optional("description", description);
    v.optional("startAfterInstall", start_after_install);
    v.optional("executablePath", executable_path);
    v.optional("force", force);
  }
};

struct PrivilegedEndpointActionArgs : EndpointActionOptions {
  static constexpr std::string_view kRecordName = "PrivilegedEndpointActionArgs";

  std::string action_key;  // e.g. "endpoint.install_service"; unknown keys are refused by authorization

  template <class V>
  void fields(V& v) {
    v.required("actionKey", action_key);
    option_fields(v);
  }
};

struct EndpointAgentActionArgs : EndpointActionOptions {
  static constexpr std::string_view kRecordName = "EndpointAgentActionArgs";

  std::string action;  // "install", "start", "stop", "remove" or "repair", case included

  template <class V>
  void fields(V& v) {
    v.required("action", action);
    option_fields(v);
  }
};

// The privileged action key of an agent verb, or
// "Unsupported endpoint agent action: <verb>".
Result<std::string> endpoint_action_key(std::string_view verb);

// The same request by key, for the one authorization and execution path.
Result<PrivilegedEndpointActionArgs> to_privileged_action(const EndpointAgentActionArgs& args);

struct RepairEndpointInstallArgs {
  static constexpr std::string_view kRecordName = "RepairEndpointInstallArgs";

  std::optional<bool> force;

  template <class V>
  void fields(V& v) {
    v.optional("force", force);
  }
};

struct EndpointOperationTaskArgs {
  static constexpr std::string_view kRecordName = "EndpointOperationTaskArgs";

  std::string template_id;
  std::optional<json::Json> inputs;
  std::optional<std::vector<std::string>> target_instance_ids;
  std::optional<std::string> assigned_worker_id;
  std::optional<json::Json> routing_policy;    // handed to the service unchanged
  std::optional<json::Json> doctrine_snapshot;  // handed to the service unchanged

  // The body posted to the service: all six members, `inputs` {} and
  // `targetInstanceIds` [] when empty, the others null.
  json::Json request_body() const;

  template <class V>
  void fields(V& v) {
    v.required("templateId", template_id);
    v.optional("inputs", inputs);
    v.optional("targetInstanceIds", target_instance_ids);
    v.optional("assignedWorkerId", assigned_worker_id);
    v.optional("routingPolicy", routing_policy);
    v.optional("doctrineSnapshot", doctrine_snapshot);
  }
};

struct EndpointOperationTemplateDetailArgs {
  static constexpr std::string_view kRecordName = "EndpointOperationTemplateDetailArgs";

  std::string id;

  template <class V>
  void fields(V& v) {
    v.required("id", id);
  }
};

}  // namespace korvanel::model
