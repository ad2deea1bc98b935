#pragma once
// A blocking HTTP/1.1 client for tests of our loopback servers: one request
// per connection.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvanel::testing {

struct HttpAnswer {
  int status = 0;  // 0: no connection or no answer
  std::string content_type;
  std::string location;  // the Location header of a redirect, or empty
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> authorization;
  std::optional<std::string> body;
  std::optional<std::string> content_type = "application/json";
};

HttpAnswer http_request(std::uint16_t port, const HttpRequest& request);

}  // namespace korvanel::testing
