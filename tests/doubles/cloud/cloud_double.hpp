#pragma once
// A stand-in for the cloud on loopback: the relay service, the web
// dashboard and a control listener through which a test (or a person
// driving the program by hand) mints one-time codes, registers device keys,
// scripts faults per route and reads the request log with each proof's
// verdict. Every DPoP proof that reaches it is checked; routes answer only
// on their own listener (elsewhere 404).
//
// It runs on a thread of its own, in-process for tests or as the program
// cloud-double. Routes are added with add_route; the device routes live in
// device_routes.cpp, and each later family of routes gets a file like it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::doubles {

enum class Listener { Relay, Web, Control, Update };
const char* listener_name(Listener listener);

struct DoubleRequest {
  Listener listener = Listener::Relay;
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', may be empty
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // What the client addressed when a TLS front passed the request on
  // ("https://localhost:<port>"); empty for the listener's own URL.
  std::string origin;
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct DoubleReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // What the log shows as the proof's verdict when the route judged a proof
  // of its own (one carried in the body); none keeps the header's verdict.
  std::optional<std::string> proof_verdict;
  static DoubleReply json(int status, const json::Json& body);
};

// {"error": error, "reason": reason} (no reason when empty) with the status.
DoubleReply refused(int status, const char* error, const std::string& reason = {});
// 400 {"error": reason}: a request the double cannot use.
DoubleReply bad(const std::string& reason);
DoubleReply html(int status, std::string body);
// A string member of a JSON object; none when absent or not a string.
std::optional<std::string> text_member(const json::Json& object, const char* key);
// A form-encoded query as a map (the last of a repeated key wins).
std::map<std::string, std::string> query_map(std::string_view query);

// What the double made of a request's DPoP header before the route ran.
struct ProofVerdict {
  bool present = false;
  bool accepted = false;
  std::string reason;      // "accepted", "missing" or why it was refused
  std::string thumbprint;  // of the proof's key, when accepted
  std::optional<std::string> bearer;
};

struct LoggedRequest {
  std::string listener;
  std::string method;
  std::string target;
  int status = 0;  // 0 when the connection was dropped
  std::string proof;
  bool bearer = false;
  std::uint64_t at_ms = 0;
};

// Changes the answer of the next `count` requests to one route.
struct Fault {
  std::string method;
  std::string path;
  std::optional<int> status;
  std::optional<std::string> body;
  std::uint64_t delay_ms = 0;
  bool drop = false;
  std::uint32_t count = 1;
};

struct DeviceRecord {
  std::string instance_id;
  bool active = true;
};

struct TokenRecord {
  std::string thumbprint;
  std::string subject;
  std::uint64_t expires_at_ms = 0;
};

class CloudDouble;
class ControllerWorld;  // controller_world.hpp
class RelayHub;
class UpdateHost;  // update_routes.hpp
class TlsFront;    // tls_front.hpp
struct TestServerCertificate;
using RouteHandler = std::function<DoubleReply(CloudDouble&, const DoubleRequest&, const ProofVerdict&)>;

class CloudDouble {
 public:
  CloudDouble();
  ~CloudDouble();
  CloudDouble(const CloudDouble&) = delete;
  CloudDouble& operator=(const CloudDouble&) = delete;

  // Binds the three listeners on 127.0.0.1 with system-chosen ports.
  Status start();
  void stop();

  std::string relay_url() const;  // "http://127.0.0.1:<port>"
  std::string web_url() const;
  std::string control_url() const;
  std::string update_url() const;  // the update host

  // TLS in front of the relay listener with `certificate` (tls_front.hpp);
  // a second call replaces the front. Its URL names `host`:
  // "https://<host>:<port>".
  Status start_tls_relay(const TestServerCertificate& certificate);
  std::string tls_relay_url(const std::string& host) const;
  TlsFront* tls_relay() const;

  // A "{}" segment of `path` matches any one segment. A route added later
  // replaces an earlier one it overlaps.
  void add_route(Listener listener, std::string method, std::string path, RouteHandler handler);

  // One-time codes: each is consumed by its first use.
  std::string mint_code(json::Json payload = json::Json::object());
  std::optional<json::Json> consume_code(const std::string& code);

  void register_device(const std::string& thumbprint, DeviceRecord record);
  // The instance's earlier keys stop being active; this one becomes its key.
  void pair_device(const std::string& thumbprint, const std::string& instance_id);
  bool instance_known(const std::string& instance_id) const;
  std::optional<DeviceRecord> device(const std::string& thumbprint) const;
  // "expiresIn" of the device tokens it issues; none leaves the member out.
  void set_token_lifetime(std::optional<std::int64_t> seconds);
  std::optional<std::int64_t> token_lifetime() const;
  std::string issue_token(const std::string& thumbprint, const std::string& subject);
  std::optional<TokenRecord> token(const std::string& access_token) const;

  // Heartbeat bodies as received, oldest first, with the instance they named.
  struct Heartbeat {
    std::string instance_id;
    json::Json body;
  };
  void record_heartbeat(Heartbeat heartbeat);
  std::vector<Heartbeat> heartbeats() const;

  void add_fault(Fault fault);
  std::vector<LoggedRequest> requests() const;
  // The relay sockets (relay_routes.hpp).
  RelayHub& relay();
  // What the double makes of a request's proof, and a line in its log; for
  // routes served outside add_route (the sockets).
  ProofVerdict judge_request(const DoubleRequest& request);
  void log_request(const DoubleRequest& request, const std::string& target, int status, const std::string& proof);
  void clear_requests();

  // The controllers, organisations and workstations of the controller
  // routes.
  ControllerWorld& controllers() { return *controllers_; }
  // The releases, manifest and assets of the update host.
  UpdateHost& updates() { return *updates_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<ControllerWorld> controllers_;
  std::shared_ptr<UpdateHost> updates_;
};

// The device routes: POST /api/device/token, /api/device/exchange and
// /api/instances/{id}/heartbeat on the relay listener.
void install_device_routes(CloudDouble& cloud);
// The dashboard's pages on the web listener: /auth/device, /dashboard.
void install_web_routes(CloudDouble& cloud);
// The control routes (codes, devices, faults, token lifetime, request log).
void install_control_routes(CloudDouble& cloud);
// The controller routes of both listeners and the dashboard's controller
// page (controller_routes.cpp); what they know.
std::shared_ptr<ControllerWorld> install_controller_routes(CloudDouble& cloud);
// The update host (update_routes.cpp).
std::shared_ptr<UpdateHost> install_update_routes(CloudDouble& cloud);

json::Json logged_request_json(const LoggedRequest& request);

}  // namespace korvanel::doubles
