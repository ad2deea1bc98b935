/*
 * Turns optional command arguments into concrete options with defaults, and maps endpoint action
 * verbs to action keys. Preview width is raised to a floor and quality is clamped. Service and
 * autostart arguments fill absent fields from defaults. A privileged action copies the shared
 * options and adds the key, failing on unknown verbs, and an operation task builds its JSON
 * request body.
 */
#include "model/command_args.hpp"

#include <algorithm>
#include <utility>

namespace korvanel::model {

PreviewSize resolve_preview_size(std::optional<std::int32_t> max_width, std::optional<std::int32_t> quality,
                                 PreviewSize defaults) {
  PreviewSize out = defaults;
  // Width has only a floor, no ceiling; absent values keep the defaults.
  if (max_width) out.max_width = std::max(*max_width, kPreviewMinWidth);
  if (quality) out.quality = std::clamp(*quality, kPreviewMinQuality, kPreviewMaxQuality);
  return out;
}

EndpointServiceOptions EndpointServiceArgs::resolved() const {
  return {
      .service_name = service_name.value_or(std::string(kDefaultServiceName)),
      .display_name = display_name.value_or(std::string(kDefaultServiceDisplayName)),
      .description = description.value_or(std::string(kDefaultServiceDescription)),
      .start_after_install = start_after_install.value_or(false),
  };
}

InteractiveAutostartOptions InteractiveAutostartArgs::resolved() const {
  const bool background = background_host.value_or(false);
  // The default description depends on background_host, which itself defaults to false.
  const auto fallback = background ? kAutostartBackgroundDescription : kAutostartInteractiveDescription;
  return {
      .task_name = task_name.value_or(std::string(kDefaultAutostartTaskName)),
      .task_path = task_path.value_or(std::string(kDefaultAutostartTaskPath)),
      .description = description.value_or(std::string(fallback)),
      .background_host = background,
  };
}

Result<std::string> endpoint_action_key(std::string_view verb) {
  // The lookup is exact and case-sensitive; any other verb fails with its name in the text.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"install", "endpoint.install_service"}, {"start", "endpoint.start_service"},
      {"stop", "endpoint.stop_service"},       {"remove", "endpoint.remove_service"},
      {"repair", "endpoint.repair_install"},
  };
  for (const auto& [name, key] : kKeys) {
    if (verb == name) return std::string(key);
  }
  return fail("Unsupported endpoint agent action: " + std::string(verb));
}

Result<PrivilegedEndpointActionArgs> to_privileged_action(const EndpointAgentActionArgs& args) {
  auto key = endpoint_action_key(args.action);
  if (!key) return fail(key.error());
  PrivilegedEndpointActionArgs out;
  // Assigns only the EndpointActionOptions part of args into out, before the key is set.
  static_cast<EndpointActionOptions&>(out) = args;
  out.action_key = std::move(*key);
  return out;
}

json::Json EndpointOperationTaskArgs::request_body() const {
  json::Json body = json::Json::object();
  body["templateId"] = template_id;
  // Absent optional fields still appear, inputs as {}, target ids as [] and the rest as null, so
  // the body always carries all six keys.
  body["inputs"] = inputs.value_or(json::Json::object());
  body["targetInstanceIds"] = target_instance_ids.value_or(std::vector<std::string>{});
  body["assignedWorkerId"] = assigned_worker_id ? json::Json(*assigned_worker_id) : json::Json(nullptr);
  body["routingPolicy"] = routing_policy.value_or(json::Json(nullptr));
  body["doctrineSnapshot"] = doctrine_snapshot.value_or(json::Json(nullptr));
  return body;
}

}  // namespace korvanel::model
