/*
 * Assembles the JSON body of one heartbeat. build_heartbeat_payload reads relay status, running
 * task ids and update state from AppState, and gets the endpoint documents through
 * current_endpoint_documents. It derives capability words and a manifest from the relay status and
 * the installed agent CLIs. The endpoint documents come from a collector registered through
 * set_endpoint_inventory_collector and are cached in AppState for kEndpointInventoryCacheMs; when
 * collection fails with nothing cached, fixed fallback documents stand in.
 */
#include "cloud/heartbeat_payload.hpp"

#include <time.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "cloud/relay_metrics.hpp"
#include "base/guarded.hpp"
#include "integrations/agent_cli.hpp"
#include "os/paths.hpp"
#include "base/version.hpp"

namespace korvanel::cloud {
namespace {

Guarded<EndpointInventoryCollector> g_collector;

Result<EndpointDocuments> collect_endpoint_inventory() {
  const auto collector = g_collector.get();
  // An unregistered collector becomes an error, which current_endpoint_documents handles like a
  // failed collection.
  if (!collector) return fail(std::string("Not available yet: endpoint inventory"));
  return collector();
}

template <class T>
json::Json optional_value(const std::optional<T>& value) {
  // Absent values become JSON null rather than missing keys, so the body always has the same keys.
  return value ? json::Json(*value) : json::Json(nullptr);
}

template <class Record>
json::Json optional_record(const std::optional<Record>& value) {
  // Records are written through their fields() description and then converted to the generic JSON
  // type.
  return value ? json::to_generic(json::write_value(*value)) : json::Json(nullptr);
}

}  // namespace

void set_endpoint_inventory_collector(EndpointInventoryCollector collector) { g_collector.set(std::move(collector)); }

std::string rfc3339_utc(std::uint64_t ms) {
  // Truncated to whole seconds; the remainder is added back as milliseconds below. For example,
  // 1700000000500 gives "2023-11-14T22:13:20.500+00:00".
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets in the format call.
  gmtime_r(&secs, &parts);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // Always three digits when present: 5 ms gives ".005", and whole seconds get no fraction at all.
  if (ms % 1000 != 0) text += fmt::format(".{:03}", ms % 1000);
  return text + "+00:00";
}

EndpointDocuments fallback_endpoint_documents(std::string_view hostname, std::uint64_t now) {
  const std::string collected_at = rfc3339_utc(now);
  const auto exe = os::executable_path();
  EndpointDocuments docs;
  docs.inventory = {{"schemaVersion", 1},
                    {"collectedAt", collected_at},
                    {"host", {{"hostname", hostname}}},
                    {"os", {{"name", os::kHostOs}}}};
  // Unknown facts are null rather than false, so the fallback never claims a protection is
  // switched off.
  docs.posture = {
      {"schemaVersion", 1},
      {"collectedAt", collected_at},
      // No disk encryption of this kind exists here to report on.
      {"bitlocker", {{"supported", false}}},
      {"defender", {{"installed", nullptr}, {"realTimeProtectionEnabled", nullptr}, {"productNames", json::Json::array()}}},
      {"firewall", {{"domainEnabled", nullptr}, {"privateEnabled", nullptr}, {"publicEnabled", nullptr}}},
  };
  const json::Json no_task = {{"present", false},  {"taskName", nullptr}, {"taskPath", nullptr},
                              {"enabled", nullptr}, {"state", nullptr},    {"lastRunTime", nullptr},
                              {"nextRunTime", nullptr}};
  const json::Json no_service = {{"present", false}, {"name", nullptr},      {"displayName", nullptr},
                                 {"state", nullptr},  {"startMode", nullptr}, {"startName", nullptr}};
  docs.runtime = {
      {"schemaVersion", 1},
      {"collectedAt", collected_at},
      {"execution",
       {{"currentExePath", exe.empty() ? json::Json(nullptr) : json::Json(exe.string())},
        {"userInteractive", true},
        {"elevated", nullptr},
        {"mode", "interactive_app"}}},
      {"launch",
       {{"configuredMode", "interactive_only"},
        {"unattendedConfigured", false},
        {"startupShortcutCurrentUser", false},
        {"startupShortcutAllUsers", false},
        {"registryRunCurrentUser", false},
        {"registryRunLocalMachine", false},
        {"scheduledTask", no_task},
        {"service", no_service}}},
  };
  return docs;
}

EndpointDocuments current_endpoint_documents(app::AppState& state, std::string_view hostname) {
  const std::uint64_t now = now_ms();
  const auto cached = state.heartbeat_snapshot_cache.get();
  // Fresh only while now is not earlier than the collection time and at most 900000 ms (15 min)
  // later; a clock that went backward forces a new collection.
  if (cached && now >= cached->collected_at_ms && now - cached->collected_at_ms <= kEndpointInventoryCacheMs) {
    return cached->documents;
  }
  // The collection may take seconds; no lock is held across it.
  if (auto collected = collect_endpoint_inventory()) {
    // The cache is stamped with now, taken before the collection started.
    state.heartbeat_snapshot_cache.set(std::make_shared<HeartbeatSnapshotCache>(HeartbeatSnapshotCache{*collected, now}));
    return std::move(*collected);
  }
  // A stale cache beats the fallback but is not re-stamped, so the next heartbeat tries collecting
  // again.
  if (cached) return cached->documents;
  // The fallback is not cached, so every later heartbeat retries the collector.
  return fallback_endpoint_documents(hostname, now);
}

std::vector<std::string> capability_words(bool relay_connected, const json::Json& runtime_document,
                                          const std::vector<std::string>& installed, std::string_view default_agent) {
  // These four words are always present; the rest depend on the inputs.
  std::vector<std::string> words = {"command", "inventory", "posture", "runtime"};
  if (relay_connected) {
    words.emplace_back("relay");
    words.emplace_back("streaming");
  }
  const auto launch = runtime_document.find("launch");
  if (launch != runtime_document.end() && launch->is_object()) {
    const auto unattended = launch->find("unattendedConfigured");
    // Only a literal boolean true adds "unattended"; a missing launch object or a non-boolean
    // value adds nothing, and the fallback documents say false.
    if (unattended != launch->end() && unattended->is_boolean() && unattended->get<bool>()) {
      words.emplace_back("unattended");
    }
  }
  if (!installed.empty()) {
    words.emplace_back("prompt");
    words.emplace_back("investigate");
  }
  // The default agent gets an "agent:" word only when it appears among the installed CLIs.
  if (std::find(installed.begin(), installed.end(), default_agent) != installed.end()) {
    words.push_back("agent:" + std::string(default_agent));
  }
  std::sort(words.begin(), words.end());
  // Sorting first lets unique drop every repeat, leaving the words in byte order.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

RuntimeCapabilityManifest capability_manifest(bool relay_connected, std::string_view default_agent,
                                              bool prompt_runtime_available) {
  RuntimeCapabilityManifest manifest;
  manifest.relay.connected = relay_connected;
  manifest.agent_runtime.default_agent = std::string(default_agent);
  // Every other manifest field keeps its declared default.
  manifest.agent_runtime.prompt_runtime_available = prompt_runtime_available;
  return manifest;
}

json::Json build_heartbeat_payload(app::AppState& state, const config::Config& config) {
  const bool relay_connected = state.relay_connected.load();
  const std::string hostname = os::host_name().value_or("");
  json::Json task_ids = json::Json::array();
  // Ids are read under the task map's lock, and the count comes from that same list, so
  // activeTaskCount and activeTaskIds always agree.
  state.worker_tasks.with([&](const auto& tasks) {
    for (const auto& entry : tasks) task_ids.push_back(entry.first);
  });
  const std::size_t task_count = task_ids.size();
  // This can block while a collection runs.
  EndpointDocuments docs = current_endpoint_documents(state, hostname);
  const auto installed = integrations::installed_agent_list();
  // Taken after the collection, so ts and cloudDebugCapturedAt reflect when the body was built.
  const std::uint64_t now = now_ms();

  json::Json body = json::Json::object();
  body["activeTaskCount"] = task_count;
  body["activeTaskIds"] = std::move(task_ids);
  body["agentRuntime"] = {{"defaultAgent", config.default_agent}, {"mode", "worker_native"}};
  body["appVersion"] = kProgramVersion;
  body["capabilities"] = capability_words(relay_connected, docs.runtime, installed, config.default_agent);
  // Keys sorted like the rest of the body.
  body["capabilityManifest"] =
      json::to_generic(json::write_value(capability_manifest(relay_connected, config.default_agent, !installed.empty())));
  body["cloudDebugCapturedAt"] = now;
  body["endpointInventory"] = std::move(docs.inventory);
  body["endpointPosture"] = std::move(docs.posture);
  body["endpointRuntime"] = std::move(docs.runtime);
  body["hostname"] = hostname;
  body["lastUpdateOutcome"] = optional_record(config.last_update_outcome);
  body["os"] = os::kHostOs;
  // Each unset relay field is sent as null.
  body["relayBackoffSeconds"] = optional_value(state.relay_backoff_secs.get());
  body["relayConnected"] = relay_connected;
  body["relayLastError"] = optional_value(state.relay_last_error.get());
  body["relayLastEventAt"] = optional_value(state.relay_last_event_at.get());
  body["relayOperationalMetrics"] = serialize_relay_operational_metrics(relay_operational_metrics_snapshot(state));
  body["resourceUsage"] = {{"activeTaskCount", task_count}};
  body["ts"] = rfc3339_utc(now);
  body["updateOperation"] = optional_record(state.update_operation.get());
  return body;
}

}  // namespace korvanel::cloud
