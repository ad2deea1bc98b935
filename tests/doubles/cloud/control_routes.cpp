// The control listener: how a test steers the double over HTTP when it runs
// as the program cloud-double.
//   POST   /control/codes           any JSON payload → {"code"}
//   POST   /control/devices         {"thumbprint","instanceId","active"?}
//   POST   /control/faults          {"method","path","status"?,"body"?,"delayMs"?,"drop"?,"count"?}
//   PUT    /control/token-lifetime  {"expiresIn": seconds or null}
//   GET    /control/requests        the request log, oldest first
//   DELETE /control/requests        empties it
//   GET    /control/heartbeats      the heartbeat bodies received, oldest first
// and for the relay sockets:
//   POST   /control/relay/host-faults    {"kind","count"?,"status"?,"closeCode"?,"closeReason"?,"afterMs"?,"challengeId"?}
//                                        for the next host connection attempts; kind: refuse, stall,
//                                        close, reset, silence, garbage, challenge
//   POST   /control/relay/client-faults  {"kind","count"?,"status"?,"closeCode"?,"closeReason"?,"text"?,"afterMs"?}
//                                        kind: refuse, stall, close, text, silence, reset
//   POST   /control/relay/hosts/{id}/drop    ends the instance's host socket now: a reset, or with
//                                        {"close": true,"code"?,"reason"?} a close frame → {"dropped","connection"}
//   POST   /control/relay/clients/{id}/drop  resets the instance's client sockets now → {"dropped"}
//   GET    /control/relay/sockets        the sockets held now and the counters of each instance
//   GET    /control/relay/hosts/{id}/frames  the frames its host sent, with their connection numbers
#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/relay_routes.hpp"

