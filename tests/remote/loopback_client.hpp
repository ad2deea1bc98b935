#pragma once
// A real HTTP and WebSocket client for the remote host's loopback tests.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::testing {

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection; a connection failure answers status 0.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers = {}, const std::string& body = {});

// The cookie a successful POST /login sets ("korvanel_session=<token>"), or
// nothing when the login did not succeed.
std::optional<std::string> login(std::uint16_t port, const std::string& password);

// A WebSocket connection, or the HTTP status that refused the upgrade.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;

  // 101 when upgraded, else the refusal's status (0: no connection).
  unsigned connect(std::uint16_t port, const std::string& target, const HeaderList& headers = {});
  bool send_text(const std::string& text);
  // The next text frame, or nothing on close, error or timeout.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the host closed the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout);
  // Stops reading from the socket for good (a stalled browser); the kernel
  // buffers fill and the host must cope.
  void set_receive_buffer(int bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanel::testing
