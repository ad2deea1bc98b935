#pragma once
// Where this machine stands on the way from a desktop bundle to the
// endpoint agent (the endpoint service registered with the installed
// `agent`, its service host running, a ready session helper in the console
// session), what blocks the next step and what the operator can do: the
// EndpointRuntimeStatus, built from facts gathered once (runtime_status).
// Pure: the facts are all it looks at, so every row of its tables can be
// driven from a test.
#include <optional>
#include <string>

#include "base/json.hpp"

namespace korvanel::endpoint {

struct RuntimeFacts {
  json::Json launch = json::Json::object();
  json::Json install_health = json::Json::object();
  std::string health_status = "unknown";
  json::Json execution = json::Json::object();
  std::optional<std::string> configured_mode;
  json::Json launch_service = json::Json::object();
  json::Json scheduled_task = json::Json::object();
  bool unattended_configured = false;
  bool registry_run_current_user = false;
  bool registry_run_local_machine = false;
  bool startup_shortcut_current_user = false;
  bool startup_shortcut_all_users = false;
  std::string target_mode = "interactive_app";
  bool launch_service_present = false;
  bool scheduled_task_present = false;

  json::Json service_host_runtime = json::Json::object();
  bool service_host_present = false;
  bool service_host_running = false;
  json::Json session_helper = json::Json::object();
  bool session_helper_running = false;
  bool session_helper_ready = false;
  json::Json service_status = json::Json::object();
  bool service_registered = false;
  bool interactive_session_present = false;
  json::Json maintenance_host = json::Json::object();
  bool maintenance_host_running = false;
  bool maintenance_host_ready = false;
  json::Json staging_status = json::Json::object();
  bool staging_ready = false;
  json::Json promotion_status = json::Json::object();

  std::string desktop_bundle_root = ".";
  std::string target_install_root;
  bool target_service_host_present = false;
  bool target_session_helper_present = false;
  bool target_maintenance_host_present = false;

  std::optional<std::string> observed_registration;
  bool registration_matches_target = false;
  bool runtime_matches_target = false;
};

// The target paths under the facts' install root.
std::string target_service_host_binary(const RuntimeFacts& facts);
// "\"<target agent>\" --service-host".
std::string expected_service_registration(const RuntimeFacts& facts);

// The launch facts (launch, its service, task, flags and modes) from the
// launch object, and the install health facts from the health object.
void read_launch_facts(RuntimeFacts& facts, const json::Json& launch);
void read_health_facts(RuntimeFacts& facts, const json::Json& install_health, const json::Json& execution);
// The observed registration and both target matches, from the service
// status and the service host runtime already in the facts.
void derive_registration_facts(RuntimeFacts& facts);

json::Json assess_endpoint_runtime(const RuntimeFacts& facts);

}  // namespace korvanel::endpoint
