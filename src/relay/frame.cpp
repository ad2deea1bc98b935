/*
 * Builds the JSON texts the host sends over the relay and reads members of received frames
 * leniently. Most builders assemble a json::Json tree and dump it compactly. message_text wraps an
 * envelope as {"relay":"msg","clientId","envelope"}, and the client envelope, proxy event and
 * reply builders all go through it. live_event_envelope_text writes a similar envelope by string
 * concatenation, without seq and ref. Both proof builders share build_proof, which loads the
 * instance key, wipes its text and signs a DPoP proof for the http(s) form of the socket URL.
 */
#include "relay/frame.hpp"

#include <openssl/crypto.h>

#include "cloud/device_key.hpp"
#include "cloud/dpop.hpp"
#include "cloud/keyring.hpp"

namespace korvanel::relay {

namespace {

// A missing number becomes JSON null, so the key is always present: an absent seq gives
// "seq":null.
json::Json optional_number(std::optional<std::uint64_t> value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// Yields nothing when the key is absent or holds anything but an unsigned number, such as a
// string.
std::optional<std::uint64_t> unsigned_member(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string message_text(std::string_view client_id, json::Json envelope) {
  return json::dump_compact(json::Json{{"relay", "msg"}, {"clientId", client_id}, {"envelope", std::move(envelope)}});
}

// The key text is wiped with OPENSSL_cleanse right after parsing, whether or not the parse
// succeeded. Each failure names the step that failed. The proof is for a GET on the http(s) form
// of the socket URL, and the bearer is passed on only when one is given.
Result<std::string> build_proof(std::string_view socket_url, std::optional<std::string_view> bearer) {
  auto text = cloud::load_instance_private_key();
  if (!text || text->empty()) return fail("Missing instance private key");
  auto key = cloud::parse_p256_private_key(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return fail("Invalid relay signing key: " + key.error());
  auto jwk = cloud::public_jwk_from_key(*key);
  if (!jwk) return fail("Invalid relay public JWK: " + jwk.error());
  auto proof = cloud::build_dpop_proof(*key, *jwk, "GET", relay_ws_url_to_http_url(socket_url), bearer);
  if (!proof) return fail("Failed to build relay DPoP proof: " + proof.error());
  return proof;
}

}  // namespace

std::string relay_ws_url_to_http_url(std::string_view url) { return cloud::proof_htu_for_socket_url(url); }

// Client "c1" and event "x" give "c1::x".
std::string relay_subscription_key(std::string_view client_id, std::string_view event) {
  std::string key(client_id);
  key += "::";
  key += event;
  return key;
}

std::string relay_client_envelope_text(std::string_view client_id, std::string_view channel, std::string_view type,
                                       json::Json payload, std::optional<std::uint64_t> seq,
                                       std::optional<std::uint64_t> ref) {
  // Seq and ref are always written, as null when absent; the payload is moved into the tree.
  return message_text(client_id, json::Json{{"ch", channel},
                                            {"type", type},
                                            {"payload", std::move(payload)},
                                            {"seq", optional_number(seq)},
                                            {"ref", optional_number(ref)}});
}

// The caller's payload is nested under the event name: {"event": event, "payload": payload}
// becomes the envelope's payload.
std::string proxy_event_envelope_text(std::string_view client_id, std::string_view event, json::Json payload) {
  return relay_client_envelope_text(client_id, kProxyChannel, "event",
                                    json::Json{{"event", event}, {"payload", std::move(payload)}}, std::nullopt,
                                    std::nullopt);
}

// Written out directly rather than as a tree and its dump (one frame per
// terminal chunk): the same text, keys in the same sorted order.
std::string live_event_envelope_text(std::string_view client_id, std::string_view event, json::Json payload) {
  // Strings go through dump_compact so their quoting and escaping match the tree form;
  // kProxyChannel is pasted in directly, since its text needs no escaping.
  std::string text = R"({"clientId":)";
  text += json::dump_compact(json::Json(client_id));
  text += R"(,"envelope":{"ch":")";
  text += kProxyChannel;
  text += R"(","payload":{"event":)";
  text += json::dump_compact(json::Json(event));
  text += R"(,"payload":)";
  text += json::dump_compact(payload);
  text += R"(},"type":"event"},"relay":"msg"})";
  return text;
}

// A success becomes type "result" with the value as payload; a failure becomes type "error" with
// payload {"message": error text}. No seq is written.
std::string proxy_reply_text(std::string_view client_id, std::uint64_t ref, const Result<json::Json>& answer) {
  json::Json envelope{{"ch", kProxyChannel}, {"ref", ref}};
  if (answer) {
    envelope["type"] = "result";
    envelope["payload"] = *answer;
  } else {
    envelope["type"] = "error";
    envelope["payload"] = json::Json{{"message", answer.error()}};
  }
  return message_text(client_id, std::move(envelope));
}

std::string top_level_proxy_event_text(json::Json payload) {
  return json::dump_compact(json::Json{{"ch", kProxyChannel}, {"type", "event"}, {"payload", std::move(payload)}});
}

std::string heartbeat_frame_text(json::Json payload) {
  return json::dump_compact(json::Json{{"ch", "heartbeat"}, {"type", "worker.heartbeat"}, {"payload", std::move(payload)}});
}

std::string reauth_response_text(std::string_view challenge_id, std::string_view proof) {
  return json::dump_compact(json::Json{{"relay", "reauth_response"}, {"challengeId", challenge_id}, {"proof", proof}});
}

// The member is chosen by presence, not by validity: {"ref":"x","seq":5} gives 0, {"seq":5} gives
// 5, and a non-object gives 0.
std::uint64_t reply_id(const json::Json& envelope) {
  if (!envelope.is_object()) return 0;
  const char* chosen = envelope.contains("ref") ? "ref" : "seq";
  return unsigned_member(envelope, chosen).value_or(0);
}

// A non-object, a missing key or a non-string value all give the fallback.
std::string text_member(const json::Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// A missing member or a non-object gives null; otherwise the member is returned by value.
json::Json value_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json::Json(nullptr) : *it;
}

Result<std::string> build_relay_connect_dpop_proof(std::string_view socket_url, std::string_view bearer) {
  return build_proof(socket_url, bearer);
}

// The error text of a failed proof is dropped here; the caller only sees that none could be made.
std::optional<std::string> build_relay_reauth_proof(std::string_view socket_url) {
  auto proof = build_proof(socket_url, std::nullopt);
  if (!proof) return std::nullopt;
  return std::move(*proof);
}

}  // namespace korvanel::relay
