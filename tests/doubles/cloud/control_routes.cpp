// The control listener: how a test steers the double over HTTP when it runs
// as the program cloud-double.
//   POST   /control/codes           any JSON payload → {"code"}
//   POST   /control/devices         {"thumbprint","instanceId","active"?}
//   POST   /control/faults          {"method","path","status"?,"body"?,"delayMs"?,"drop"?,"count"?}
//   PUT    /control/token-lifetime  {"expiresIn": seconds or null}
//   GET    /control/requests        the request log, oldest first
//   DELETE /control/requests        empties it
//   GET    /control/heartbeats      the heartbeat bodies received, oldest first
#include "doubles/cloud/cloud_double.hpp"

namespace korvanel::doubles {
namespace {

Result<json::Json> body_object(const DoubleRequest& request) {
  if (request.body.empty()) return json::Json::object();
  auto value = json::parse_json(request.body, json::Duplicates::Reject);
  if (!value || !value->is_object()) return fail("the body is not a JSON object");
  return value;
}

template <class T>
T member_or(const json::Json& object, const char* key, T fallback) {
  if (!object.contains(key) || object[key].is_null()) return fallback;
  return object[key].get<T>();
}

DoubleReply mint_code(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict&) {
  auto payload = body_object(request);
  if (!payload) return bad(payload.error());
  return DoubleReply::json(200, {{"code", cloud.mint_code(*payload)}});
}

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

DoubleReply list_requests(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  json::Json out = json::Json::array();
  for (const auto& request : cloud.requests()) out.push_back(logged_request_json(request));
  return DoubleReply::json(200, out);
}

DoubleReply list_heartbeats(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  json::Json out = json::Json::array();
  for (const auto& beat : cloud.heartbeats()) out.push_back({{"instanceId", beat.instance_id}, {"body", beat.body}});
  return DoubleReply::json(200, out);
}

DoubleReply clear_requests(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict&) {
  cloud.clear_requests();
  return DoubleReply::json(200, json::Json::object());
}

}  // namespace

void install_control_routes(CloudDouble& cloud) {
  cloud.add_route(Listener::Control, "POST", "/control/codes", mint_code);
  cloud.add_route(Listener::Control, "POST", "/control/devices", add_device);
  cloud.add_route(Listener::Control, "POST", "/control/faults", add_fault);
  cloud.add_route(Listener::Control, "PUT", "/control/token-lifetime", token_lifetime);
  cloud.add_route(Listener::Control, "GET", "/control/requests", list_requests);
  cloud.add_route(Listener::Control, "DELETE", "/control/requests", clear_requests);
  cloud.add_route(Listener::Control, "GET", "/control/heartbeats", list_heartbeats);
}

}  // namespace korvanel::doubles
