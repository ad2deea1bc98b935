#pragma once
// The endpoint inventory: what machine this is (host, system, hardware,
// local volumes), its security posture, and how this executable is run and
// launched (its role, elevation, the endpoint service unit and the logon
// autostart entries that start it). Read natively from the system's own
// files and the service manager; facilities this platform does not have
// (volume encryption reports, antivirus and firewall profiles, Run values,
// scheduled tasks) are reported as absent, never guessed.
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "os/system_inventory.hpp"

namespace korvanel::endpoint {

struct EndpointInventory {
  json::Json inventory;
  json::Json posture;
  json::Json runtime;
};

// Blocking: reads /proc, /sys and the autostart folders and asks systemctl
// about the endpoint service. Fails only when the executable's path is
// unknown.
Result<EndpointInventory> collect_endpoint_inventory();
// The same with the endpoint unit's query already made (query_endpoint_service),
// so a caller that also needs it asks systemctl once.
Result<EndpointInventory> collect_endpoint_inventory_with(const Result<json::Json>& unit_query);

// UTC in the round-trip form: "2026-12-16T13:42:54.1230000Z".
std::string round_trip_utc(std::uint64_t ms);
// Bytes in gigabytes (2^30) to one decimal, halves to even.
double size_gb(std::uint64_t bytes);

// The inventory and posture parts of a system inventory.
json::Json inventory_part(const os::SystemInventory& system, const std::string& collected_at);
json::Json posture_part(const json::Json& volumes, const std::string& collected_at);

// How the autostart entries of `dirs` launch `target`: {matched, background}.
struct AutostartMatch {
  bool matched = false;
  bool background = false;
};
AutostartMatch match_autostart_entries(const std::vector<std::filesystem::path>& dirs, const std::string& target);

// The launch object from what was found (service present first, then the
// scheduled task, Run values and autostart entries).
json::Json launch_part(const json::Json& service, const AutostartMatch& user, const AutostartMatch& all_users);

}  // namespace korvanel::endpoint
