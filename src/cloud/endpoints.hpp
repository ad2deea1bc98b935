#pragma once
// Where the cloud is: the relay service and the web dashboard. Release
// builds know two fixed https origins and speak only https/wss with
// verification, because the relay's TLS identity is what guards every
// relayed command. A build configured with KORVANEL_CLOUD_TEST_ENDPOINTS
// (test builds only) may point both at a local double through the
// environment, speak plain http/ws to it and trust one more CA file.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::cloud {

inline constexpr std::string_view kReleaseRelayBase = "https://relay.korvanel.dev";
inline constexpr std::string_view kReleaseWebBase = "https://app.korvanel.dev";

// Read only by builds with KORVANEL_CLOUD_TEST_ENDPOINTS.
inline constexpr const char* kTestRelayUrlEnv = "KORVANEL_TEST_CLOUD_RELAY_URL";
inline constexpr const char* kTestWebUrlEnv = "KORVANEL_TEST_CLOUD_WEB_URL";
inline constexpr const char* kTestCaFileEnv = "KORVANEL_TEST_CLOUD_CA_FILE";

struct CloudEndpoints {
  std::string relay_base;  // scheme and host (and port), no trailing slash
  std::string web_base;
  bool allow_plain = false;                  // http and ws accepted
  std::optional<std::string> extra_ca_file;  // trusted besides the system's
};

// True when this build may be pointed at a double.
bool test_endpoints_build();

// The non-empty value of a test-only setting in the environment; none in
// builds that may not be pointed at a double.
std::optional<std::string> test_endpoint_setting(const char* name);

// The endpoints for this call (the environment is read every time, so a
// test may change it between calls).
CloudEndpoints cloud_endpoints();

// The relay's socket origin: "https" → "wss", "http" → "ws".
std::string relay_socket_base(const CloudEndpoints& endpoints);

// The one builder of cloud URLs: `path` with each "{}" replaced by the next
// id as one percent-encoded path segment. An empty id, "." and ".." are
// refused, so no id can name another route.
Result<std::string> cloud_url(std::string_view base, std::string_view path,
                              std::initializer_list<std::string_view> ids = {});

// Whether a URL's scheme is one the endpoints allow (https/wss; http/ws too
// when plain transports are allowed).
bool cloud_scheme_allowed(const CloudEndpoints& endpoints, std::string_view url);

}  // namespace korvanel::cloud
