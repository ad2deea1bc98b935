#pragma once
// Getting the endpoint service's files into place in two moves. Staging
// copies the desktop bundle (the running executable, the helper copies and
// mcp-dist beside it) into endpoint-agent-bundle of the runtime folder and
// records it in bundle-manifest.json; promotion copies the staged files
// into the service binary's folder, skipping what a running service host
// or session helper runs from. A plan says what a promotion would copy.
//
// Root copies from the bundle folder into a folder it runs code from, so
// that folder must be one only this account can change: staging and
// promotion refuse it otherwise. Every file is copied to a temporary name
// beside its target and renamed into place, so an executable is always one
// whole copy (also while it runs); symbolic links are never followed or
// copied. Stagings of several processes take turns through a lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::endpoint {

struct BundleManifestSource {
  static constexpr std::string_view kRecordName = "BundleManifestSource";
  std::string desktop_bundle_executable;
  std::string desktop_bundle_session_helper;
  std::string desktop_bundle_maintenance_host;
  std::string desktop_bundle_mcp_dist;

  template <class V>
  void fields(V& v) {
    v.required("desktopBundleExecutable", desktop_bundle_executable);
    v.required("desktopBundleSessionHelper", desktop_bundle_session_helper);
    v.required("desktopBundleMaintenanceHost", desktop_bundle_maintenance_host);
    v.required("desktopBundleMcpDist", desktop_bundle_mcp_dist);
  }
};

struct BundleManifestStaging {
  static constexpr std::string_view kRecordName = "BundleManifestStaging";
  std::optional<std::string> bundle_root;
  std::optional<std::string> manifest_path;
  std::string service_host_binary;
  std::string session_helper_binary;
  std::string maintenance_host_binary;
  std::string mcp_dist;

  template <class V>
  void fields(V& v) {
    v.optional("bundleRoot", bundle_root);
    v.optional("manifestPath", manifest_path);
    v.required("serviceHostBinary", service_host_binary);
    v.required("sessionHelperBinary", session_helper_binary);
    v.required("maintenanceHostBinary", maintenance_host_binary);
    v.required("mcpDist", mcp_dist);
  }
};

// bundle-manifest.json.
struct BundleManifest {
  static constexpr std::string_view kRecordName = "BundleManifest";
  bool ok = true;
  std::uint64_t prepared_at = 0;
  BundleManifestSource source;
  BundleManifestStaging staging;
  std::string version;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.required("preparedAt", prepared_at);
    v.required("source", source);
    v.required("staging", staging);
    v.required("version", version);
  }
};

struct BundleStageResult {
  static constexpr std::string_view kRecordName = "BundleStageResult";
  bool ok = true;
  std::optional<std::string> bundle_root;
  std::string manifest_path;
  bool manifest_present = false;
  std::string version;
  std::string service_host_binary;
  bool service_host_present = false;
  std::string session_helper_binary;
  bool session_helper_present = false;
  std::string maintenance_host_binary;
  bool maintenance_host_present = false;
  std::string mcp_dist;
  bool mcp_dist_present = false;
  std::string source_executable;
  std::string source_session_helper;
  std::string source_maintenance_host;
  std::string source_mcp_dist;
  bool ready = false;

  template <class V>
  void fields(V& v) {
    v.required("ok", ok);
    v.optional("bundleRoot", bundle_root);
    v.required("manifestPath", manifest_path);
    v.required("manifestPresent", manifest_present);
    v.required("version", version);
    v.required("serviceHostBinary", service_host_binary);
    v.required("serviceHostPresent", service_host_present);
    v.required("sessionHelperBinary", session_helper_binary);
    v.required("sessionHelperPresent", session_helper_present);
    v.required("maintenanceHostBinary", maintenance_host_binary);
    v.required("maintenanceHostPresent", maintenance_host_present);
    v.required("mcpDist", mcp_dist);
    v.required("mcpDistPresent", mcp_dist_present);
    v.required("sourceExecutable", source_executable);
    v.required("sourceSessionHelper", source_session_helper);
    v.required("sourceMaintenanceHost", source_maintenance_host);
    v.required("sourceMcpDist", source_mcp_dist);
    v.required("ready", ready);
  }
};

// One file or tree of a plan or a promotion: {kind, source, target} and,
// when it was left alone, {skipped: true, reason}.
struct PromotionEntry {
  std::string kind;
  std::filesystem::path source;
  std::filesystem::path target;
  std::optional<std::string> skip_reason;
  json::Json to_json() const;
};

// Stages the bundle; answers the BundleStageResult (keys sorted).
Result<json::Json> stage_endpoint_agent_bundle();

// {ok, mode: "preflight", sourceRoot, targetRoot, promoted}; stages first.
Result<json::Json> plan_runtime_promotion(const std::filesystem::path& service_binary);

// {ok, sourceRoot, targetRoot, promoted}: stages, then copies into the
// service binary's folder.
Result<json::Json> promote_endpoint_runtime(const std::filesystem::path& service_binary);

// {promotion: the plan, binPath} for the trimmed executable path when not
// blank, else the install path; none when the plan fails.
std::optional<json::Json> service_action_promotion(const std::optional<std::string>& executable_path);

// Copies the tree `source` into `target` (made with its parents); files of
// `target` not in `source` stay. A symbolic link or special file anywhere
// in `source` ends the copy with an error.
Status copy_path_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies one regular file (not a link) over `target` through a temporary
// file beside it; the permission bits are kept without set-id bits and
// without write access for others.
Status copy_file_whole(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace korvanel::endpoint
