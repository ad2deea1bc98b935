// The dashboard's pages that the program opens in the browser. The sign-in
// page signs a made-up user in at once: it mints a one-time code (for the
// instance the page was asked about, so that signing in again re-pairs it)
// and sends the browser back to the loopback callback it was given.
#include <charconv>
#include <map>

#include "base/encoding.hpp"
#include "doubles/cloud/cloud_double.hpp"

namespace korvanel::doubles {
namespace {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


DoubleReply device_sign_in_page(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto query = query_map(request.query);
  unsigned port = 0;
  const std::string& port_text = query["port"];
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535 ||
      query["nonce"].empty() || query["device_type"] != "desktop") {
    return html(400, "<!DOCTYPE html><title>Bad sign-in request</title>");
  }
  json::Json payload = {{"email", query.contains("email") ? query["email"] : "user@example.test"},
                        {"name", "Test User"},
                        {"os", query["os"]}};
  if (query.contains("instance_id")) payload["instanceId"] = query["instance_id"];
  const std::string code = cloud.mint_code(payload);
  DoubleReply reply = html(302, "");
  reply.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?code=" +
                                             form_encode(code) + "&nonce=" + form_encode(query["nonce"]));
  return reply;
}

DoubleReply dashboard(CloudDouble&, const DoubleRequest&, const ProofVerdict&) {
  return html(200, "<!DOCTYPE html><html><head><title>Dashboard</title></head><body><h1>Dashboard</h1></body></html>");
}

}  // namespace

void install_web_routes(CloudDouble& cloud) {
  cloud.add_route(Listener::Web, "GET", "/auth/device", device_sign_in_page);
  cloud.add_route(Listener::Web, "GET", "/dashboard", dashboard);
}

}  // namespace korvanel::doubles
