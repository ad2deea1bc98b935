#pragma once
// What the service host publishes about itself in service-host-status.json,
// how every other endpoint process reads it (checking that the recorded
// process still is the service host), and the probe of the console session
// that the record embeds and the service host's round decides by.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

struct ServiceHostStatus {
  static constexpr std::string_view kRecordName = "ServiceHostStatus";
  std::optional<std::string> executable_path;
  std::string mode;
  bool ok = true;
  std::uint32_t pid = 0;
  bool present = true;
  bool running = true;
  std::string service_arg = "--service-host";
  std::string service_display_name = "Korvanel Endpoint Host";
  std::string service_name = "KorvanelEndpointHost";
  std::uint64_t started_at = 0;
  json::Json supervision;
  std::uint64_t updated_at = 0;

  template <class V>
  void fields(V& v) {
    v.optional("executablePath", executable_path);
    v.required("mode", mode);
    v.required("ok", ok);
    v.required("pid", pid);
    v.required("present", present);
    v.required("running", running);
    v.required("serviceArg", service_arg);
    v.required("serviceDisplayName", service_display_name);
    v.required("serviceName", service_name);
    v.required("startedAt", started_at);
    v.required("supervision", supervision);
    v.required("updatedAt", updated_at);
  }
};

// {interactiveSessionId, interactiveSessionPresent, interactiveUser,
// nextStep, sessionHelper, state}. Never fails.
json::Json probe_interactive_session();

Status write_service_host_status(std::string_view mode, std::uint32_t pid, std::uint64_t started_at,
                                 const std::optional<std::string>& executable_path, bool running);

// Without a file: present and running false with a fresh probe; else the
// stored object with `present`, `running` (the recorded process checked)
// and `statusFile` set.
Result<json::Json> get_service_host_runtime_status();

}  // namespace korvanel::endpoint
