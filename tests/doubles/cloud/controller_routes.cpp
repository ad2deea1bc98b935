// The controller side of the cloud: the sign-in and step-up exchanges, the
// token refresh, the profile, and the controller API, each route on the
// listener the program must pick for it (a request sent to the other one
// gets 404). Every API route wants a controller bearer with a good proof;
// four want a live step-up token as well (else 403 fresh_auth_required).
// Routes whose answers the program does not read echo what they received,
// {listener, method, path, query, body, stepUp}, so a test can see exactly
// what was sent.
//
// Control routes, for the program cloud-double:
//   PUT /control/controller/instances   the workstation list (a JSON array)
#include <charconv>
#include <memory>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/controller_world.hpp"
#include "doubles/cloud/proof_check.hpp"

namespace korvanel::doubles {

// Seeds the world a test starts from: two organisations with Acme Robotics current, a linux
// workstation online and a macos one offline, and a policy that asks for step-up but not for a
// trusted controller.
ControllerWorld::ControllerWorld() {
  // Only the personal flag changes the type and ownership model; plan, billing and alignment are
  // the same for every organisation built here.
  const auto organization = [](const char* id, const char* name, const char* role, bool personal) {
    return json::Json{{"organizationId", id},
                      {"organizationName", name},
                      {"role", role},
                      {"isPersonal", personal},
                      {"organizationType", personal ? "personal" : "team"},
                      {"billingModel", "seat"},
                      {"ownershipModel", personal ? "individual" : "organization"},
                      {"effectivePlan", "business"},
                      {"effectivePlanSource", "subscription"},
                      {"enforcedPlan", "business"},
                      {"planModelAligned", true}};
  };
  data_.organizations = {organization("org-acme", "Acme Robotics", "owner", false),
                         organization("org-personal", "Personal", "owner", true)};
  // Must name one of the organisations above, or the profile drops activeOrganization and GET
  // /api/org answers 404.
  data_.current_organization_id = "org-acme";
  data_.instances = json::Json::array({
      {{"id", "instance-linux"}, {"name", "build-box"}, {"os", "linux"}, {"status", "online"}},
      {{"id", "instance-mac"}, {"name", "studio"}, {"os", "macos"}, {"status", "offline"}},
  });
  data_.security_policy = {{"requireTrustedController", false}, {"requireStepUp", true}};
}

namespace {

using World = std::shared_ptr<ControllerWorld>;

// Controller token subjects carry this prefix, while device tokens in device_routes.cpp use the
// bare instance id, so the prefix keeps a workstation's token off the controller API.
constexpr std::string_view kControllerSubject = "controller:";

// The controller device a request is made for: a live controller token with
// a proof of the key it is bound to.
std::optional<std::string> controller_of(CloudDouble& cloud, const ProofVerdict& proof) {
  // A missing bearer and a bad proof are both turned away here; api reports either one as 401
  // invalid_token with the proof's reason.
  if (!proof.bearer || !proof.accepted) return std::nullopt;
  const auto token = cloud.token(*proof.bearer);
  if (!token || !token->subject.starts_with(kControllerSubject)) return std::nullopt;
  // Expiry is compared in milliseconds, and a token whose expiry equals now is already dead.
  if (token->expires_at_ms <= now_ms()) return std::nullopt;
  // Strips the prefix, so subject "controller:ctrl-1a2b3c" yields "ctrl-1a2b3c", the id that the
  // handlers and the step-up exchange compare against.
  return token->subject.substr(kControllerSubject.size());
}

// Returns a copy of the organisation whose id is current, or JSON null when none matches, which
// callers test with is_null.
json::Json current_organization(ControllerWorldData& data) {
  for (const auto& org : data.organizations) {
    if (org["organizationId"] == data.current_organization_id) return org;
  }
  return nullptr;
}

using Handler = std::function<DoubleReply(CloudDouble&, const DoubleRequest&, const std::string& controller_id)>;

// Wraps an API route: the controller's credentials, then the step-up token
// where the route needs one.
RouteHandler api(World world, bool step_up, Handler handler) {
  // Credentials are checked before step-up, so a request that has neither gets 401, not 403.
  return [world, step_up, handler](CloudDouble& cloud, const DoubleRequest& request, const ProofVerdict& proof) {
    const auto controller = controller_of(cloud, proof);
    if (!controller) return refused(401, "invalid_token", proof.reason);
    if (step_up) {
      const auto header = request.header("x-korvanel-step-up");
      // The step-up token is only looked up, never removed, so one token serves any number of
      // requests until it expires. An unknown token and an expired one both give 403, and the
      // world lock is held only for the lookup.
      const bool live = header && world->with([&](ControllerWorldData& data) {
        const auto it = data.step_up_tokens.find(*header);
        return it != data.step_up_tokens.end() && it->second > now_ms();
      });
      if (!live) return refused(403, "fresh_auth_required");
    }
    return handler(cloud, request, *controller);
  };
}

// What the route received, for the test to compare.
DoubleReply echo(const DoubleRequest& request, const std::string&) {
  // An empty body echoes as null; a body that is not JSON, or that repeats a key, gets 400 instead
  // of an echo.
  json::Json body = nullptr;
  if (!request.body.empty()) {
    auto parsed = json::parse_json(request.body, json::Duplicates::Reject);
    if (!parsed) return refused(400, "invalid_body");
    body = std::move(*parsed);
  }
  return DoubleReply::json(200, {{"listener", listener_name(request.listener)},
                                 {"method", request.method},
                                 {"path", request.path},
                                 {"query", request.query},
                                 {"body", body},
                                 {"stepUp", request.header("x-korvanel-step-up").has_value()}});
}

// Adapts echo to the Handler signature, which also passes the CloudDouble.
DoubleReply echo_route(CloudDouble&, const DoubleRequest& request, const std::string& controller) {
  return echo(request, controller);
}

// A sign-in code for a new controller key, the proof in the body as the
// device exchange has it.
DoubleReply controller_exchange(World world, CloudDouble& cloud, const DoubleRequest& request,
                                const ProofVerdict& header_proof) {
  // Checks run in this order: body shape, no header proof or bearer, the body's proof, the three
  // thumbprints, and only then the code. A request refused earlier never reaches consume_code.
  auto body = json::parse_json(request.body, json::Duplicates::Reject);
  if (!body || !body->is_object()) return refused(400, "invalid_body");
  const auto code = text_member(*body, "code");
  const auto stated = text_member(*body, "keyThumbprint");
  const auto proof = text_member(*body, "proof");
  const auto platform = text_member(*body, "platform");
  const auto display_name = text_member(*body, "displayName");
  if (!code || !stated || !proof || !platform || !display_name || !body->contains("publicKey")) {
    return refused(400, "invalid_body");
  }
  // The proof travels in the body, so a proof header or a bearer on this request is refused rather
  // than ignored.
  if (header_proof.present || header_proof.bearer) return refused(400, "unexpected_header");
  // htu is the relay URL plus the path without the query, and no bearer is passed, so the claims
  // must be exactly htm, htu, iat and jti.
  const auto checked = check_proof(*proof, "POST", cloud.relay_url() + request.path, std::nullopt, now_ms() / 1000);
  // Every reply from here on records whether the body's proof passed; the earlier 400s carry no
  // verdict.
  auto with_verdict = [&](DoubleReply reply) {
    reply.proof_verdict = checked ? std::string("accepted") : checked.error();
    return reply;
  };
  if (!checked) return with_verdict(refused(401, "invalid_proof", checked.error()));
  const auto key_thumbprint = public_jwk_thumbprint((*body)["publicKey"]);
  // Three thumbprints must agree: the one computed from publicKey, the stated keyThumbprint and
  // the one of the key that signed the proof. A publicKey that is not a bare P-256 key also lands
  // here as thumbprint_mismatch.
  if (!key_thumbprint || *key_thumbprint != *stated || checked->thumbprint != *stated) {
    return with_verdict(refused(400, "thumbprint_mismatch"));
  }
  const auto payload = cloud.consume_code(*code);
  // A code minted in step-up mode has kind step_up and is refused here, so it cannot sign a
  // controller in.
  if (!payload || text_member(*payload, "kind") != "controller") return with_verdict(refused(400, "invalid_code"));
  const std::string id = "ctrl-" + random_hex(6);
  // Records are keyed by thumbprint, so exchanging again with the same key replaces its record,
  // and the token route then returns the new id.
  world->with([&](ControllerWorldData& data) { data.controllers[*stated] = {id, *display_name, *platform}; });
  json::Json answer = {{"controllerDeviceId", id},
                       {"accessToken", cloud.issue_token(*stated, std::string(kControllerSubject) + id)}};
  // expiresIn appears only when the cloud has a token lifetime set.
  if (const auto lifetime = cloud.token_lifetime()) answer["expiresIn"] = *lifetime;
  return with_verdict(DoubleReply::json(200, answer));
}

// Refreshes a controller token from the proof alone, with no bearer allowed. The key must already
// have been through an exchange, or the answer is 401 unknown_key.
DoubleReply controller_token(World world, CloudDouble& cloud, const ProofVerdict& proof) {
  if (proof.bearer) return refused(400, "unexpected_bearer");
  if (!proof.accepted) return refused(401, "invalid_proof", proof.reason);
  const auto id = world->with([&](ControllerWorldData& data) -> std::optional<std::string> {
    const auto it = data.controllers.find(proof.thumbprint);
    if (it == data.controllers.end()) return std::nullopt;
    return it->second.controller_device_id;
  });
  if (!id) return refused(401, "unknown_key");
  json::Json body = {{"accessToken", cloud.issue_token(proof.thumbprint, std::string(kControllerSubject) + *id)}};
  if (const auto lifetime = cloud.token_lifetime()) body["expiresIn"] = *lifetime;
  return DoubleReply::json(200, body);
}

// The code must have been minted in step_up mode for this same controller; a code for another
// controller device id is refused as invalid_code, even from a caller holding a valid bearer.
DoubleReply step_up_exchange(World world, CloudDouble& cloud, const DoubleRequest& request,
                             const std::string& controller_id) {
  auto body = json::parse_json(request.body, json::Duplicates::Reject);
  if (!body || !body->is_object() || !text_member(*body, "code")) return refused(400, "invalid_body");
  const auto payload = cloud.consume_code(*text_member(*body, "code"));
  if (!payload || text_member(*payload, "kind") != "step_up" ||
      text_member(*payload, "controllerDeviceId") != controller_id) {
    return refused(400, "invalid_code");
  }
  const std::string token = "stepup-" + random_hex(16);
  return world->with([&](ControllerWorldData& data) {
    // With no lifetime set, the expiry uses 120 seconds. With the default of 120, a token issued
    // at now_ms() = 1000000 lives until 1120000. expiresIn is sent only when a lifetime is set.
    const std::int64_t lifetime = data.step_up_lifetime.value_or(120);
    data.step_up_tokens[token] = now_ms() + static_cast<std::uint64_t>(lifetime) * 1000;
    json::Json answer = {{"accessToken", token}};
    if (data.step_up_lifetime) answer["expiresIn"] = *data.step_up_lifetime;
    return DoubleReply::json(200, answer);
  });
}

// The user id is fixed, email and name come from the world, and the organisation is added only
// when the current id matches one.
DoubleReply profile(World world, const std::string& controller_id) {
  return world->with([&](ControllerWorldData& data) {
    json::Json device = {{"id", controller_id}, {"type", "desktop"}, {"trustedState", "trusted"}};
    json::Json answer = {{"id", "user-1"}, {"email", data.email}, {"name", data.name}, {"controllerDevice", device}};
    if (auto org = current_organization(data); !org.is_null()) answer["activeOrganization"] = org;
    return DoubleReply::json(200, answer);
  });
}

// Returns a reduced view of the current organisation, or 404 no_organization when the current id
// matches none.
DoubleReply organization_context(World world) {
  return world->with([&](ControllerWorldData& data) {
    const auto org = current_organization(data);
    if (org.is_null()) return refused(404, "no_organization");
    return DoubleReply::json(200, {{"organizationId", org["organizationId"]},
                                   {"organizationName", org["organizationName"]},
                                   {"organizationType", org["organizationType"]},
                                   {"role", org["role"]}});
  });
}

// Lists every organisation in a short id, name and role form, together with the current id.
DoubleReply organizations(World world) {
  return world->with([&](ControllerWorldData& data) {
    json::Json list = json::Json::array();
    for (const auto& org : data.organizations) {
      list.push_back({{"id", org["organizationId"]}, {"name", org["organizationName"]}, {"role", org["role"]}});
    }
    return DoubleReply::json(200, {{"organizations", list}, {"currentOrganizationId", data.current_organization_id}});
  });
}

// Served on the web listener. An id that names no organisation leaves the current one unchanged
// and gets 404.
DoubleReply switch_organization(World world, const DoubleRequest& request) {
  auto body = json::parse_json(request.body, json::Duplicates::Reject);
  if (!body || !body->is_object() || !text_member(*body, "organizationId")) return refused(400, "invalid_body");
  const std::string wanted = *text_member(*body, "organizationId");
  return world->with([&](ControllerWorldData& data) {
    for (const auto& org : data.organizations) {
      if (org["organizationId"] == wanted) {
        data.current_organization_id = wanted;
        return DoubleReply::json(200, {{"ok", true}, {"organizationId", wanted}});
      }
    }
    return refused(404, "unknown_organization");
  });
}

// The id segment of /api/instances/{id}[/...], still percent-encoded.
std::string instance_segment(const std::string& path) {
  // Expects a path that starts with the prefix: "/api/instances/abc/relay-ticket" gives "abc", and
  // "/api/instances/abc" also gives "abc".
  const std::string prefix = "/api/instances/";
  const auto rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

// The segment is compared as sent, still percent-encoded, so an id is found only if it is stored
// in that form. Entries that are not objects are skipped, because the control route can store any
// array.
DoubleReply instance_record(World world, const DoubleRequest& request) {
  const std::string id = instance_segment(request.path);
  return world->with([&](ControllerWorldData& data) {
    for (const auto& instance : data.instances) {
      if (instance.is_object() && instance.value("id", "") == id) return DoubleReply::json(200, instance);
    }
    return refused(404, "unknown_instance");
  });
}

DoubleReply security_policy(World world, const DoubleRequest& request) {
  // PATCH replaces the whole policy with the body as it stands, whatever JSON value that is,
  // instead of merging. The PATCH route also requires step-up.
  if (request.method == "PATCH") {
    auto body = json::parse_json(request.body, json::Duplicates::Reject);
    if (!body) return refused(400, "invalid_body");
    return world->with([&](ControllerWorldData& data) {
      data.security_policy = *body;
      return DoubleReply::json(200, data.security_policy);
    });
  }
  return world->with([&](ControllerWorldData& data) { return DoubleReply::json(200, data.security_policy); });
}

// The dashboard's controller page signs a made-up controller in at once (or
// re-authenticates it, mode=step_up) and sends the browser back to the
// loopback callback with a one-time code.
DoubleReply controller_auth_page(CloudDouble& cloud, const DoubleRequest& request) {
  auto query = query_map(request.query);
  unsigned port = 0;
  const std::string& port_text = query["callback_port"];
  // The port must be all digits and in 1..65535: "8080" passes, "8080x" stops parsing at the x,
  // "0" fails the zero test, and "70000" parses but is out of range.
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535 ||
      query["nonce"].empty()) {
    return html(400, "<!DOCTYPE html><title>Bad controller request</title>");
  }
  json::Json payload;
  // Any mode other than step_up is a sign-in. Step-up needs the controller device id to bind the
  // code to, and sign-in needs platform and display name, though neither of those goes into the
  // code's payload.
  if (query["mode"] == "step_up") {
    if (query["controller_device_id"].empty()) return html(400, "<!DOCTYPE html><title>Bad step-up request</title>");
    payload = {{"kind", "step_up"}, {"controllerDeviceId", query["controller_device_id"]}};
  } else {
    if (query["platform"].empty() || query["display_name"].empty()) {
      return html(400, "<!DOCTYPE html><title>Bad controller request</title>");
    }
    payload = {{"kind", "controller"}};
  }
  const std::string code = cloud.mint_code(payload);
  DoubleReply reply = html(302, "");
  reply.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?" +
                                             form_encode_query({{"code", code}, {"nonce", query["nonce"]}}));
  return reply;
}

}  // namespace

