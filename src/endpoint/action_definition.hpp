#pragma once
// The catalogue of privileged endpoint actions and the one contract record
// every part of the endpoint machinery describes an action with: receipts,
// broker requests, the broker status and the elevation-required answer all
// embed it as made here. Its policy stub always allows and is not enforced;
// the authorization layer amends a copy from the organisation's policy.
#include <array>
#include <string_view>

#include "base/json.hpp"

namespace korvanel::endpoint {

inline constexpr std::string_view kActionInstallService = "endpoint.install_service";
inline constexpr std::string_view kActionRemoveService = "endpoint.remove_service";
inline constexpr std::string_view kActionStartService = "endpoint.start_service";
inline constexpr std::string_view kActionStopService = "endpoint.stop_service";
inline constexpr std::string_view kActionRepairInstall = "endpoint.repair_install";

// In the order the broker status lists them.
inline constexpr std::array<std::string_view, 5> kPrivilegedActionKeys = {
    kActionInstallService, kActionRemoveService, kActionStartService, kActionStopService, kActionRepairInstall,
};

// A fresh definition of `action_key` (compared exactly); any other text
// gets the generic definition with its own text as `actionId`.
json::Json endpoint_action_definition(std::string_view action_key);

// "install", "remove", "start", "stop", "repair", or "execute" for any
// other text.
std::string_view endpoint_action_verb(std::string_view action_key);

}  // namespace korvanel::endpoint
