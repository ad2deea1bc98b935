// The device side of the relay service: what the workstation calls with its
// own key.
#include "doubles/cloud/cloud_double.hpp"

namespace korvanel::doubles {
namespace {

DoubleReply refused(int status, const char* error, const std::string& reason = {}) {
  json::Json body = {{"error", error}};
  if (!reason.empty()) body["reason"] = reason;
  return DoubleReply::json(status, body);
}

// A refresh proves the key alone: no bearer, a good proof of a registered,
// active key.
DoubleReply device_token(CloudDouble& cloud, const DoubleRequest&, const ProofVerdict& proof) {
  if (proof.bearer) return refused(400, "unexpected_bearer");
  if (!proof.accepted) return refused(401, "invalid_proof", proof.reason);
  const auto device = cloud.device(proof.thumbprint);
  if (!device) return refused(401, "unknown_key");
  if (!device->active) return refused(401, "key_not_active");
  json::Json body = {{"accessToken", cloud.issue_token(proof.thumbprint, device->instance_id)}};
  if (const auto lifetime = cloud.token_lifetime()) body["expiresIn"] = *lifetime;
  return DoubleReply::json(200, body);
}

}  // namespace

void install_device_routes(CloudDouble& cloud) {
  cloud.add_route(Listener::Relay, "POST", "/api/device/token", device_token);
}

}  // namespace korvanel::doubles