// Returns the world so a test can read or change controllers, organisations and policy while the
// routes run; every route shares it through copies of the shared pointer.
std::shared_ptr<ControllerWorld> install_controller_routes(CloudDouble& cloud) {
  auto world = std::make_shared<ControllerWorld>();
  const auto relay = Listener::Relay;
  const auto web = Listener::Web;

  cloud.add_route(relay, "POST", "/api/controllers/exchange",
                  [world](CloudDouble& c, const DoubleRequest& r, const ProofVerdict& p) {
                    return controller_exchange(world, c, r, p);
                  });
  cloud.add_route(relay, "POST", "/api/controllers/token",
                  [world](CloudDouble& c, const DoubleRequest&, const ProofVerdict& p) {
                    return controller_token(world, c, p);
                  });
  // The step-up exchange is an API route, so it needs a live controller bearer but not a step-up
  // token.
  cloud.add_route(relay, "POST", "/api/controllers/step-up/exchange",
                  api(world, false, [world](CloudDouble& c, const DoubleRequest& r, const std::string& id) {
                    return step_up_exchange(world, c, r, id);
                  }));
  cloud.add_route(relay, "GET", "/api/me",
                  api(world, false, [world](CloudDouble&, const DoubleRequest&, const std::string& id) {
                    return profile(world, id);
                  }));

  // Workstation device queries.
  cloud.add_route(relay, "GET", "/api/instances", api(world, false, [world](CloudDouble&, const DoubleRequest&, const std::string&) {
                    // Answers with whatever array the world holds, including one replaced through
                    // the control route.
                    return world->with([](ControllerWorldData& data) { return DoubleReply::json(200, data.instances); });
                  }));
  cloud.add_route(relay, "GET", "/api/instances/{}",
                  api(world, false, [world](CloudDouble&, const DoubleRequest& r, const std::string&) {
                    return instance_record(world, r);
                  }));
  cloud.add_route(relay, "POST", "/api/instances/{}/relay-ticket",
                  api(world, false, [](CloudDouble&, const DoubleRequest& r, const std::string&) {
                    // Makes a fresh random ticket on each call; the instance id is echoed as sent
                    // and not checked against the world's list.
                    return DoubleReply::json(200, {{"ticket", "ticket-" + random_hex(8)},
                                                   {"instanceId", instance_segment(r.path)}});
                  }));
  cloud.add_route(relay, "GET", "/status/{}", api(world, false, [](CloudDouble&, const DoubleRequest& r, const std::string&) {
                    // Any instance id reports connected, known or not.
                    return DoubleReply::json(200, {{"instanceId", r.path.substr(std::string("/status/").size())},
                                                   {"connected", true}});
                  }));

  // Organisation, policy and audit.
  cloud.add_route(relay, "GET", "/api/org", api(world, false, [world](CloudDouble&, const DoubleRequest&, const std::string&) {
                    return organization_context(world);
                  }));
  cloud.add_route(relay, "GET", "/api/orgs", api(world, false, [world](CloudDouble&, const DoubleRequest&, const std::string&) {
                    return organizations(world);
                  }));
  // This one route of the organisation group is served on the web listener.
  cloud.add_route(web, "PATCH", "/api/orgs/default",
                  api(world, false, [world](CloudDouble&, const DoubleRequest& r, const std::string&) {
                    return switch_organization(world, r);
                  }));
  const auto policy = [world](CloudDouble&, const DoubleRequest& r, const std::string&) {
    return security_policy(world, r);
  };
  cloud.add_route(relay, "GET", "/api/org/security-policy", api(world, false, policy));
  // Reading the policy needs only the controller's credentials; changing it also needs a live
  // step-up token.
  cloud.add_route(relay, "PATCH", "/api/org/security-policy", api(world, true, policy));

  struct EchoRoute {
    Listener listener;
    const char* method;
    const char* path;
    bool step_up;
  };
  // Three of these routes require step-up, and together with PATCH security-policy they make the
  // four guarded that way.
  const EchoRoute echoes[] = {
      {relay, "GET", "/api/org/members", false},
      {relay, "GET", "/api/audit", false},
      {relay, "GET", "/api/controllers", false},
      {relay, "DELETE", "/api/controllers/{}", true},
      {relay, "GET", "/api/device/pending-rotations", false},
      {relay, "POST", "/api/device/approve-rotation", true},
      {relay, "POST", "/api/device/reject-rotation", true},
      {relay, "GET", "/api/discovery/overview", false},
      {relay, "GET", "/api/discovery/sites", false},
      {relay, "GET", "/api/discovery/probes", false},
      {relay, "GET", "/api/discovery/devices", false},
      {relay, "GET", "/api/discovery/devices/{}", false},
      {web, "GET", "/api/groups", false},
      {web, "POST", "/api/groups", false},
      {web, "DELETE", "/api/groups/{}", false},
      {relay, "GET", "/api/snippets", false},
      {relay, "POST", "/api/snippets", false},
      {relay, "DELETE", "/api/snippets/{}", false},
      {web, "GET", "/api/tags/{}", false},
      {web, "PUT", "/api/tags/{}", false},
      {relay, "GET", "/api/endpoint-operations/templates", false},
      {relay, "GET", "/api/endpoint-operations/templates/{}", false},
      {relay, "POST", "/api/endpoint-operations/tasks", false},
      {relay, "GET", "/api/instances/{}/media-transport-config", false},
      {relay, "GET", "/api/instances/{}/media-session", false},
      {relay, "POST", "/api/instances/{}/media-usage", false},
      {relay, "POST", "/api/instances/{}/terminal-usage", false},
  };
  for (const auto& route : echoes) cloud.add_route(route.listener, route.method, route.path, api(world, route.step_up, echo_route));

  // The dashboard's pages.
  cloud.add_route(web, "GET", "/auth/controller", [](CloudDouble& c, const DoubleRequest& r, const ProofVerdict&) {
    return controller_auth_page(c, r);
  });
  cloud.add_route(web, "GET", "/dashboard/account", [](CloudDouble&, const DoubleRequest&, const ProofVerdict&) {
    return html(200, "<!DOCTYPE html><html><head><title>Account</title></head><body><h1>Account</h1></body></html>");
  });

  // The control route has no credential check and replaces the workstation list wholesale;
  // anything other than a JSON array is refused and the list stays as it was.
  cloud.add_route(Listener::Control, "PUT", "/control/controller/instances",
                  [world](CloudDouble&, const DoubleRequest& r, const ProofVerdict&) {
                    auto body = json::parse_json(r.body, json::Duplicates::Reject);
                    if (!body || !body->is_array()) return refused(400, "the body is not a JSON array");
                    world->with([&](ControllerWorldData& data) { data.instances = std::move(*body); });
                    return DoubleReply::json(200, json::Json::object());
                  });
  return world;
}

}  // namespace korvanel::doubles
