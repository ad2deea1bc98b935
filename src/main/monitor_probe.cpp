/*
 * Builds the JSON answer of the capture probe: it picks one monitor, captures it once by the wgc
 * path and once by the dxgi path, and reports each outcome side by side. monitor_capture_probe
 * only enumerates the monitors and hands the list to monitor_capture_probe_of, which does the work
 * and so can be given any list.
 */
#include "main/monitor_probe.hpp"

#include <nlohmann/json.hpp>

#include "capture/frame_source.hpp"

namespace korvanel::entry {
namespace {

// A failed capture reports only ok=false and its error text; a success adds the method label and
// the frame size.
nlohmann::json capture_outcome(const Result<capture::CaptureFrame>& frame) {
  if (!frame) return {{"ok", false}, {"error", frame.error()}};
  return {{"ok", true}, {"captureMethod", frame->label}, {"width", frame->width}, {"height", frame->height}};
}

}  // namespace

Result<nlohmann::json> monitor_capture_probe_of(const std::vector<os::MonitorRecord>& monitors) {
  std::optional<os::MonitorRecord> chosen = capture::default_video_monitor(monitors);
  // When no default is chosen the first monitor is used instead, so only an empty list ends in
  // failure.
  if (!chosen && !monitors.empty()) chosen = monitors.front();
  if (!chosen) return fail("No monitor available for capture probe");
  // Both are always tried: the point is to compare them.
  const auto wgc = capture::capture_monitor_wgc(*chosen);
  const auto dxgi = capture::capture_monitor_dxgi(*chosen);
  nlohmann::json result = {{"monitorId", chosen->id},
                           {"deviceName", nullptr},
                           {"wgc", capture_outcome(wgc)},
                           {"dxgi", capture_outcome(dxgi)}};
  // deviceName stays null unless the record carries one.
  if (chosen->device_name) result["deviceName"] = *chosen->device_name;
  return result;
}

Result<nlohmann::json> monitor_capture_probe() {
  auto monitors = os::enum_monitors();
  if (!monitors) return fail(monitors.error());
  return monitor_capture_probe_of(*monitors);
}

}  // namespace korvanel::entry