namespace korvanel::doubles {
namespace {

// Turns the request body into a JSON object. An empty body counts as {}, so routes whose members
// are all optional accept a bare POST. Duplicate keys, arrays and scalars fail, and callers answer
// 400.
Result<json::Json> body_object(const DoubleRequest& request) {
  if (request.body.empty()) return json::Json::object();
  auto value = json::parse_json(request.body, json::Duplicates::Reject);
  if (!value || !value->is_object()) return fail("the body is not a JSON object");
  return value;
}

// Returns the member when it is present and not null, and the fallback otherwise. A member of the
// wrong type makes get throw; each caller's try block turns that json::Json::exception into a 400.
template <class T>
T member_or(const json::Json& object, const char* key, T fallback) {
  if (!object.contains(key) || object[key].is_null()) return fallback;
  return object[key].get<T>();
}

// The whole body object is the payload stored behind the code. An empty body therefore mints a
// code whose payload is {}.
DoubleReply mint_code(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto payload = body_object(request);
  if (!payload) return bad(payload.error());
  return DoubleReply::json(200, {{"code", cloud.mint_code(*payload)}});
}

// Only "thumbprint" is required: at() throws when it is absent, which gives a 400. "instanceId"
// defaults to "instance-1" and "active" defaults to true, so {"thumbprint":"t"} registers an
// active key of instance-1.
DoubleReply add_device(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto body = body_object(request);
  if (!body) return bad(body.error());
  try {
    const auto thumbprint = body->at("thumbprint").get<std::string>();
    cloud.register_device(thumbprint, DeviceRecord{member_or<std::string>(*body, "instanceId", "instance-1"),
                                                   member_or<bool>(*body, "active", true)});
  } catch (const json::Json::exception& e) {
    return bad(e.what());
  }
  return DoubleReply::json(200, json::Json::object());
}

// "method" and "path" are required. Status and body stay unset unless given, so a fault with only
// {"delayMs":500} delays the route's own answer rather than replacing it. Missing delayMs, drop
// and count become 0, false and 1, so the fault covers one request.
DoubleReply add_fault(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto body = body_object(request);
  if (!body) return bad(body.error());
  try {
    Fault fault;
    fault.method = body->at("method").get<std::string>();
    fault.path = body->at("path").get<std::string>();
    if (body->contains("status") && !(*body)["status"].is_null()) fault.status = (*body)["status"].get<int>();
    if (body->contains("body") && !(*body)["body"].is_null()) fault.body = (*body)["body"].get<std::string>();
    fault.delay_ms = member_or<std::uint64_t>(*body, "delayMs", 0);
    fault.drop = member_or<bool>(*body, "drop", false);
    fault.count = member_or<std::uint32_t>(*body, "count", 1);
    cloud.add_fault(std::move(fault));
  } catch (const json::Json::exception& e) {
    return bad(e.what());
  }
  return DoubleReply::json(200, json::Json::object());
}

// A missing or null expiresIn clears the lifetime, and tokens then leave the member out. Only a
// JSON integer sets it: 3600 is accepted, while 3600.0 or "3600" get a 400. The sign is not
// checked.
DoubleReply token_lifetime(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto body = body_object(request);
  if (!body) return bad(body.error());
  if (!body->contains("expiresIn") || (*body)["expiresIn"].is_null()) {
    cloud.set_token_lifetime(std::nullopt);
  } else if ((*body)["expiresIn"].is_number_integer()) {
    cloud.set_token_lifetime((*body)["expiresIn"].get<std::int64_t>());
  } else {
    return bad("expiresIn must be a whole number or null");
  }
  return DoubleReply::json(200, json::Json::object());
}

// Copies the log through requests() and writes each entry with logged_request_json, oldest first.
DoubleReply list_requests(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  json::Json out = json::Json::array();
  for (const auto& request : cloud.requests()) out.push_back(logged_request_json(request));
  return DoubleReply::json(200, out);
}

// Each heartbeat becomes {"instanceId","body"}, with the body exactly as it was received.
DoubleReply list_heartbeats(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  json::Json out = json::Json::array();
  for (const auto& beat : cloud.heartbeats()) out.push_back({{"instanceId", beat.instance_id}, {"body", beat.body}});
  return DoubleReply::json(200, out);
}

DoubleReply clear_requests(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  cloud.clear_requests();
  return DoubleReply::json(200, json::Json::object());
}

// The id in "/control/relay/<kind>/<id>/<verb>".
std::string instance_segment(const DoubleRequest& request) {
  const auto end = request.path.rfind('/');
  const auto start = request.path.rfind('/', end - 1) + 1;
  return request.path.substr(start, end - start);
}

// A linear, case-sensitive lookup of the name in the table. An unknown name gives none, and the
// caller answers 400 instead of guessing a kind.
template <class Kind>
std::optional<Kind> kind_named(const std::string& name, std::initializer_list<std::pair<const char*, Kind>> table) {
  for (const auto& [text, kind] : table) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// The members host and client faults share.
template <class SocketFault>
void read_socket_fault(const json::Json& body, SocketFault& fault) {
  fault.status = member_or<int>(body, "status", fault.status);
  fault.close_code = member_or<std::uint16_t>(body, "closeCode", fault.close_code);
  fault.close_reason = member_or<std::string>(body, "closeReason", "");
  fault.after_ms = member_or<std::uint64_t>(body, "afterMs", 0);
  fault.count = member_or<std::uint32_t>(body, "count", 1);
}

// "kind" is required and must be one of the seven names in the table. challengeId defaults to
// empty. The fault is queued on the relay hub for the next host connection attempts.
DoubleReply add_host_fault(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto body = body_object(request);
  if (!body) return bad(body.error());
  using Kind = HostFault::Kind;
  try {
    HostFault fault;
    const auto kind = kind_named<Kind>(body->at("kind").get<std::string>(),
                                       {{"refuse", Kind::Refuse}, {"stall", Kind::Stall}, {"close", Kind::Close},
                                        {"reset", Kind::Reset}, {"silence", Kind::Silence},
                                        {"garbage", Kind::Garbage}, {"challenge", Kind::Challenge}});
    if (!kind) return bad("unknown host fault kind");
    fault.kind = *kind;
    read_socket_fault(*body, fault);
    fault.challenge_id = member_or<std::string>(*body, "challengeId", "");
    cloud.relay().add_host_fault(std::move(fault));
  } catch (const json::Json::exception& e) {
    return bad(e.what());
  }
  return DoubleReply::json(200, json::Json::object());
}

// Like the host faults, but with six kinds and a "text" member instead of challengeId.
DoubleReply add_client_fault(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto body = body_object(request);
  if (!body) return bad(body.error());
  using Kind = ClientFault::Kind;
  try {
    ClientFault fault;
    const auto kind = kind_named<Kind>(body->at("kind").get<std::string>(),
                                       {{"refuse", Kind::Refuse}, {"stall", Kind::Stall}, {"close", Kind::Close},
                                        {"text", Kind::Text}, {"silence", Kind::Silence}, {"reset", Kind::Reset}});
    if (!kind) return bad("unknown client fault kind");
    fault.kind = *kind;
    read_socket_fault(*body, fault);
    fault.text = member_or<std::string>(*body, "text", "");
    cloud.relay().add_client_fault(std::move(fault));
  } catch (const json::Json::exception& e) {
    return bad(e.what());
  }
  return DoubleReply::json(200, json::Json::object());
}

// The connection number is looked up before dropping, while the host is still held. If several
// entries name the instance, the last one wins; 0 means none was held. With "close", dropped is
// what close_host reports, and the code defaults to 1000. Otherwise dropped only says whether a
// host was held, and drop_host runs either way. An empty body means a reset.
DoubleReply drop_host(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto body = body_object(request);
  if (!body) return bad(body.error());
  const std::string instance_id = instance_segment(request);
  std::uint64_t connection = 0;
  for (const auto& host : cloud.relay().held_hosts()) {
    if (host.instance_id == instance_id) connection = host.connection;
  }
  bool dropped = false;
  try {
    if (member_or<bool>(*body, "close", false)) {
      dropped = cloud.relay().close_host(instance_id, member_or<std::uint16_t>(*body, "code", 1000),
                                         member_or<std::string>(*body, "reason", ""));
    } else {
      dropped = connection != 0;
      cloud.relay().drop_host(instance_id);
    }
  } catch (const json::Json::exception& e) {
    return bad(e.what());
  }
  return DoubleReply::json(200, {{"dropped", dropped}, {"connection", connection}});
}

// Counts the open client sockets before dropping them, so the reply reports how many this call
// ended and not what remains afterwards.
DoubleReply drop_clients(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  const std::string instance_id = instance_segment(request);
  const std::size_t open = cloud.relay().open_clients(instance_id);
  cloud.relay().drop_clients(instance_id);
  return DoubleReply::json(200, {{"dropped", open}});
}

// hosts and clients list the sockets held now. instances maps each id the hub knows to its online
// flag and counters, so a test can check reconnection attempts as well as open sockets.
DoubleReply list_sockets(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  auto& hub = cloud.relay();
  json::Json hosts = json::Json::array();
  for (const auto& host : hub.held_hosts()) {
    hosts.push_back({{"instanceId", host.instance_id}, {"connection", host.connection}});
  }
  json::Json clients = json::Json::array();
  for (const auto& client : hub.held_clients()) {
    clients.push_back({{"instanceId", client.instance_id}, {"clientId", client.client_id}});
  }
  json::Json instances = json::Json::object();
  for (const auto& id : hub.instances()) {
    instances[id] = {{"hostOnline", hub.host_online(id)},
                     {"hostConnections", hub.host_connections(id)},
                     {"hostAttempts", hub.host_attempts(id)},
                     {"clientAttempts", hub.client_attempts(id)},
                     {"openClients", hub.open_clients(id)}};
  }
  return DoubleReply::json(200, {{"hosts", hosts}, {"clients", clients}, {"instances", instances}});
}

// Each frame carries its connection number, so a test can tell which frames came over which
// reconnection of the host.
DoubleReply list_host_frames(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  json::Json out = json::Json::array();
  for (const auto& frame : cloud.relay().host_frames(instance_segment(request))) {
    out.push_back({{"connection", frame.connection}, {"frame", frame.frame}});
  }
  return DoubleReply::json(200, out);
}

}  // namespace

// Every route is on the Control listener, so the relay and web listeners answer 404 for these
// paths. Each {} segment matches one instance id, which instance_segment reads back out of the
// path.
void install_control_routes(CloudDouble& cloud) {
  cloud.add_route(Listener::Control, "POST", "/control/codes", mint_code);
  cloud.add_route(Listener::Control, "POST", "/control/devices", add_device);
  cloud.add_route(Listener::Control, "POST", "/control/faults", add_fault);
  cloud.add_route(Listener::Control, "PUT", "/control/token-lifetime", token_lifetime);
  cloud.add_route(Listener::Control, "GET", "/control/requests", list_requests);
  cloud.add_route(Listener::Control, "DELETE", "/control/requests", clear_requests);
  cloud.add_route(Listener::Control, "GET", "/control/heartbeats", list_heartbeats);
  cloud.add_route(Listener::Control, "POST", "/control/relay/host-faults", add_host_fault);
  cloud.add_route(Listener::Control, "POST", "/control/relay/client-faults", add_client_fault);
  cloud.add_route(Listener::Control, "POST", "/control/relay/hosts/{}/drop", drop_host);
  cloud.add_route(Listener::Control, "POST", "/control/relay/clients/{}/drop", drop_clients);
  cloud.add_route(Listener::Control, "GET", "/control/relay/sockets", list_sockets);
  cloud.add_route(Listener::Control, "GET", "/control/relay/hosts/{}/frames", list_host_frames);
}

}  // namespace korvanel::doubles
