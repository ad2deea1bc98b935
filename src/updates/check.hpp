#pragma once
// The release check: the update host's release address for this platform,
// architecture and version answers 204 when nothing is newer, or a release
// record {version, notes, pub_date, url} whose minisign signature lies at the
// same address plus ".sig". Nothing of the record is believed before that
// signature verifies under the key built into the program.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cloud/cloud_http.hpp"

namespace korvanel::updates {

inline constexpr std::string_view kUpdatesNotConfigured = "Updates are not configured in this build";
inline constexpr std::string_view kReleasePathTemplate = "/{{target}}/{{arch}}/{{current_version}}";
// The name the release record is signed under (its trusted comment's file).
inline constexpr std::string_view kReleaseRecordFile = "release.json";
inline constexpr std::chrono::seconds kUpdateCheckTimeout{30};

// Read only by builds with test endpoints: the update host's origin and the
// key that the test's fixtures are signed with.
inline constexpr const char* kTestUpdateUrlEnv = "KORVANEL_TEST_UPDATE_URL";
inline constexpr const char* kTestUpdateKeyEnv = "KORVANEL_TEST_UPDATE_PUBLIC_KEY";

struct UpdateSettings {
  std::string host;        // origin, no trailing slash
  std::string public_key;  // minisign public key; empty when the build has none
  cloud::CloudEndpoints transport;
};
UpdateSettings update_settings();

// "linux"; the running processor architecture as the release host names it.
std::string_view update_target();
std::string_view update_arch();
std::string_view running_version();

struct UpdateChecker {
  UpdateSettings settings;
  std::vector<cloud::CloudHeader> headers;
  std::chrono::milliseconds timeout{kUpdateCheckTimeout};
  std::string current_version;
};

// The shared set-up of the check and of the desktop update: no-cache headers
// and the alpha channel header when the configured channel is exactly "alpha".
Result<UpdateChecker> update_check_headers();

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string download_url;
  json::Json raw;
};

// Nothing when no newer release exists.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdateChecker& checker);

// The update description of an available release (sorted keys).
json::Json update_description(const AvailableUpdate& update);

// {supported: true, update: description or null}. Blocking.
Result<json::Json> check_for_updates();

// Semantic versions (a leading "v" allowed): negative, zero or positive as
// `a` is older, the same or newer; nothing when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "2026-01-02T03:04:05Z" → "2026-01-02 03:04:05 +00:00"; nothing when the
// text is not an RFC 3339 date and time.
std::optional<std::string> release_date_text(std::string_view rfc3339);

// A GET of an update host file with the no-cache headers (and `extra`):
// any answer that arrived, or the transport's display text.
Result<cloud::CloudResponse> get_update_host_file(const UpdateSettings& settings, const std::string& url,
                                                  std::chrono::milliseconds timeout,
                                                  const std::vector<cloud::CloudHeader>& extra = {});
// "HTTP 500 Internal Server Error" for an answer from 400 to 599.
std::optional<std::string> http_error_text(const cloud::CloudResponse& response);

}  // namespace korvanel::updates
