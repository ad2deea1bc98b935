#pragma once
// The endpoint service (the service host role of this executable) as a
// systemd system unit: install (staging and promotion of the bundle, the
// unit written, enabled and optionally started), start, stop, remove and
// query, each answering a JSON result. A step the system refuses for lack
// of rights is no error: it answers the elevation-required result, which
// privileged execution turns into a request to the service host's broker or
// the consent-prompt runner. A unit that is not there is told as such, never
// taken for missing rights.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

inline constexpr std::string_view kDefaultServiceName = "KorvanelEndpointHost";
inline constexpr std::string_view kDefaultServiceDisplayName = "Korvanel Endpoint Host";
inline constexpr std::string_view kDefaultServiceDescription =
    "Provides the unattended Korvanel endpoint runtime and supervises interactive session helpers and maintenance "
    "hosts.";

// What an operation is given; every member optional (defaults above, the
// install path for a blank executable path).
struct EndpointServiceInputs {
  std::optional<std::string> service_name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<bool> start_after_install;
  std::optional<std::string> executable_path;
};

// The service command line: the binary in double quotes, then
// "--service-host" (the ExecStart= of the unit).
std::string service_bin_path(const std::filesystem::path& binary);

// Whether a failure text means missing rights.
bool is_access_denied_error(std::string_view text);

// {ok: false, errorCode: "requires_elevation", requiresElevation, action,
// trustClass, actionDefinition, name, message, recommendedPath,
// brokerStatus} with `extra`'s members added over them.
json::Json elevation_required_result(std::string_view verb, std::string_view name, std::string_view failure,
                                     const std::optional<json::Json>& extra);

// EndpointServiceQuery: {ok, present, name} for a unit that is not there;
// else also displayName, state, status, startMode, startName, processId,
// pathName and serviceHost.
Result<json::Json> query_endpoint_service(const std::optional<std::string>& name);
// The query with `serviceHostRuntime`.
Result<json::Json> get_endpoint_service_status(const std::optional<std::string>& name);

Result<json::Json> install_endpoint_service(const EndpointServiceInputs& inputs);
Result<json::Json> start_endpoint_service(const std::optional<std::string>& name);
Result<json::Json> stop_endpoint_service(const std::optional<std::string>& name);
// {name, ok, present: false, removed}.
Result<json::Json> remove_endpoint_service(const std::optional<std::string>& name);

// The operation of a structured action key (the repair installs and starts
// unless told not to start); an error naming any other key.
Result<json::Json> execute_broker_service_action(std::string_view action_key, const EndpointServiceInputs& inputs);

}  // namespace korvanel::endpoint
