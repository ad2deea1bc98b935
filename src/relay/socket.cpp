/*
 * Splits relay WebSocket URLs into scheme, host, port, Host header and target, and builds the TLS
 * client context that verifies relay servers.
 */
#include "relay/socket.hpp"

namespace korvanel::relay {

Result<SocketUrl> parse_socket_url(std::string_view url) {
  SocketUrl out;
  if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return fail("Relay URL must use ws or wss");
  }
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  // A colon separates a port only if no ']' follows it. In "[::1]" the colon sits inside the
  // brackets, so there is no port; "[::1]:8443" gives port 8443. "host:" gives an empty port and
  // fails below.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
    out.port = out.tls ? "443" : "80";
  }
  // Brackets are stripped for resolving, while host_header keeps the authority as written.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty() || out.port.empty()) return fail("Relay URL has no host");
  out.host_header = std::string(authority);
  return out;
}

Result<std::shared_ptr<asio::ssl::context>> relay_tls_context(const cloud::CloudEndpoints& endpoints) {
  namespace ssl = asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::beast::error_code ec;
  // The system trust store is loaded first, and an extra CA file adds to it rather than replacing
  // it.
  context->set_default_verify_paths(ec);
  if (ec) return fail("Relay TLS set-up failed: " + ec.message());
  if (endpoints.extra_ca_file) {
    context->load_verify_file(*endpoints.extra_ca_file, ec);
    if (ec) return fail("Relay TLS set-up failed: " + ec.message());
  }
  // With verify_peer the handshake fails on a certificate that does not chain to a loaded CA.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace korvanel::relay
