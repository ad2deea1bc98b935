/*
 * Decides which cloud origins a call uses, then builds and checks the URLs sent to them.
 * cloud_endpoints starts from the fixed release origins. Only when the test-endpoints macro is
 * defined does it override each origin from the environment, after origin() has vetted the value,
 * and any accepted override also permits plain http/ws. cloud_url is where ids enter paths, each
 * as one percent-encoded segment. cloud_scheme_allowed checks a finished URL's scheme against
 * those endpoints.
 */
#include "cloud/endpoints.hpp"

#include <cstdlib>

namespace korvanel::cloud {
namespace {

#ifdef KORVANEL_CLOUD_TEST_ENDPOINTS
constexpr bool kTestEndpoints = true;
#else
constexpr bool kTestEndpoints = false;
#endif

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to the empty string both count as absent, so an empty setting
  // never overrides a release origin.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// "http(s)://host[:port]" with nothing after it but one optional slash.
std::optional<std::string> origin(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  // Letters, digits, dots, hyphens, colons and brackets allow a host, a port and a bracketed IPv6
  // literal; a path, query, '@' or further slash rejects the whole value.
  for (const char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return text;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20" and "/" becomes "%2F", so an id
      // can never add a path segment.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool test_endpoints_build() { return kTestEndpoints; }

std::optional<std::string> test_endpoint_setting(const char* name) {
  // In builds without the test macro, the environment is never read and every setting is absent.
  if constexpr (kTestEndpoints) return env(name);
  return std::nullopt;
}

CloudEndpoints cloud_endpoints() {
  CloudEndpoints endpoints{std::string(kReleaseRelayBase), std::string(kReleaseWebBase), false, std::nullopt};
  if constexpr (kTestEndpoints) {
    // and_then drops anything that is not a bare http(s) origin, so a malformed override leaves
    // the release origin in place; either accepted override allows plain transports for both
    // services.
    if (auto relay = env(kTestRelayUrlEnv).and_then(origin)) {
      endpoints.relay_base = *relay;
      endpoints.allow_plain = true;
    }
    if (auto web = env(kTestWebUrlEnv).and_then(origin)) {
      endpoints.web_base = *web;
      endpoints.allow_plain = true;
    }
    // Unlike the URLs, the CA file path is taken as given.
    endpoints.extra_ca_file = env(kTestCaFileEnv);
  }
  return endpoints;
}

std::string relay_socket_base(const CloudEndpoints& endpoints) {
  const std::string_view base = endpoints.relay_base;
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return std::string(base);
}

Result<std::string> cloud_url(std::string_view base, std::string_view path, std::initializer_list<std::string_view> ids) {
  std::string url(base);
  auto next = ids.begin();
  std::size_t at = 0;
  for (;;) {
    // Each search resumes just past the previous hole. For example, "/api/instances/{}/heartbeat"
    // with id "a b" gives base + "/api/instances/a%20b/heartbeat".
    const auto hole = path.find("{}", at);
    if (hole == std::string_view::npos) break;
    if (next == ids.end()) return fail("Invalid cloud path: more places than ids");
    const std::string_view id = *next++;
    // These checks run before anything is appended, so a refused id leaves no partial URL.
    if (id.empty()) return fail("Invalid cloud path segment: empty id");
    if (id == "." || id == "..") return fail("Invalid cloud path segment: " + std::string(id));
    url += path.substr(at, hole - at);
    url += percent_encode(id);
    at = hole + 2;
  }
  // Ids must match holes exactly; spare ids are an error rather than being ignored.
  if (next != ids.end()) return fail("Invalid cloud path: more ids than places");
  url += path.substr(at);
  return url;
}

bool cloud_scheme_allowed(const CloudEndpoints& endpoints, std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("wss://")) return true;
  return endpoints.allow_plain && (url.starts_with("http://") || url.starts_with("ws://"));
}

}  // namespace korvanel::cloud
