#pragma once
// The endpoint runtime status on demand: the inventory's runtime part, the
// status every other endpoint process publishes (service host, session
// helper, maintenance host), the endpoint service, the staged bundle and a
// promotion in flight, each read once with a fixed fallback when it fails,
// then assessed (runtime_assessment). Reading it can stage the bundle: when
// the staged bundle lacks its manifest or its `agent`, the running bundle is
// copied there first (which only an account that may stage does; anyone
// else sees what exists).
#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"
#include "endpoint/runtime_assessment.hpp"

namespace korvanel::endpoint {

// /opt/korvanel ($ProgramFiles/korvanel when that is set, for tests).
std::filesystem::path endpoint_install_dir();

// The EndpointRuntimeStatus of this process; fails only with the inventory.
Result<json::Json> get_endpoint_runtime_status();
// The same from a runtime object of the inventory. Never fails.
json::Json collect_endpoint_runtime_status(json::Json runtime);

// The facts (every reader run once, in order) behind the status.
RuntimeFacts observe_endpoint_runtime(const json::Json& runtime);

// The staged bundle seen from here (StagingBundleStatus), staging first
// when it lacks its manifest or its service binary.
json::Json staging_bundle_status();
// The promotion status file as read, with `present` and `statusFile`.
json::Json read_promotion_status();

}  // namespace korvanel::endpoint
