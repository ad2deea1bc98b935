#pragma once
// The bodies of the controller console's commands: the workstation device
// queries, and the operation commands, each one request through the
// controller API client whose answer is the command's result. They block
// on the network (at most the client's time-outs), so their rows run them
// on the blocking pool. End-to-end fixtures are answered by the rows before
// a body runs.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "model/command_args.hpp"

namespace korvanel::controller {

inline constexpr std::string_view kNotLinked = "Current workstation is not linked to Korvanel Cloud";
inline constexpr std::uint32_t kDefaultAuditLimit = 200;
inline constexpr std::uint32_t kMaxAuditLimit = 500;

// Workstation device queries.
Result<json::Json> get_cloud_devices(app::AppState& state);
Result<json::Json> get_current_cloud_device_cmd(app::AppState& state);
Result<json::Json> get_cloud_devices_ticket(app::AppState& state, const std::string& instance_id);
Result<json::Json> get_instance_relay_runtime_status_cmd(app::AppState& state, const std::string& instance_id);

// Organisation, security policy and audit.
Result<json::Json> list_controller_organizations(app::AppState& state);
Result<json::Json> switch_controller_organization(app::AppState& state, const std::string& organization_id);
Result<json::Json> get_org_context(app::AppState& state);
Result<json::Json> get_org_members(app::AppState& state);
Result<json::Json> get_org_security_policy(app::AppState& state);
Result<json::Json> update_org_security_policy(app::AppState& state, const json::Json& policy);
Result<json::Json> get_audit_events(app::AppState& state, std::optional<std::uint32_t> limit,
                                    const std::optional<std::string>& event_type);

// Controller devices and key rotations.
Result<json::Json> get_controller_devices(app::AppState& state, const std::optional<std::string>& scope);
Result<json::Json> revoke_controller_device(app::AppState& state, const std::string& controller_device_id);
Result<json::Json> get_pending_rotations(app::AppState& state);
Result<json::Json> approve_pending_rotation(app::AppState& state, const std::string& instance_id,
                                            const std::string& key_id);
Result<json::Json> reject_pending_rotation(app::AppState& state, const std::string& instance_id,
                                           const std::string& key_id);

// Discovery, target groups, saved snippets and tags.
Result<json::Json> get_discovery_overview(app::AppState& state, const std::optional<std::string>& scope);
Result<json::Json> list_discovery_sites(app::AppState& state, const std::optional<std::string>& scope,
                                        const std::optional<std::string>& site_id);
Result<json::Json> list_discovery_probes(app::AppState& state, const std::optional<std::string>& scope,
                                         const std::optional<std::string>& site_id,
                                         const std::optional<std::string>& reachability);
Result<json::Json> list_discovered_devices(app::AppState& state, const std::optional<std::string>& scope,
                                           const std::optional<std::string>& site_id,
                                           const std::optional<std::string>& reachability,
                                           const std::optional<std::string>& installability);
Result<json::Json> get_discovered_device(app::AppState& state, const std::string& id,
                                         const std::optional<std::string>& scope);
Result<json::Json> list_target_groups(app::AppState& state);
Result<json::Json> create_target_group(app::AppState& state, const std::string& name, const json::Json& selector);
Result<json::Json> delete_target_group(app::AppState& state, const std::string& group_id);
Result<json::Json> list_saved_snippets(app::AppState& state);
Result<json::Json> create_saved_snippet(app::AppState& state, const std::string& name, const std::string& command,
                                        const std::optional<std::string>& working_dir);
Result<json::Json> delete_saved_snippet(app::AppState& state, const std::string& snippet_id);
Result<json::Json> get_instance_tags(app::AppState& state, const std::string& instance_id);
Result<json::Json> update_instance_tags(app::AppState& state, const std::string& instance_id, const json::Json& tags);

// Endpoint-operation templates and tasks; instance media and usage.
Result<json::Json> list_endpoint_operation_templates(app::AppState& state);
Result<json::Json> get_endpoint_operation_template(app::AppState& state,
                                                   const model::EndpointOperationTemplateDetailArgs& args);
Result<json::Json> create_endpoint_operation_task(app::AppState& state, const model::EndpointOperationTaskArgs& args);
Result<json::Json> get_instance_media_transport_config_cmd(app::AppState& state, const std::string& instance_id);
Result<json::Json> get_instance_media_session_bootstrap_cmd(app::AppState& state, const std::string& instance_id);
Result<json::Json> report_instance_media_usage_cmd(app::AppState& state, const std::string& instance_id,
                                                   const json::Json& payload);
Result<json::Json> report_instance_terminal_usage_cmd(app::AppState& state, const std::string& instance_id,
                                                      const json::Json& payload);

// Discovery scope on the wire: "all" for any casing of it, else "assigned".
std::string normalize_discovery_scope(std::string_view scope);

}  // namespace korvanel::controller
