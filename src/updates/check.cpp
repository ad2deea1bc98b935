/*
 * Decides whether the update host offers a newer signed release. update_check_headers builds an
 * UpdateChecker from the build's host and key, or the test environment's replacements, plus the
 * configured channel. check_for_update fetches the release record and its .sig file over the same
 * transport and verifies the signature before parsing the record. It then compares the record's
 * version with the running one by semantic-version rules. check_for_updates chains these steps and
 * wraps the outcome as {supported, update}.
 */
#include "updates/check.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/version.hpp"
#include "cloud/endpoints.hpp"
#include "config/config.hpp"
#include "updates/minisign.hpp"

#ifndef KORVANEL_UPDATE_HOST
// When the build defines no host or key, both stay empty, and update_check_headers then fails with
// kUpdatesNotConfigured before any request is made.
#define KORVANEL_UPDATE_HOST ""
#endif
#ifndef KORVANEL_UPDATE_PUBLIC_KEY
#define KORVANEL_UPDATE_PUBLIC_KEY ""
#endif

namespace korvanel::updates {
namespace {

// Removes every trailing slash, so the host plus a path that starts with '/' never holds a double
// slash; "a//" becomes "a".
std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct SemVer {
  std::vector<std::uint64_t> core;
  std::vector<std::string> pre;
};

// Always returns at least one part: "a..b" gives "a", "" and "b", and empty text gives one empty
// part, which callers reject either as an empty identifier or as a non-number.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata after '+' is dropped first, so it never counts in comparisons, and a '-' inside
  // it is not taken as the start of a pre-release. The pre-release begins at the first remaining
  // '-'.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (const auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (const auto part : parts) {
    // Each part must be all digits and at most 18 digits long, which keeps strtoull within
    // std::uint64_t; "+1" and "1a" fail here.
    if (!digits(part) || part.size() > 18) return std::nullopt;
    v.core.push_back(std::strtoull(std::string(part).c_str(), nullptr, 10));
  }
  return v;
}

