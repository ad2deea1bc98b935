#pragma once
// The one HTTP client of the cloud calls (libcurl): time-outs per call, TLS
// verified with the host name checked, no redirects, answers capped at
// 4 MiB, only the schemes the endpoints allow. Error texts name what failed
// and never carry a request header, since they reach the relay log.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/endpoints.hpp"

namespace korvanel::cloud {

inline constexpr std::size_t kMaxCloudAnswerBytes = 4u << 20;

struct CloudTimeouts {
  std::chrono::milliseconds total;
  std::chrono::milliseconds connect;
};
inline constexpr CloudTimeouts kDeviceTokenTimeouts{std::chrono::seconds(12), std::chrono::seconds(8)};

struct CloudHeader {
  std::string name;
  std::string value;
};

struct CloudRequest {
  std::string method = "GET";
  std::string url;
  std::vector<CloudHeader> headers;
  std::optional<std::string> body;
  CloudTimeouts timeouts = kDeviceTokenTimeouts;
};

struct CloudResponse {
  long status = 0;
  std::string body;
};

// Any answer that arrived, whatever its status; the transport's own reason
// when none did.
Result<CloudResponse> cloud_http_send(const CloudEndpoints& endpoints, const CloudRequest& request);

// "401 Unauthorized"; "<number> <unknown status code>" for an unlisted one.
std::string http_status_text(long status);

// A header value may not hold CR, LF, NUL or another control character.
Status check_header_value(std::string_view value);

}  // namespace korvanel::cloud
