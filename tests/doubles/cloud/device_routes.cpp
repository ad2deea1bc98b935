// The device side of the relay service: what the workstation calls with its
// own key.
#include "doubles/cloud/cloud_double.hpp"

#include "base/clock.hpp"
#include "base/random.hpp"
#include "doubles/cloud/proof_check.hpp"

namespace korvanel::doubles {
namespace {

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

// A sign-in code for a new key: the proof rides in the body (no header, no
// bearer) and must be made by the key the body names, whose thumbprint the
// body states. A code minted for a known instance moves that instance to the
// new key; any other makes a new instance.
DoubleReply device_exchange(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict& header_proof) {
  auto body = json::parse_json(request.body, json::Duplicates::Reject);
  if (!body || !body->is_object()) return refused(400, "invalid_body");
  const auto code = text_member(*body, "code");
  const auto stated = text_member(*body, "keyThumbprint");
  const auto proof = text_member(*body, "proof");
  if (!code || !stated || !proof || !body->contains("publicKey")) return refused(400, "invalid_body");
  if (header_proof.present || header_proof.bearer) return refused(400, "unexpected_header");

  const auto checked = check_proof(*proof, "POST", cloud.relay_url() + request.path, std::nullopt, now_ms() / 1000);
  auto with_verdict = [&](DoubleReply reply) {
    reply.proof_verdict = checked ? std::string("accepted") : checked.error();
    return reply;
  };
  if (!checked) return with_verdict(refused(401, "invalid_proof", checked.error()));
  const auto key_thumbprint = public_jwk_thumbprint((*body)["publicKey"]);
  if (!key_thumbprint) return with_verdict(refused(400, "invalid_public_key", key_thumbprint.error()));
  if (*key_thumbprint != *stated || checked->thumbprint != *stated) {
    return with_verdict(refused(400, "thumbprint_mismatch"));
  }
  const auto payload = cloud.consume_code(*code);
  if (!payload) return with_verdict(refused(400, "invalid_code"));

  std::string instance_id = "instance-" + random_hex(6);
  if (const auto wanted = text_member(*payload, "instanceId"); wanted && cloud.instance_known(*wanted)) {
    instance_id = *wanted;
  }
  cloud.pair_device(*stated, instance_id);
  json::Json answer = {{"instanceId", instance_id}, {"accessToken", cloud.issue_token(*stated, instance_id)}};
  if (const auto lifetime = cloud.token_lifetime()) answer["expiresIn"] = *lifetime;
  answer["email"] = text_member(*payload, "email").value_or("user@example.test");
  if (const auto name = text_member(*payload, "name")) answer["name"] = *name;
  return with_verdict(DoubleReply::json(200, answer));
}

// A heartbeat needs the bearer of the instance it names, with a proof of
// the key the token is bound to. The body is kept for the test to read.
DoubleReply heartbeat(CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict& proof) {
  if (!proof.bearer || !proof.accepted) return refused(401, "invalid_proof", proof.reason);
  const auto token = cloud.token(*proof.bearer);
  const std::string prefix = "/api/instances/";
  const std::string instance_id =
      request.path.substr(prefix.size(), request.path.size() - prefix.size() - std::string("/heartbeat").size());
  if (!token || token->subject != instance_id) return refused(404, "unknown_instance");
  if (token->expires_at_ms <= now_ms()) return refused(401, "token_expired");
  const auto device = cloud.device(token->thumbprint);
  if (!device || !device->active) return refused(401, "key_not_active");
  auto body = json::parse_json(request.body, json::Duplicates::Reject);
  if (!body || !body->is_object()) return refused(400, "invalid_body");
  cloud.record_heartbeat({instance_id, std::move(*body)});
  return DoubleReply::json(200, {{"ok", true}});
}

}  // namespace

void install_device_routes(CloudDouble& cloud) {
  cloud.add_route(Listener::Relay, "POST", "/api/device/token", device_token);
  cloud.add_route(Listener::Relay, "POST", "/api/device/exchange", device_exchange);
  cloud.add_route(Listener::Relay, "POST", "/api/instances/{}/heartbeat", heartbeat);
}

}  // namespace korvanel::doubles
