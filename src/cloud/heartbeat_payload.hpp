#pragma once
// What a heartbeat tells the cloud: the program and host, the relay's state
// and counters, the running tasks, the capability words and manifest the
// dashboard decides by, the endpoint documents and the update state. The
// words and the manifest report only what this machine really has.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

// A successful endpoint collection is reused this long.
inline constexpr std::uint64_t kEndpointInventoryCacheMs = 900'000;

struct EndpointDocuments {
  json::Json inventory;
  json::Json posture;
  json::Json runtime;
};

// The last successful collection (AppState::heartbeat_snapshot_cache).
struct HeartbeatSnapshotCache {
  EndpointDocuments documents;
  std::uint64_t collected_at_ms = 0;
};

// The endpoint inventory collection belongs to the endpoint room, which
// registers it here; without one every heartbeat sends the fallback
// documents.
using EndpointInventoryCollector = std::function<Result<EndpointDocuments>()>;
void set_endpoint_inventory_collector(EndpointInventoryCollector collector);

// RFC 3339 in UTC with "+00:00", and milliseconds only when there are any:
// "2023-11-14T22:13:20.5+00:00" is written "2023-11-14T22:13:20.500+00:00".
std::string rfc3339_utc(std::uint64_t ms);

// What is sent when nothing was ever collected: only what is known for sure.
EndpointDocuments fallback_endpoint_documents(std::string_view hostname, std::uint64_t now);

// Cached documents while fresh, else a new collection (cached on success),
// else the stale cache, else the fallback (not cached).
EndpointDocuments current_endpoint_documents(app::AppState& state, std::string_view hostname);

// Sorted, without repeats. `installed` are the agent CLIs found, in the
// order claude, codex, gemini.
std::vector<std::string> capability_words(bool relay_connected, const json::Json& runtime_document,
                                          const std::vector<std::string>& installed, std::string_view default_agent);

// What the dashboard may ask of this workstation, in four parts. Written
// only, never read.
struct RuntimeRelayCapabilities {
  static constexpr std::string_view kRecordName = "RuntimeRelayCapabilities";
  std::uint32_t protocol_version = 2;
  bool connected = false;
  bool supports_proxy_commands = true;
  bool supports_interactive_terminal = true;
  template <class V>
  void fields(V& v) {
    v.required("protocolVersion", protocol_version);
    v.required("connected", connected);
    v.required("supportsProxyCommands", supports_proxy_commands);
    v.required("supportsInteractiveTerminal", supports_interactive_terminal);
  }
};

struct RuntimeRemoteUpdateCapabilities {
  static constexpr std::string_view kRecordName = "RuntimeRemoteUpdateCapabilities";
  bool supported = true;
  std::string model = "accepted_observed";
  std::string state_source = "heartbeat";
  bool restart_observation_required = true;
  template <class V>
  void fields(V& v) {
    v.required("supported", supported);
    v.required("model", model);
    v.required("stateSource", state_source);
    v.required("restartObservationRequired", restart_observation_required);
  }
};

struct RuntimeAuthCapabilities {
  static constexpr std::string_view kRecordName = "RuntimeAuthCapabilities";
  bool supports_cloud_sign_in = true;
  bool supports_controller_sign_in = true;
  template <class V>
  void fields(V& v) {
    v.required("supportsCloudSignIn", supports_cloud_sign_in);
    v.required("supportsControllerSignIn", supports_controller_sign_in);
  }
};

struct RuntimeAgentCapabilities {
  static constexpr std::string_view kRecordName = "RuntimeAgentCapabilities";
  std::string default_agent;
  bool prompt_runtime_available = false;
  template <class V>
  void fields(V& v) {
    v.required("defaultAgent", default_agent);
    v.required("promptRuntimeAvailable", prompt_runtime_available);
  }
};

struct RuntimeCapabilityManifest {
  static constexpr std::string_view kRecordName = "RuntimeCapabilityManifest";
  std::uint32_t schema_version = 1;
  RuntimeRelayCapabilities relay;
  RuntimeRemoteUpdateCapabilities remote_update;
  RuntimeAuthCapabilities auth;
  RuntimeAgentCapabilities agent_runtime;
  template <class V>
  void fields(V& v) {
    v.required("schemaVersion", schema_version);
    v.required("relay", relay);
    v.required("remoteUpdate", remote_update);
    v.required("auth", auth);
    v.required("agentRuntime", agent_runtime);
  }
};

RuntimeCapabilityManifest capability_manifest(bool relay_connected, std::string_view default_agent,
                                              bool prompt_runtime_available);

// The 21-key body of one heartbeat.
json::Json build_heartbeat_payload(app::AppState& state, const config::Config& config);

}  // namespace korvanel::cloud
