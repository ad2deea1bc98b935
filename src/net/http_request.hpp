#pragma once
// An HTTP request as plain data, as the loopback server hands it to a
// route handler, and the checks both our servers make on its headers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel::net {

struct HttpRequest {
  std::string method;  // as sent: "GET"
  std::string target;  // path and query, as sent
  unsigned version = 11;
  bool keep_alive = true;
  // A WebSocket handshake (GET, HTTP/1.1, Connection: upgrade, Upgrade: websocket).
  bool websocket_upgrade = false;
  // Names in lower case, in the order received; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (any letter case); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target before any "?", and what follows it (empty without one).
  std::string_view path() const;
  std::string_view query() const;
};

// Tab and the printable ASCII range: header values with anything else
// cannot be read as text.
bool visible_ascii(std::string_view value);

// Constant-time for equal lengths, so that a caller cannot find a secret
// byte by byte from answer times. An empty `expected` matches nothing.
bool secrets_equal(std::string_view given, std::string_view expected);

enum class BearerCheck { Accepted, Missing, NotBearer, WrongToken };

// The Authorization header against "Bearer <token>". A value that is not
// visible ASCII counts as missing.
BearerCheck check_bearer(std::optional<std::string_view> authorization, std::string_view token);

// Every value of the cookies named `name` in a Cookie header, in order
// (browsers send the most specific path first). Nothing when the header
// is not visible ASCII.
std::vector<std::string_view> cookie_values(std::string_view cookie_header, std::string_view name);

}  // namespace korvanel::net