// Two numeric identifiers compare by length and then by text, which matches numeric order for
// numbers without leading zeros ("2" comes before "10"). A numeric identifier ranks below a
// non-numeric one, and two non-numeric identifiers compare by byte order.
int compare_ids(const std::string& a, const std::string& b) {
  const bool an = digits(a);
  const bool bn = digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank lower
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A member counts only when it is a JSON string; a missing member or one of another type, such as
// a number, reads as absent.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

UpdateSettings update_settings() {
  UpdateSettings settings;
  settings.host = without_trailing_slash(KORVANEL_UPDATE_HOST);
  settings.public_key = KORVANEL_UPDATE_PUBLIC_KEY;
  settings.transport = cloud::cloud_endpoints();
  // allow_plain is cleared for the built-in host and set only when a test URL replaces that host;
  // a test key can be set independently of the URL.
  settings.transport.allow_plain = false;
  if (auto url = cloud::test_endpoint_setting(kTestUpdateUrlEnv)) {
    settings.host = without_trailing_slash(*url);
    settings.transport.allow_plain = true;
  }
  if (auto key = cloud::test_endpoint_setting(kTestUpdateKeyEnv)) settings.public_key = *key;
  return settings;
}

std::string_view update_target() { return "linux"; }

std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

std::string_view running_version() { return kProgramVersion; }

Result<cloud::CloudResponse> get_update_host_file(const UpdateSettings& settings, const std::string& url,
                                                  std::chrono::milliseconds timeout,
                                                  const std::vector<cloud::CloudHeader>& extra) {
  cloud::CloudRequest request;
  request.url = url;
  // The no-cache pair always comes first, and extra headers with exactly those names are dropped,
  // so each is sent only once; the name match is case-sensitive.
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  for (const auto& header : extra) {
    if (header.name != "Cache-Control" && header.name != "Pragma") request.headers.push_back(header);
  }
  request.timeouts = {timeout, timeout};
  return cloud::cloud_http_send(settings.transport, request);
}

std::optional<std::string> http_error_text(const cloud::CloudResponse& response) {
  // Only statuses of 400 and above produce text; 1xx, 2xx and 3xx answers return nothing and are
  // left to the caller to judge.
  if (response.status < 400) return std::nullopt;
  return "HTTP " + cloud::http_status_text(response.status);
}

Result<UpdateChecker> update_check_headers() {
  const auto config = config::load_config();
  UpdateChecker checker;
  checker.settings = update_settings();
  // An empty key or host ends the set-up here. The key is then parsed once, so a malformed key
  // fails before any network request rather than at the signature check.
  if (checker.settings.public_key.empty() || checker.settings.host.empty()) {
    return fail(std::string(kUpdatesNotConfigured));
  }
  if (auto key = parse_minisign_key(checker.settings.public_key); !key) return fail(key.error());
  checker.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  if (config.update_channel == "alpha") checker.headers.push_back({"X-Update-Channel", "alpha"});
  checker.current_version = std::string(running_version());
  return checker;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_semver(a);
  const auto vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  // Core parts compare as numbers, so "1.10.0" is newer than "1.9.0" even though it sorts lower as
  // text.
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  // A pre-release is older than the release it leads to.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  // Identifiers compare pairwise up to the shorter list, so "1.0.0-alpha.2" is older than
  // "1.0.0-alpha.10", and "1.0.0-alpha" is older than "1.0.0-beta".
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (const int c = compare_ids(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the longer one is newer, so "1.0.0-alpha" is older
  // than "1.0.0-alpha.1".
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

std::optional<std::string> release_date_text(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20) return std::nullopt;
  const auto at = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  // These positions are the digits of year, month, day, hour, minute and second; the separators
  // between them are checked next.
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (!at(i)) return std::nullopt;
  }
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  std::size_t i = 19;
  // An optional fraction needs at least one digit, and it stays part of the printed time.
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && at(i)) ++i;
    if (i == start) return std::nullopt;
  }
  const std::string_view time = t.substr(11, i - 11);
  std::string offset;
  // What follows the seconds or the fraction must be exactly the zone. 'Z' becomes "+00:00", an
  // offset of the form "+HH:MM" or "-HH:MM" is kept as written, and anything else, including
  // trailing text, fails.
  const std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = "+00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digits(zone.substr(1, 2)) &&
             digits(zone.substr(4, 2))) {
    offset = std::string(zone);
  } else {
    return std::nullopt;
  }
  return fmt::format("{} {} {}", t.substr(0, 10), time, offset);
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdateChecker& checker) {
  std::string path = std::string(kReleasePathTemplate);
  path = replace_all(path, "{{target}}", update_target());
  path = replace_all(path, "{{arch}}", update_arch());
  path = replace_all(path, "{{current_version}}", checker.current_version);
  const std::string url = checker.settings.host + path;

  auto answer = get_update_host_file(checker.settings, url, checker.timeout, checker.headers);
  if (!answer) return fail(answer.error());
  // 204 is tested before the error check: it means nothing is newer, and no signature is fetched.
  if (answer->status == 204) return std::optional<AvailableUpdate>{};
  if (auto error = http_error_text(*answer)) return fail(*error);
  // Any other answer that is not 200, such as a redirect, is refused rather than read as a record.
  if (answer->status != 200) return fail("Unexpected answer from the update host: HTTP " +
                                         cloud::http_status_text(answer->status));

  auto signature = get_update_host_file(checker.settings, url + ".sig", checker.timeout, checker.headers);
  if (!signature) return fail(signature.error());
  // A missing signature gets its own message; other 4xx and 5xx answers return their HTTP text.
  if (signature->status == 404) return fail(std::string("The release record could not be verified: no signature"));
  if (auto error = http_error_text(*signature)) return fail(*error);
  // Verification covers the exact bytes of the record body, with kReleaseRecordFile as the file
  // name the signature must carry.
  if (auto verified = verify_minisign(checker.settings.public_key, signature->body, answer->body, kReleaseRecordFile);
      !verified) {
    return fail("The release record could not be verified: " + verified.error());
  }

  auto record = json::parse_json(answer->body);
  if (!record) return fail("Invalid release record: " + record.error());
  if (!record->is_object()) return fail(std::string("Invalid release record: not a JSON object"));
  auto version = text_member(*record, "version");
  if (!version) return fail(std::string("Invalid release record: no version"));
  auto download = text_member(*record, "url");
  if (!download) return fail(std::string("Invalid release record: no url"));
  // A version that does not parse fails the check. A version equal to or older than the running
  // one yields no update, so an older release is never offered.
  const auto order = compare_versions(*version, checker.current_version);
  if (!order) return fail("Invalid release record: unreadable version " + *version);
  if (*order <= 0) return std::optional<AvailableUpdate>{};

  AvailableUpdate update;
  // The version as the host spells it, without a leading "v".
  update.version = (version->starts_with('v') || version->starts_with('V')) ? version->substr(1) : *version;
  update.current_version = checker.current_version;
  // An unreadable pub_date leaves the date empty instead of failing the check; notes are optional
  // in the same way.
  if (auto date = text_member(*record, "pub_date")) update.date = release_date_text(*date);
  update.body = text_member(*record, "notes");
  update.download_url = *download;
  update.raw = *record;
  return std::optional<AvailableUpdate>(std::move(update));
}

json::Json update_description(const AvailableUpdate& update) {
  // Missing notes or a missing date become JSON null, so the description always carries the same
  // six keys.
  return json::Json{{"body", update.body ? json::Json(*update.body) : json::Json(nullptr)},
                    {"currentVersion", update.current_version},
                    {"date", update.date ? json::Json(*update.date) : json::Json(nullptr)},
                    {"downloadUrl", update.download_url},
                    {"raw", update.raw},
                    {"version", update.version}};
}

Result<json::Json> check_for_updates() {
  auto checker = update_check_headers();
  if (!checker) return fail(checker.error());
  auto found = check_for_update(*checker);
  if (!found) return fail(found.error());
  return json::Json{{"supported", true}, {"update", *found ? update_description(**found) : json::Json(nullptr)}};
}

}  // namespace korvanel::updates
