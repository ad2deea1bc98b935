#pragma once
// The --monitor-capture-probe mode: one capture of the default monitor by
// each of the two Windows capture paths, so a developer can see which of
// them works on this machine.
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "os/monitors.hpp"

namespace korvanel::entry {

// {"deviceName", "dxgi", "monitorId", "wgc"} for the monitor the remote video
// shows by default (the first one when that chooses none).
Result<nlohmann::json> monitor_capture_probe();
Result<nlohmann::json> monitor_capture_probe_of(const std::vector<os::MonitorRecord>& monitors);

}  // namespace korvanel::entry
